#include "core/wire/KDTAES.h"

#include "core/wire/Base64.h"
#include "core/wire/TextCodec.h"

#include <QStringDecoder>
#include <QVarLengthArray>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

namespace {

constexpr char kFieldSeparator = char(0xA6);
constexpr char kNulMark = char(0x00);
constexpr char kEndMarkByte = char(0x1F);
constexpr qsizetype kBlockSize = 16;

// Index of the element that carries the payload (field 6): count and id come first.
constexpr qsizetype kPayloadElement = 8;
constexpr qsizetype kTypeElement = 2;
// Count, id and the fields of the longest usual packet (the UDP presence array).
constexpr qsizetype kTypicalElements = 17;

const unsigned char kZeroIv[kBlockSize] = {};

struct CipherDeleter {
    void operator()(EVP_CIPHER *cipher) const { EVP_CIPHER_free(cipher); }
};
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Fetched once: an implicit fetch on every init would dominate the cost of a small frame.
const EVP_CIPHER *aes256Cbc() {
    static const std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
    return cipher.get();
}

// One context per direction and thread, keyed once and never set up again: every message is
// CBC under a zero IV, and a context used as one stream starts each message with the last
// ciphertext block of the message before as its IV. That block is kept here and cancelled on
// the first block of each message (XORed into the plaintext before encryption, into the output
// after decryption), which gives exactly the zero-IV result; resetting the IV for each message
// cost as much as the cipher of a short frame. Padding is the caller's: the stream has none.
class ChainedContext {
public:
    explicit ChainedContext(int encrypt) : m_encrypt(encrypt) {}

