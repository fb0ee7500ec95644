#include "core/wire/Base64.h"

#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define MURNAVELL_BASE64_ENCODE_BLOCKS 1
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#ifdef MURNAVELL_BASE64_ENCODE_BLOCKS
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

} // namespace

qsizetype encodeBase64(QByteArrayView bytes, char *out) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    char *dst = out;
#ifdef MURNAVELL_BASE64_ENCODE_BLOCKS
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
