#include "core/wire/KDTPacket.h"

#include "core/wire/Base64.h"
#include "core/wire/IntegerValue.h"
#include "core/wire/KDTAES.h"

#include <QByteArrayView>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr qsizetype kMinimumFields = 8;
constexpr qsizetype kMinimumReceivedFields = 7;
constexpr std::size_t kRecentIdLimit = 60;
constexpr qsizetype kMaxPacketIdLength = 32;
constexpr std::uint32_t kFirstId = 1000000;
constexpr std::uint32_t kLastId = 9999998;

// Both marks are one byte value twice.
constexpr char kStartByte = 0x20;
constexpr char kEndByte = 0x1F;
// Index among the fields (type word 0) of the payload.
constexpr qsizetype kPayloadField = 6;
constexpr qsizetype kMarkSize = 2;

// Index of the first pair of `byte` at or after `from`, or -1. memchr keeps this cheap: the
// general substring search of QByteArrayView costs more than the cipher on a short frame.
qsizetype indexOfPair(QByteArrayView bytes, char byte, qsizetype from = 0) {
    const char *begin = bytes.data();
    const char *end = begin + bytes.size();
    const char *p = begin + from;
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, byte, std::size_t(end - p)));
        if (!p || p + 1 >= end) return -1;
        if (p[1] == byte) return p - begin;
        p += 2; // p[1] is not the byte, so no pair starts there either
    }
    return -1;
}

// The ids and the id source are shared by every receiver and writer of the process, each under
// a lock of its own: the decoding queue checks ids while the sending queue draws them.
struct PacketState {
    std::mutex idMutex;
    // The last kRecentIdLimit ids, a ring from `oldest`, kept in place (no string is made or
    // shared for one), each with a short hash of its units, compared first in a tight scan: a
    // scan of so few is cheaper than hashing the id into a set, and its length is bounded
    // whatever ids a host makes up.
    std::array<std::uint32_t, kRecentIdLimit> recentHashes{};
    struct RecentId {
        qsizetype length = 0;
        std::array<char16_t, kMaxPacketIdLength> units{};
    };
    std::array<RecentId, kRecentIdLimit> recentIds;
    std::size_t recentCount = 0;
    std::size_t oldest = 0;

    std::mutex sourceMutex;
    std::function<std::uint32_t()> idSource;
    std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> idRange{kFirstId, kLastId};
};

PacketState &state() {
    static PacketState shared;
    return shared;
}

std::uint32_t drawId() {
    PacketState &s = state();
    std::lock_guard lock(s.sourceMutex);
    if (s.idSource) return s.idSource();
    return s.idRange(s.engine);
}

// True and recorded when the id (at most kMaxPacketIdLength units) is not among the recent ones.
bool recordId(const char16_t *units, qsizetype length) {
    std::uint32_t hash = 2166136261u;
    for (qsizetype i = 0; i < length; ++i) hash = (hash ^ units[i]) * 16777619u;
    PacketState &s = state();
    std::lock_guard lock(s.idMutex);
    // Every hash compared without a branch (a few vector steps); the ids themselves only on a
    // match, which a new id seldom has. Places not yet filled are skipped there.
    unsigned matches = 0;
    for (std::size_t i = 0; i < kRecentIdLimit; ++i) matches += s.recentHashes[i] == hash;
    for (std::size_t i = 0; matches > 0 && i < s.recentCount; ++i) {
        if (s.recentHashes[i] != hash) continue;
        --matches;
        const PacketState::RecentId &recent = s.recentIds[i];
        if (recent.length == length && std::equal(units, units + length, recent.units.begin())) return false;
    }
    std::size_t slot = s.recentCount;
    if (s.recentCount < kRecentIdLimit) {
        ++s.recentCount;
    } else {
        slot = s.oldest;
        s.oldest = (s.oldest + 1) % kRecentIdLimit;
    }
    s.recentHashes[slot] = hash;
    s.recentIds[slot].length = length;
    std::copy_n(units, length, s.recentIds[slot].units.begin());
    return true;
}

