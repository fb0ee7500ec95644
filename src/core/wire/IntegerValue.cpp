/*
 * Reads a leading decimal integer from text and writes one back as decimal text. leadingInteger
 * skips blanks and one sign, then builds the value as a negative number so the minimum fits, and
 * clamps at either end instead of overflowing. integerValue turns the missing case into 0.
 */
#include "core/wire/IntegerValue.h"

#include <charconv>
#include <limits>

std::optional<qint64> leadingInteger(QStringView text) {
    qsizetype i = 0;
    const qsizetype size = text.size();
    while (i < size && text[i].isSpace()) ++i;
    bool negative = false;
    if (i < size && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Counted towards the negative end, which holds one more value than the positive one.
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    qint64 value = 0;
    bool digits = false;
    bool overflow = false;
    for (; i < size && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        digits = true;
        const int digit = text[i].unicode() - u'0';
        // Keeps value * 10 - digit from going below kMin. Example: at -922337203685477580, digit 8
        // just reaches kMin, while digit 9 sets overflow. Later digits are still read but ignored.
        if (overflow || value < (kMin + digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 - digit;
    }
    if (!digits) return std::nullopt;
    if (overflow) return negative ? kMin : std::numeric_limits<qint64>::max();
    if (negative) return value;
    // "+9223372036854775808" reaches kMin, which has no positive counterpart, so it clamps to the
    // maximum.
    return value == kMin ? std::numeric_limits<qint64>::max() : -value;
}

qint64 integerValue(QStringView text) { return leadingInteger(text).value_or(0); }

QString decimalText(qint64 value) {
    char digits[24]; // 19 digits and a sign at most
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    return QString::fromLatin1(digits, qsizetype(end.ptr - digits));
}
