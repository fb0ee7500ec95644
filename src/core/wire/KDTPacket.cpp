#include "core/wire/KDTPacket.h"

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

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define MURNAVELL_BASE64_BLOCKS 1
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

// Base64 value of each byte: 0-63, kPad for '=', kSkip for every byte outside the alphabet.
constexpr signed char kSkip = -1;
constexpr signed char kPad = -2;

constexpr std::array<signed char, 256> makeBase64Table() {
    std::array<signed char, 256> table{};
    for (auto &value : table) value = kSkip;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    table['='] = kPad;
    return table;
}

constexpr std::array<signed char, 256> kBase64Table = makeBase64Table();

// The same values already shifted into place for each position of a quad, with kNotSextet set
// for every byte that is not one of the 64 characters: four lookups and one test per quad.
constexpr std::uint32_t kNotSextet = 0x80000000u;

constexpr std::array<std::uint32_t, 256> makeShiftedTable(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const signed char value = kBase64Table[std::size_t(c)];
        table[std::size_t(c)] = value < 0 ? kNotSextet : std::uint32_t(value) << shift;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kSextet0 = makeShiftedTable(18);
constexpr std::array<std::uint32_t, 256> kSextet1 = makeShiftedTable(12);
constexpr std::array<std::uint32_t, 256> kSextet2 = makeShiftedTable(6);
constexpr std::array<std::uint32_t, 256> kSextet3 = makeShiftedTable(0);

#ifdef MURNAVELL_BASE64_BLOCKS
// Blocks of 16 characters of the alphabet to 12 bytes each, 16 at a time with SSSE3 shuffles,
// while at least 32 characters are left: each block stores 16 bytes, which stays inside the
// output of the remaining text. Stops before the first block holding any other byte, so the
// scalar code sees every '=', foreign byte and the tail exactly as before.
__attribute__((target("ssse3"))) void decodeBase64Blocks(const unsigned char *&p, const unsigned char *end,
                                                         char *&dst) {
    // Validity: a byte belongs to the alphabet when the bit of its high nibble is set in the
    // mask of its low nibble; high nibbles from 8 (bytes from 0x80) have no bit.
    const __m128i lowMasks =
        _mm_setr_epi8(char(0xA8), char(0xF8), char(0xF8), char(0xF8), char(0xF8), char(0xF8), char(0xF8),
                      char(0xF8), char(0xF8), char(0xF8), char(0xF0), 0x54, 0x50, 0x50, 0x50, 0x54);
    const __m128i highBits =
        _mm_setr_epi8(0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, char(0x80), 0, 0, 0, 0, 0, 0, 0, 0);
    // Offset from character to value by high nibble; '/' takes the entry before '+'s.
    const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i slash = _mm_set1_epi8(0x2F);
    const __m128i pairWeights = _mm_set1_epi32(0x01400140);
    const __m128i quadWeights = _mm_set1_epi32(0x00011000);
    // The three bytes of each 24-bit group, most significant first, packed to 12 bytes.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    while (end - p >= 32) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(in, 4), nibble);
        const __m128i low = _mm_and_si128(in, nibble);
        const __m128i valid =
            _mm_and_si128(_mm_shuffle_epi8(lowMasks, low), _mm_shuffle_epi8(highBits, high));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(valid, _mm_setzero_si128())) != 0) return;
        const __m128i offset = _mm_shuffle_epi8(offsets, _mm_add_epi8(_mm_cmpeq_epi8(in, slash), high));
        const __m128i values = _mm_add_epi8(in, offset);
        const __m128i pairs = _mm_maddubs_epi16(values, pairWeights);
        const __m128i groups = _mm_madd_epi16(pairs, quadWeights);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi8(groups, order));
        dst += 12;
        p += 16;
    }
}

bool haveSsse3() {
    static const bool available = __builtin_cpu_supports("ssse3");
    return available;
}
#endif

// Strict padded Base64 that skips foreign bytes (end marks, blanks, line ends). Fails on a
// stray '=' or a character count that is not a whole number of quads.
// Writes at most text.size() / 4 * 3 bytes to `out`; the count written, or -1.
qsizetype decodeBase64Into(QByteArrayView text, char *out) {
    char *dst = out;
    std::uint32_t quad = 0;
    int filled = 0;
    int padding = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        // Fast path: runs of whole quads of the 64 characters, the usual case.
        if (filled == 0 && !padding) {
#ifdef MURNAVELL_BASE64_BLOCKS
            if (haveSsse3()) decodeBase64Blocks(p, end, dst);
#endif
            while (end - p >= 4) {
                const std::uint32_t v = kSextet0[p[0]] | kSextet1[p[1]] | kSextet2[p[2]] | kSextet3[p[3]];
                if (v & kNotSextet) break;
                dst[0] = char(v >> 16);
                dst[1] = char(v >> 8);
                dst[2] = char(v);
                dst += 3;
                p += 4;
            }
            if (p == end) break;
        }
        const signed char value = kBase64Table[*p++];
        if (value == kSkip) continue;
        if (value == kPad) {
            // Padding only completes the last quad and never replaces its first two characters.
            if (filled + padding < 2 || ++padding > 2) return -1;
            continue;
        }
        if (padding) return -1;
        quad = quad << 6 | std::uint32_t(value);
        if (++filled == 4) {
            *dst++ = char(quad >> 16);
            *dst++ = char(quad >> 8);
            *dst++ = char(quad);
            quad = 0;
            filled = 0;
        }
    }
    if (padding) {
        if (filled + padding != 4) return -1;
        quad <<= 6 * padding;
        *dst++ = char(quad >> 16);
        if (padding == 1) *dst++ = char(quad >> 8);
    } else if (filled != 0) {
        return -1;
    }
    return dst - out;
}

std::optional<QByteArray> decodeBase64(QByteArrayView text) {
    QByteArray out(text.size() / 4 * 3, Qt::Uninitialized);
    const qsizetype size = decodeBase64Into(text, out.data());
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
    const std::optional<QByteArray> ciphertext = decodeBase64(framePayload(bytes));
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
    const qsizetype size = decodeBase64Into(payload, buffer);
    if (size < 0) return std::nullopt;
    const QByteArrayView plain = KDTAES::decryptPlaintext(QByteArrayView(buffer, size), buffer + room);
    if (plain.isEmpty()) return std::nullopt;

    // Split once: the count is checked before any field is read.
    QVarLengthArray<QByteArrayView, 24> pieces;
    QByteArrayView piece;
    for (KDTAES::Pieces split(plain); split.next(&piece);) pieces.append(piece);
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