// The id element of a received frame checked as CanContinueWithId checks its text: bytes
// 0x02-0x7F, every id a copy makes, are their own text and need no string made.
bool canContinueWithIdPiece(QByteArrayView piece, int encoding) {
    if (!piece.isEmpty() && piece.size() <= kMaxPacketIdLength) {
        char16_t units[kMaxPacketIdLength];
        qsizetype i = 0;
        for (; i < piece.size(); ++i) {
            const auto byte = static_cast<unsigned char>(piece[i]);
            if (byte < 0x02 || byte >= 0x80) break;
            units[i] = byte;
        }
        if (i == piece.size()) return recordId(units, i);
    }
    return KDTPacket::CanContinueWithId(KDTAES::receivedText(piece, false, encoding));
}

std::optional<QByteArray> decodedBase64(QByteArrayView text) {
    QByteArray out(text.size() / 4 * 3, Qt::Uninitialized);
    const qsizetype size = decodeBase64(text, out.data());
    if (size < 0) return std::nullopt;
    out.truncate(size);
    return out;
}

// Leading integer of a text the way the count was always read: blanks, an optional sign and
// digits, 0 when there are none. Saturates instead of overflowing; only ever compared.
qint64 leadingCount(QStringView text) {
    constexpr qint64 kCap = qint64(1) << 40;
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace()) ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) negative = text.at(i++) == u'-';
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        if (value < kCap) value = value * 10 + (text.at(i).unicode() - u'0');
    }
    return negative ? -value : value;
}

// The count element's value as its decoded text reads (see leadingCount): plain ASCII, the
// usual case, is its own text and needs no string made.
qint64 countValue(QByteArrayView piece, int encoding) {
    constexpr qsizetype kShort = 32;
    char16_t units[kShort];
    if (piece.size() <= kShort) {
        qsizetype i = 0;
        for (; i < piece.size(); ++i) {
            const auto byte = static_cast<unsigned char>(piece[i]);
            if (byte < 0x02 || byte >= 0x80) break;
            units[i] = byte;
        }
        if (i == piece.size()) return leadingCount(QStringView(units, i));
    }
    return leadingCount(KDTAES::receivedText(piece, false, encoding));
}

// Fields whose text repeats from one peer's datagram to the next (the type word, the version
// and the flags behind it): the last short plain text of each is kept per thread and shared
// instead of made again. Bytes 0x02-0x7F only, the texts that are their own bytes.
constexpr qsizetype kFirstSharedTail = 9;
constexpr qsizetype kSharedTexts = 16;
constexpr qsizetype kLongestSharedText = 32;

QString sharedText(qsizetype index, QByteArrayView piece, int encoding) {
    thread_local std::array<QString, kSharedTexts> last;
    if (index >= kSharedTexts || (index > 0 && index < kFirstSharedTail) || piece.size() < 2 ||
        piece.size() > kLongestSharedText)
        return KDTAES::receivedText(piece, false, encoding);
    QString &kept = last[std::size_t(index)];
    const auto *bytes = reinterpret_cast<const unsigned char *>(piece.data());
    if (kept.size() == piece.size() &&
        std::equal(bytes, bytes + piece.size(), reinterpret_cast<const char16_t *>(kept.constData())))
        return kept;
    QString text = KDTAES::receivedText(piece, false, encoding);
    if (std::all_of(bytes, bytes + piece.size(), [](unsigned char b) { return b >= 0x02 && b < 0x80; }))
        kept = text;
    return text;
}

// The elements of a plaintext as KDTAES::Pieces gives them (the last one without a separator
// behind it loses its final byte), found in one pass over 16 bytes at a time rather than one
// search per element: a presence datagram has seventeen.
void splitElements(QByteArrayView plain, QVarLengthArray<QByteArrayView, 24> &pieces) {
    const char *const begin = plain.data();
    const qsizetype size = plain.size();
    qsizetype from = 0; // start of the element being read
    qsizetype i = 0;
    const auto separatorAt = [&](qsizetype at) {
        pieces.append(QByteArrayView(begin + from, at - from));
        from = at + 1;
    };
#if defined(__SSE2__)
    const __m128i separator = _mm_set1_epi8(KDTAES::Pieces::kSeparator);
    for (; size - i >= 16; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(begin + i));
        for (auto found = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(block, separator))); found != 0;
             found &= found - 1)
            separatorAt(i + __builtin_ctz(found));
    }
