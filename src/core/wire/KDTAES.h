#pragma once

#include "core/wire/PacketField.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

// AES-256-CBC (zero IV) under the fixed packet key: the frame cipher, field joining and
// splitting, and a cipher for single strings.
class KDTAES {
public:
    // The 32 key bytes shared by every copy.
    static const QByteArray &packetKey();

    static QByteArray oneByteData(std::uint8_t byte);

    // PKCS#7-padded ciphertext; empty when the cipher fails.
    static QByteArray encryptDataToData(const QByteArray &data);
    // The decrypted bytes, padding included, followed by zero bytes: input length + 16 bytes.
    static QByteArray decryptDataToData(const QByteArray &data);
    // The same into `out` (room for ciphertext.size() bytes), cut at the first zero byte:
    // empty when there is no whole block or the cipher fails.
    static QByteArrayView decryptPlaintext(QByteArrayView ciphertext, char *out);
    // The text of one received element: `payload` for field 6 (the text-field form), any
    // other in the legacy form; `encoding` as below.
    static QString receivedText(QByteArrayView piece, bool payload, int encoding);
    // The elements of a decrypted plaintext, split at each separator; the last piece without a
    // separator behind it loses its final byte.
    class Pieces {
    public:
        static constexpr char kSeparator = char(0xA6);
        explicit Pieces(QByteArrayView plain) : m_plain(plain) {}
        // The next element into `piece`; false once the plaintext is used up. Inline: a frame
        // has a dozen or more elements.
        bool next(QByteArrayView *piece) {
            const qsizetype size = m_plain.size();
            if (m_pos >= size) return false;
            const char *begin = m_plain.data();
            const void *found = std::memchr(begin + m_pos, kSeparator, std::size_t(size - m_pos));
            if (!found) {
                *piece = m_plain.sliced(m_pos, size - 1 - m_pos);
                m_pos = size;
            } else {
                const qsizetype separator = static_cast<const char *>(found) - begin;
                *piece = m_plain.sliced(m_pos, separator - m_pos);
                m_pos = separator + 1;
            }
            return true;
        }

    private:
        QByteArrayView m_plain;
        qsizetype m_pos = 0;
    };

    static QByteArray encryptString(const QString &text, bool forceUtf);
    // A null QString when forcedUtf is set and the bytes are not UTF-8.
    static QString decryptString(const QByteArray &data, bool forcedUtf);

    // Joins count, id, fields and NUL with 0xA6, encrypts, Base64-encodes and appends 0x1F 0x1F.
    // The array must already hold count and id in front and the NUL element (the data 0x00) last.
    // Empty when the cipher fails, so nothing is sent.
    static QByteArray encryptArrayForPacket(const PacketArray &array);
    // The same for the plaintext `head`, the array's elements joined, then `tail`: a caller
    // that adds elements of its own writes them as bytes instead of copying the array.
    static QByteArray encryptArrayForPacket(QByteArrayView head, const PacketArray &array,
                                            QByteArrayView tail);
    // The same with the elements named in `replaced` (in rising order) written as the bytes
    // given there.
    static QByteArray encryptArrayForPacket(QByteArrayView head, const PacketArray &array,
                                            std::span<const PacketFieldBytes> replaced, QByteArrayView tail);
    // The same for a plaintext already joined, given as parts written one after another (count,
    // id and NUL element included).
    static QByteArray encryptJoinedForPacket(std::span<const QByteArrayView> parts);
    // Decrypts Base64-decoded ciphertext and splits it into decoded elements (count and id
    // included); empty optional when nothing usable comes out.
    static std::optional<PacketArray> decryptStringToArray(const QByteArray &ciphertext);
    // The same with legacy text read in the code page `encoding` (0: the cached one, as above);
    // with a code page given, safe on any thread.
    static std::optional<PacketArray> decryptStringToArray(const QByteArray &ciphertext, int encoding);

private:
    // Pads and encrypts the `size` plaintext bytes at `plain` in place (the buffer has room for
    // one more block), then the Base64 text with the end mark; empty when the cipher fails.
    static QByteArray frameOfPlaintext(char *plain, qsizetype size);
};
