#include "core/wire/Base64.h"

#include <array>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define MURNAVELL_BASE64_SSSE3 1
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#ifdef MURNAVELL_BASE64_SSSE3
// 12 bytes to 16 characters per step with SSSE3 shuffles, while 16 bytes can be loaded: each
// step reads 4 bytes past the 12 it encodes, so the last 4 or more are left to the scalar tail.
__attribute__((target("ssse3"))) void encodeBase64Blocks(const unsigned char *&p, const unsigned char *end,
                                                         char *&dst) {
    // Each group of 3 bytes spread over 4 lanes (b1 b0 b2 b1 in memory order) so that the four
    // 6-bit values can be cut out of 16-bit halves.
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i maskHigh = _mm_set1_epi32(0x0FC0FC00);
    const __m128i shiftHigh = _mm_set1_epi32(0x04000040);
    const __m128i maskLow = _mm_set1_epi32(0x003F03F0);
    const __m128i shiftLow = _mm_set1_epi32(0x01000010);
    // Value to character: the value's range picks the offset to add ('A', 'a', '0', '+', '/').
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m128i fiftyOne = _mm_set1_epi8(51);
    const __m128i twentySix = _mm_set1_epi8(26);
    const __m128i thirteen = _mm_set1_epi8(13);
    while (end - p >= 16) {
        const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), spread);
        const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, maskHigh), shiftHigh);
        const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, maskLow), shiftLow);
        const __m128i values = _mm_or_si128(high, low);
        // 0-25 -> 13, 26-51 -> 0, 52-61 -> 1-10, 62 -> 11, 63 -> 12: the offset's index.
        __m128i index = _mm_subs_epu8(values, fiftyOne);
        index = _mm_or_si128(index, _mm_and_si128(_mm_cmpgt_epi8(twentySix, values), thirteen));
        const __m128i text = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, index));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), text);
        dst += 16;
        p += 12;
    }
}

bool haveSsse3() {
    static const bool available = __builtin_cpu_supports("ssse3");
    return available;
}
#endif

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

#ifdef MURNAVELL_BASE64_SSSE3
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

#endif

} // namespace

qsizetype encodeBase64(QByteArrayView bytes, char *out) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    char *dst = out;
#ifdef MURNAVELL_BASE64_SSSE3
    if (haveSsse3()) encodeBase64Blocks(p, end, dst);
#endif
    for (; end - p >= 3; p += 3) {
        const std::uint32_t group = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
        dst[0] = kAlphabet[group >> 18];
        dst[1] = kAlphabet[(group >> 12) & 0x3F];
        dst[2] = kAlphabet[(group >> 6) & 0x3F];
        dst[3] = kAlphabet[group & 0x3F];
        dst += 4;
    }
    if (end - p == 1) {
        dst[0] = kAlphabet[p[0] >> 2];
        dst[1] = kAlphabet[(p[0] & 0x03) << 4];
        dst[2] = '=';
        dst[3] = '=';
        dst += 4;
    } else if (end - p == 2) {
        dst[0] = kAlphabet[p[0] >> 2];
        dst[1] = kAlphabet[(p[0] & 0x03) << 4 | p[1] >> 4];
        dst[2] = kAlphabet[(p[1] & 0x0F) << 2];
        dst[3] = '=';
        dst += 4;
    }
    return dst - out;
}

// Strict padded Base64 that skips foreign bytes (end marks, blanks, line ends). Fails on a
// stray '=' or a character count that is not a whole number of quads.
// Writes at most text.size() / 4 * 3 bytes to `out`; the count written, or -1.
qsizetype decodeBase64(QByteArrayView text, char *out) {
    char *dst = out;
    std::uint32_t quad = 0;
    int filled = 0;
    int padding = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        // Fast path: runs of whole quads of the 64 characters, the usual case.
        if (filled == 0 && !padding) {
#ifdef MURNAVELL_BASE64_SSSE3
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