#endif
    for (; i < size; ++i)
        if (begin[i] == KDTAES::Pieces::kSeparator) separatorAt(i);
    if (from < size) pieces.append(QByteArrayView(begin + from, size - 1 - from));
}

// Room for the ciphertext and the plaintext of one datagram, kept by each decoding thread
// rather than allocated twice per datagram; a larger frame gets its own for the call.
constexpr qsizetype kKeptScratch = 2 * 65536;

char *scratch(qsizetype size, std::unique_ptr<char[]> *own) {
    thread_local std::unique_ptr<char[]> kept;
    if (size > kKeptScratch) {
        own->reset(new char[std::size_t(size)]);
        return own->get();
    }
    if (!kept) kept.reset(new char[std::size_t(kKeptScratch)]);
    return kept.get();
}

// The Base64 text of a received frame, without a start mark some peers put in front.
QByteArrayView framePayload(QByteArrayView all) {
    const qsizetype start = indexOfPair(all, kStartByte);
    if (start < 0 || start == all.size() - kMarkSize) return all;
    const qsizetype from = start + kMarkSize;
    const qsizetype end = indexOfPair(all, kEndByte, from);
    if (end < 0 || end == all.size() - kMarkSize) return all.sliced(from);
    return all.sliced(from, end - from);
}

// In front of a frame's elements the count (the elements and the NUL element behind them) and
// the id, each with its separator; behind them, the NUL element as the byte itself (as text the
// codec would not keep it). Written as bytes: both numbers are plain digits in every code page.
constexpr qsizetype kHeadRoom = 48;
constexpr char kFrameTailBytes[] = {char(0xA6), 0x00};
constexpr QByteArrayView kFrameTail(kFrameTailBytes, 2);

QByteArrayView frameHead(char (&head)[kHeadRoom], qsizetype elements, std::uint32_t id) {
    char *end = std::to_chars(head, head + 20, qint64(elements) + 1).ptr;
    *end++ = char(0xA6);
    end = std::to_chars(end, end + 20, id).ptr;
    *end++ = char(0xA6);
    return QByteArrayView(head, end - head);
}

} // namespace

QByteArray KDTPacket::PlainPackeFromArray(const PacketArray &array) { return PlainPackeFromArray(array, {}); }

QByteArray KDTPacket::PlainPackeFromArray(const PacketArray &array,
                                          std::span<const PacketFieldBytes> replaced) {
    const std::uint32_t id = drawId();
    if (array.size() < kMinimumFields) return {};
    auto next = replaced.begin();
    for (qsizetype index = 0; index < array.size(); ++index) {
        const bool replacedHere = next != replaced.end() && next->index == index;
        if ((replacedHere ? next->bytes.size() : array.at(index).length()) == 0) return {};
        if (replacedHere) ++next;
    }
    // Each replacement names one element of the array, in rising order.
    if (next != replaced.end()) return {};

    char head[kHeadRoom];
    return KDTAES::encryptArrayForPacket(frameHead(head, array.size(), id), array, replaced, kFrameTail);
}

bool FrameTemplate::set(const PacketArray &array, std::span<const qsizetype> open) {
    elements_ = 0;
    runs_.clear();
    own_.clear();
    if (array.size() < kMinimumFields) return false;
    QByteArray run;
    auto next = open.begin();
    for (qsizetype index = 0; index < array.size(); ++index) {
        const PacketField &element = array.at(index);
        if (!element.isData()) return false;
        if (index > 0) run += char(0xA6);
        if (next != open.end() && *next == index) {
            runs_.push_back(std::exchange(run, {}));
            own_.push_back(element.bytes());
            ++next;
        } else {
            if (element.bytes().isEmpty()) return false;
            run += element.bytes();
        }
    }
    if (next != open.end()) return false;
    runs_.push_back(run);
    elements_ = array.size();
    return true;
}

QByteArray FrameTemplate::frame(std::span<const QByteArrayView> values) const {
    // Drawn first, as PlainPackeFromArray draws it.
    const std::uint32_t id = drawId();
    if (elements_ == 0 || values.size() != own_.size()) return {};
    char head[kHeadRoom];
    QVarLengthArray<QByteArrayView, 16> parts;
    parts.append(frameHead(head, elements_, id));
    for (std::size_t i = 0; i < own_.size(); ++i) {
        parts.append(runs_[i]);
        const QByteArrayView value = values[i].isEmpty() ? QByteArrayView(own_[i]) : values[i];
        if (value.isEmpty()) return {};
        parts.append(value);
    }
    parts.append(runs_.back());
    parts.append(kFrameTail);
    return KDTAES::encryptJoinedForPacket(std::span<const QByteArrayView>(parts.constData(), parts.size()));
}

