// The frames' Base64 against Qt's encoder: byte-identical text for every length around the
// block steps (each length mod 3, short and long tails) and for every byte value, read back by
// the decoder to the same bytes.
#include "core/wire/Base64.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <random>

namespace {

QByteArray encoded(const QByteArray &bytes) {
    QByteArray text((bytes.size() + 2) / 3 * 4 + 8, '#');
    const qsizetype written = encodeBase64(bytes, text.data());
    // Nothing written past the text.
    EXPECT_EQ(text.mid(written), QByteArray(8, '#')) << bytes.size();
    text.truncate(written);
    return text;
}

TEST(Base64Test, MatchesQtForEveryLengthUpToSeveralBlocks) {
    std::mt19937 random(7);
    for (int length = 0; length <= 200; ++length) {
        QByteArray bytes(length, Qt::Uninitialized);
        for (char &b : bytes) b = char(random());
        const QByteArray text = encoded(bytes);
        ASSERT_EQ(text, bytes.toBase64()) << length;
        QByteArray back(text.size() / 4 * 3, Qt::Uninitialized);
        back.truncate(decodeBase64(text, back.data()));
        ASSERT_EQ(back, bytes) << length;
    }
}

TEST(Base64Test, MatchesQtForEveryByteValueInEveryPosition) {
    // Every value at each of the three places of a group, inside the block path and in the tail.
    for (int shift = 0; shift < 3; ++shift) {
        QByteArray bytes(shift, 'x');
        for (int value = 0; value < 256; ++value) bytes.append(char(value));
        for (const int cut : {0, 1, 2})
            ASSERT_EQ(encoded(bytes.chopped(cut)), bytes.chopped(cut).toBase64()) << shift << cut;
    }
    // Each single byte alone, all in the padded tail.
    for (int value = 0; value < 256; ++value) {
        const QByteArray one(1, char(value));
        ASSERT_EQ(encoded(one), one.toBase64()) << value;
    }
}

} // namespace
