#pragma once

#include "core/wire/PacketField.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

// Frames of one packet array that differ only in a few elements (the answers of one turn, each
// with its addressee's fields): every frame as PlainPackeFromArray writes the array with those
// elements replaced, while the elements in between are joined once rather than per frame.
class FrameTemplate {
public:
    // The array and the indexes of the elements each frame gives anew (rising, each once).
    // False, and nothing framed, when the array could not be framed that way: fewer than 8
    // elements, an empty one among the others, an index it does not have, or a text element,
    // whose bytes are the code page's at the time of framing.
    bool set(const PacketArray &array, std::span<const qsizetype> open);
    // The frame with `values` (one for each open index, in order) as those elements; an empty
    // value keeps the array's own. Empty when the template is not set, the count differs, the
    // element so given is empty, or the cipher fails.
    QByteArray frame(std::span<const QByteArrayView> values) const;

private:
    qsizetype elements_ = 0;       // 0: not set
    std::vector<QByteArray> runs_; // the joined bytes before, between and after the open elements
    std::vector<QByteArray> own_;  // the array's own bytes of each open element
};

// Wire frames: build one from a packet array, read one back, and drop repeated frames.
class KDTPacket {
public:
    // The frame bytes, or an empty QByteArray when the array has fewer than 8 elements or an
    // empty one (then nothing is sent).
    static QByteArray PlainPackeFromArray(const PacketArray &array);
    // The same with the elements named in `replaced` (in rising order, each once) written as the
    // bytes given there; nothing when one of those is empty or names no element.
    static QByteArray PlainPackeFromArray(const PacketArray &array,
                                          std::span<const PacketFieldBytes> replaced);
    // The fields (field 0 the type word), or nullopt when the frame is rejected.
    static std::optional<PacketArray> ArrayFromBase64AESdata(const QByteArray &bytes);
    // The same with legacy text read in the code page `encoding` (0: the cached one); with a
    // code page given, safe on any thread (the recent ids are shared under a lock).
    static std::optional<PacketArray> ArrayFromBase64AESdata(const QByteArray &bytes, int encoding);
    // The same reading with every field as its text (a data field's bytes read as UTF-8),
    // without the packet array between; room is reserved for `spare` more.
    static std::optional<QStringList> TextsFromBase64AESdata(const QByteArray &bytes, int encoding,
                                                             qsizetype spare = 0);
    // True and recorded when the id is not among the last 60 accepted ids; false for an id of
    // over 32 characters, which no copy makes.
    static bool CanContinueWithId(const QString &packetId);

    // Tests: forget the accepted ids; replace the id source (nullptr restores the random one).
    static void resetRecentIds();
    static void setIdSource(std::function<std::uint32_t()> source);
};