std::optional<PacketArray> KDTPacket::ArrayFromBase64AESdata(const QByteArray &bytes) {
    return ArrayFromBase64AESdata(bytes, 0);
}

std::optional<PacketArray> KDTPacket::ArrayFromBase64AESdata(const QByteArray &bytes, int encoding) {
    if (indexOfPair(bytes, kEndByte) < 0) return std::nullopt;
    const std::optional<QByteArray> ciphertext = decodedBase64(framePayload(bytes));
    if (!ciphertext) return std::nullopt;

    std::optional<PacketArray> elements = KDTAES::decryptStringToArray(*ciphertext, encoding);
    if (!elements || elements->size() < 2) return std::nullopt;
    if (elements->size() - 1 != leadingCount(elements->at(0).toString())) return std::nullopt;
    // Recorded before the field check, so a short frame is not accepted again either.
    if (!CanContinueWithId(elements->at(1).toString())) return std::nullopt;

    elements->remove(0, 2);
    if (elements->size() < kMinimumReceivedFields) return std::nullopt;
    return elements;
}

std::optional<QStringList> KDTPacket::TextsFromBase64AESdata(const QByteArray &bytes, int encoding,
                                                             qsizetype spare) {
    if (indexOfPair(bytes, kEndByte) < 0) return std::nullopt;
    const QByteArrayView payload = framePayload(bytes);
    const qsizetype room = payload.size() / 4 * 3;
    std::unique_ptr<char[]> own;
    char *buffer = scratch(2 * room, &own);
    const qsizetype size = decodeBase64(payload, buffer);
    if (size < 0) return std::nullopt;
    const QByteArrayView plain = KDTAES::decryptPlaintext(QByteArrayView(buffer, size), buffer + room);
    if (plain.isEmpty()) return std::nullopt;

    // Split once: the count is checked before any field is read.
    QVarLengthArray<QByteArrayView, 24> pieces;
    splitElements(plain, pieces);
    // The checks of ArrayFromBase64AESdata, in its order, before any field is decoded.
    const qsizetype elements = pieces.size();
    if (elements < 2) return std::nullopt;
    if (elements - 1 != countValue(pieces[0], encoding)) return std::nullopt;
    if (!canContinueWithIdPiece(pieces[1], encoding)) return std::nullopt;
    if (elements - 2 < kMinimumReceivedFields) return std::nullopt;

    // Sized once and written in place: appending one by one cost more than most fields.
    const qsizetype count = elements - 2;
    QStringList fields;
    fields.reserve(count + spare);
    fields.resize(count);
    QString *out = fields.data();
    for (qsizetype index = 0; index < count; ++index) {
        const QByteArrayView bytes = pieces[index + 2];
        if (index != kPayloadField)
            out[index] = sharedText(index, bytes, encoding);
        else if (out[0] == QLatin1String("TSI"))
            out[index] = QString::fromUtf8(bytes); // kept as data by the other reader: its UTF-8 text
        else
            out[index] = KDTAES::receivedText(bytes, true, encoding);
    }
    return fields;
}

bool KDTPacket::CanContinueWithId(const QString &packetId) {
    // Ours are numbers of at most ten digits: a longer id is no packet of a copy, and kept
    // among the recent ones it would hold its length in memory.
    if (packetId.size() > kMaxPacketIdLength) return false;
    return recordId(reinterpret_cast<const char16_t *>(packetId.constData()), packetId.size());
}

void KDTPacket::resetRecentIds() {
    PacketState &s = state();
    std::lock_guard lock(s.idMutex);
    s.recentHashes = {};
    s.recentIds = {};
    s.recentCount = 0;
    s.oldest = 0;
}

void KDTPacket::setIdSource(std::function<std::uint32_t()> source) {
    PacketState &s = state();
    std::lock_guard lock(s.sourceMutex);
    s.idSource = std::move(source);
}