    // The keyed context, or nullptr when the cipher cannot be set up.
    EVP_CIPHER_CTX *get() {
        if (m_ctx) return m_ctx.get();
        m_ctx.reset(EVP_CIPHER_CTX_new());
        const auto *key = reinterpret_cast<const unsigned char *>(KDTAES::packetKey().constData());
        if (m_ctx && EVP_CipherInit_ex2(m_ctx.get(), aes256Cbc(), key, kZeroIv, m_encrypt, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(m_ctx.get(), 0) == 1)
            return m_ctx.get();
        // Start from scratch next time rather than trust a half-initialised context.
        fail();
        return nullptr;
    }
    // The IV the stream holds now: the last ciphertext block it went through.
    unsigned char *chain() { return m_chain; }

    void fail() {
        m_ctx.reset();
        std::fill(std::begin(m_chain), std::end(m_chain), 0);
    }

private:
    std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> m_ctx;
    int m_encrypt;
    unsigned char m_chain[kBlockSize] = {};
};

ChainedContext &encryptContext() {
    thread_local ChainedContext context(1);
    return context;
}

ChainedContext &decryptContext() {
    // Decryption keeps the padding bytes: the reader cuts at the first zero byte instead.
    thread_local ChainedContext context(0);
    return context;
}

// A field of one printable ASCII character ("0", "1", "*", most of a presence datagram): text
// over static storage, so it costs no allocation, however many copies are kept.
QString printableCharacter(char c) {
    static constexpr auto kUnits = [] {
        std::array<char16_t, 128> units{};
        for (int i = 0; i < 128; ++i) units[std::size_t(i)] = char16_t(i);
        return units;
    }();
    return QString::fromRawData(reinterpret_cast<const QChar *>(&kUnits[std::size_t(c)]), 1);
}

// Appends one decoded element of a received plaintext. The piece points into the decrypted
// buffer, which outlives the call; only a piece that is kept as data is copied. `encoding`: the
// legacy code page, or 0 for the cached one.
void appendElement(PacketArray &elements, QByteArrayView piece, int encoding) {
    const qsizetype index = elements.size();
    if (index == kPayloadElement) {
        // The information block of "TSI" has its own separators and decoding.
        const PacketField &type = elements.at(kTypeElement);
        if (type.isString() && type.toString() == QLatin1String("TSI")) {
            elements.append(PacketField(piece.toByteArray()));
            return;
        }
    }
    elements.append(PacketField(KDTAES::receivedText(piece, index == kPayloadElement, encoding)));
}

// Decrypts the whole blocks of `src` (`whole` bytes) into `dst` as one zero-IV message. False
// when the cipher fails.
bool decryptWhole(const unsigned char *src, qsizetype whole, unsigned char *dst) {
    if (whole == 0 || whole > std::numeric_limits<int>::max() - kBlockSize) return false;
    ChainedContext &context = decryptContext();
    EVP_CIPHER_CTX *ctx = context.get();
    if (!ctx) return false;
    int written = 0;
    if (EVP_DecryptUpdate(ctx, dst, &written, src, int(whole)) != 1 || written != whole) {
        context.fail();
        return false;
    }
    unsigned char *chain = context.chain();
    for (qsizetype i = 0; i < kBlockSize; ++i) dst[i] ^= chain[i];
    std::copy_n(src + whole - kBlockSize, kBlockSize, chain);
    return true;
}

} // namespace

const QByteArray &KDTAES::packetKey() {
    static const QByteArray key = QByteArrayLiteral("Qm7#vT2k!Zp9$Lr4^Wx6&Nc8*Hb3@Jd5");
    return key;
}

QByteArray KDTAES::oneByteData(std::uint8_t byte) { return QByteArray(1, char(byte)); }

namespace {

// Pads `size` bytes at `buffer` (PKCS#7: 1 to 16 bytes, each the count; the buffer has room for
// them) and encrypts them in place as one zero-IV message. The padded size, or -1 when the
// cipher fails.
qsizetype encryptPaddedInPlace(char *buffer, qsizetype size) {
    // EVP takes int lengths; anything that large is no packet.
    if (size > std::numeric_limits<int>::max() - kBlockSize) return -1;
    ChainedContext &context = encryptContext();
    EVP_CIPHER_CTX *ctx = context.get();
    if (!ctx) return -1;
    const qsizetype padding = kBlockSize - size % kBlockSize;
    auto *in = reinterpret_cast<unsigned char *>(buffer);
    std::fill_n(in + size, padding, static_cast<unsigned char>(padding));
    const qsizetype padded = size + padding;
    unsigned char *chain = context.chain();
    for (qsizetype i = 0; i < kBlockSize; ++i) in[i] ^= chain[i];
    // CBC under EVP may write over its own input.
    int written = 0;
    if (EVP_EncryptUpdate(ctx, in, &written, in, int(padded)) != 1 || written != padded) {
        context.fail();
        return -1;
    }
    std::copy_n(in + padded - kBlockSize, kBlockSize, chain);
    return padded;
}

} // namespace

QByteArray KDTAES::encryptDataToData(const QByteArray &data) {
    if (data.size() > std::numeric_limits<int>::max() - kBlockSize) return {};
    QByteArray out(data.size() + kBlockSize - data.size() % kBlockSize, Qt::Uninitialized);
    std::copy_n(data.constData(), data.size(), out.data());
    if (encryptPaddedInPlace(out.data(), data.size()) < 0) return {};
    return out;
}

QByteArray KDTAES::decryptDataToData(const QByteArray &data) {
    QByteArray out(data.size() + kBlockSize, '\0');
    // Only whole blocks can be decrypted; a ragged tail stays zero like the rest of the buffer.
    const qsizetype whole = data.size() - data.size() % kBlockSize;
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    decryptWhole(reinterpret_cast<const unsigned char *>(data.constData()), whole, dst);
    return out;
}

QByteArrayView KDTAES::decryptPlaintext(QByteArrayView ciphertext, char *out) {
    const qsizetype whole = ciphertext.size() - ciphertext.size() % kBlockSize;
    auto *dst = reinterpret_cast<unsigned char *>(out);
    if (!decryptWhole(reinterpret_cast<const unsigned char *>(ciphertext.data()), whole, dst)) return {};
    // Everything from the first zero byte on is the NUL element or padding.
    const void *nul = std::memchr(out, kNulMark, std::size_t(whole));
    return QByteArrayView(out, nul ? static_cast<const char *>(nul) - out : whole);
}

QString KDTAES::receivedText(QByteArrayView piece, bool payload, int encoding) {
    // A printable character is itself in both text forms (the payload's end mark is 0x1F).
    if (piece.size() == 1 && piece.front() >= 0x20 && piece.front() < 0x7F)
        return printableCharacter(piece.front());
    if (!payload && !piece.isEmpty()) {
        // Bytes 0x02-0x7F, most fields, read as themselves both as UTF-8 (tried first) and in
        // every code page: widened here without the general reader's work.
        const auto *in = reinterpret_cast<const unsigned char *>(piece.data());
        const qsizetype size = piece.size();
        if (std::all_of(in, in + size, [](unsigned char b) { return b >= 0x02 && b < 0x80; })) {
            QString text(size, Qt::Uninitialized);
            std::copy_n(in, size, reinterpret_cast<char16_t *>(text.data()));
            return text;
        }
    }
    const QByteArray bytes = QByteArray::fromRawData(piece.data(), piece.size());
    if (payload) return encoding ? decodeTextField(bytes, encoding) : decodeTextField(bytes);
    return encoding ? decodeLegacyText(bytes, encoding) : decodeLegacyText(bytes);
}

QByteArray KDTAES::encryptString(const QString &text, bool forceUtf) {
    // The terminator is added as a byte after encoding: the legacy codec would not carry
    // U+0000 through as 0x00.
    QByteArray plain = forceUtf ? text.toUtf8() : encodeLegacyText(text);
    plain.append(kNulMark);
    return encryptDataToData(plain);
}

QString KDTAES::decryptString(const QByteArray &data, bool forcedUtf) {
    const QByteArray decrypted = decryptDataToData(data);
    // The buffer always ends in zero bytes, so the cut always finds one.
    const QByteArray plain = decrypted.left(decrypted.indexOf(kNulMark));
    if (!forcedUtf) return decodeLegacyText(plain);

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(plain);
    if (decoder.hasError()) return QString();
    // An empty text is a success and must not read as the null failure value.
    if (text.isNull()) text = QLatin1String("");
    return text;
}

QByteArray KDTAES::encryptArrayForPacket(const PacketArray &array) {
    return encryptArrayForPacket({}, array, {});
}

QByteArray KDTAES::encryptArrayForPacket(QByteArrayView head, const PacketArray &array, QByteArrayView tail) {
    return encryptArrayForPacket(head, array, {}, tail);
}

QByteArray KDTAES::encryptArrayForPacket(QByteArrayView head, const PacketArray &array,
                                         std::span<const PacketFieldBytes> replaced, QByteArrayView tail) {
    // The legacy form has at most one byte per unit, so this bounds the joined plaintext.
    qsizetype size = head.size() + tail.size();
    for (const PacketField &element : array) size += element.length() + 1;
    for (const PacketFieldBytes &r : replaced) size += r.bytes.size();
    // Written, padded and encrypted in one buffer (on the stack for a usual frame); only the
    // Base64 text is allocated.
    QVarLengthArray<char, 1024> buffer(size + kBlockSize);
    char *const plain = buffer.data();
    char *out = std::copy_n(head.data(), head.size(), plain);
    auto next = replaced.begin();
    for (qsizetype index = 0; index < array.size(); ++index) {
        const PacketField &element = array.at(index);
        if (next != replaced.end() && next->index == index) {
            out = std::copy_n(next->bytes.data(), next->bytes.size(), out);
            ++next;
        } else if (element.isData()) {
            const QByteArray &data = element.bytes();
            out = std::copy_n(data.constData(), data.size(), out);
        } else {
            const QString &text = element.text();
            // Units 0x02-0x7F are their own bytes in every legacy code page and never switch it,
            // so such a field skips a temporary; the code page is still read as the codec does.
            if (!text.isNull()) legacyTextEncoding();
            const char16_t *units = reinterpret_cast<const char16_t *>(text.constData());
            const qsizetype count = text.size();
            qsizetype i = 0;
            for (; i < count && units[i] >= 0x02 && units[i] < 0x80; ++i) out[i] = char(units[i]);
            if (i == count) {
                out += count;
            } else {
                const QByteArray bytes = encodeLegacyText(text);
                out = std::copy_n(bytes.constData(), bytes.size(), out);
            }
        }
        *out++ = kFieldSeparator;
    }
    // No separator after the last element.
    if (!array.isEmpty()) --out;
    out = std::copy_n(tail.data(), tail.size(), out);
    return frameOfPlaintext(plain, out - plain);
}

QByteArray KDTAES::encryptJoinedForPacket(std::span<const QByteArrayView> parts) {
    qsizetype size = 0;
    for (const QByteArrayView part : parts) size += part.size();
    QVarLengthArray<char, 1024> buffer(size + kBlockSize);
    char *const plain = buffer.data();
    char *out = plain;
    for (const QByteArrayView part : parts) out = std::copy_n(part.data(), part.size(), out);
    return frameOfPlaintext(plain, size);
}

QByteArray KDTAES::frameOfPlaintext(char *plain, qsizetype size) {
    const qsizetype cipherSize = encryptPaddedInPlace(plain, size);
    // The plaintext is never empty, so no ciphertext means the cipher failed: send nothing
    // rather than a frame every peer rejects.
    if (cipherSize < 0) return {};
    // One buffer for the Base64 text and the end mark.
    const qsizetype textSize = (cipherSize + 2) / 3 * 4;
    QByteArray frame(textSize + 2, Qt::Uninitialized);
    encodeBase64(QByteArrayView(plain, cipherSize), frame.data());
    frame[textSize] = kEndMarkByte;
    frame[textSize + 1] = kEndMarkByte;
    return frame;
}

std::optional<PacketArray> KDTAES::decryptStringToArray(const QByteArray &ciphertext) {
    return decryptStringToArray(ciphertext, 0);
}

std::optional<PacketArray> KDTAES::decryptStringToArray(const QByteArray &ciphertext, int encoding) {
    QByteArray decrypted(ciphertext.size(), Qt::Uninitialized);
    const QByteArrayView plain = decryptPlaintext(ciphertext, decrypted.data());
    if (plain.isEmpty()) return std::nullopt;

    PacketArray elements;
    elements.reserve(kTypicalElements);
    QByteArrayView piece;
    for (Pieces pieces(plain); pieces.next(&piece);) appendElement(elements, piece, encoding);
    return elements;
}
