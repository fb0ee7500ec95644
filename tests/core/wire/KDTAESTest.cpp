/*
 * These tests check the KDTAES cipher helpers under the fixed packet key and the zero IV. They
 * check the ciphertext length with its padding, and the shape of a decryption: the padded
 * plaintext followed by 16 zero bytes, with a ragged tail decrypted only up to its whole blocks.
 * String encryption is checked in its UTF-8 and legacy code page forms, and decrypted plaintext is
 * split into elements at the separator byte. Received fields are compared with the text codec in
 * every legacy code page, and element arrays are turned into Base64 frames with the end mark.
 * plainOf and joined from the frame test support decode a frame and build a plaintext, so most
 * expectations are written as plaintext bytes.
 */
#include "FrameTestSupport.h"

using namespace frametest;

namespace {

class KDTAESTest : public WireTest {};

TEST_F(KDTAESTest, KeyAndOneByteData) {
    EXPECT_EQ(KDTAES::packetKey(), QByteArray("Qm7#vT2k!Zp9$Lr4^Wx6&Nc8*Hb3@Jd5"));
    // 32 bytes is the key size AES-256 takes.
    EXPECT_EQ(KDTAES::packetKey().size(), 32);
    // A zero value still gives one byte, not an empty array; the writer uses this byte as the
    // closing NUL element.
    EXPECT_EQ(KDTAES::oneByteData(0x00), QByteArray(1, '\0'));
    EXPECT_EQ(KDTAES::oneByteData(0xA6), QByteArray("\xA6"));
}

// Ciphertext is the plaintext rounded up to whole blocks, with a full block of padding on a
// block boundary; decryption gives the padded plaintext and then 16 zero bytes.
TEST_F(KDTAESTest, CiphertextLengthAndPaddedDecryption) {
    const struct {
        int plainLength;
        int cipherLength;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
    for (const auto &c : cases) {
        QByteArray plain(c.plainLength, Qt::Uninitialized);
        for (int i = 0; i < c.plainLength; ++i) plain[i] = char(i * 7 + 1);
        const QByteArray ciphertext = KDTAES::encryptDataToData(plain);
        ASSERT_EQ(ciphertext.size(), c.cipherLength) << c.plainLength;

        // Each padding byte holds the pad length. For example, 17 plain bytes give 32 cipher
        // bytes, so 15 bytes of value 15 follow the plaintext; 16 plain bytes give 16 bytes of
        // value 16.
        const int pad = c.cipherLength - c.plainLength;
        // Decryption does not strip the padding, and it adds 16 zero bytes after it.
        const QByteArray expected = plain + QByteArray(pad, char(pad)) + QByteArray(16, '\0');
        EXPECT_EQ(KDTAES::decryptDataToData(ciphertext), expected) << c.plainLength;
    }
}

TEST_F(KDTAESTest, RaggedCiphertextDecryptsWholeBlocksOnly) {
    const QByteArray plain(32, 'A');
    // 32 plain bytes give 48 cipher bytes: two data blocks and one padding block.
    const QByteArray ciphertext = KDTAES::encryptDataToData(plain);
    const struct {
        int length;
        int clearBytes;
    } cases[] = {{0, 0}, {5, 0}, {15, 0}, {20, 16}, {47, 32}};
    for (const auto &c : cases) {
        const QByteArray out = KDTAES::decryptDataToData(ciphertext.left(c.length));
        // The output is always the input length plus 16, whole blocks or not, so 20 bytes in give
        // 36 bytes out.
        ASSERT_EQ(out.size(), c.length + 16) << c.length;
        EXPECT_EQ(out.left(c.clearBytes), plain.left(c.clearBytes)) << c.length;
        // Whatever lies past the whole blocks comes back as zero bytes, never as partly decrypted
        // data.
        EXPECT_EQ(out.mid(c.clearBytes), QByteArray(out.size() - c.clearBytes, '\0')) << c.length;
    }
    // A failed call leaves nothing behind for the next one.
    EXPECT_EQ(KDTAES::decryptDataToData(ciphertext).left(32), plain);
}

struct StringCase {
    const char *name;
    QString text;
    bool utf;
    // The string is encrypted with a closing zero byte, so an empty string still gives one byte
    // under the cipher.
    QByteArray plain; // what goes under the cipher
};

TEST_F(KDTAESTest, StringCipherRoundTrips) {
    const StringCase cases[] = {
        {"empty, UTF-8", QString(), true, QByteArray(1, '\0')},
        {"empty, legacy", QString(), false, QByteArray(1, '\0')},
        {"ASCII, UTF-8", QStringLiteral("Hello"), true, QByteArray("Hello\0", 6)},
        {"ASCII, legacy", QStringLiteral("Hello"), false, QByteArray("Hello\0", 6)},
        {"Western, UTF-8", QStringLiteral("Gr\u00fc\u00dfe \u00a6"), true,
         QByteArray("Gr\xc3\xbc\xc3\x9f"
                    "e \xc2\xa6\0",
                    11)},
        {"Western, legacy", QStringLiteral("Gr\u00fc\u00dfe"), false,
         QByteArray("Gr\xfc\xdf"
                    "e\0",
                    6)},
        {"a whole block of text", QStringLiteral("0123456789abcdef"), true,
         QByteArray("0123456789abcdef\0", 17)},
    };
    for (const auto &c : cases) {
        const QByteArray ciphertext = KDTAES::encryptString(c.text, c.utf);
        // plainOf reads a whole frame, so the bare ciphertext is first given Base64 and the end
        // mark.
        EXPECT_EQ(plainOf(ciphertext.toBase64() + kEndMark), c.plain) << c.name;
        const QString back = KDTAES::decryptString(ciphertext, c.utf);
        // decryptString signals failure with a null string, so not-null is checked apart from the
        // equality, which an empty result could pass.
        EXPECT_FALSE(back.isNull()) << c.name;
        EXPECT_EQ(back, c.text) << c.name;
    }
}

TEST_F(KDTAESTest, StringCipherCyrillicInLegacyForm) {
    const QString name = QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442");
    // The legacy form here has to choose a code page that can hold Cyrillic, unlike the Western
    // cases above.
    const QByteArray ciphertext = KDTAES::encryptString(name, false);
    // Windows-1251, the first code page that holds the name.
    EXPECT_EQ(plainOf(ciphertext.toBase64() + kEndMark), QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2\0", 7));
    EXPECT_EQ(KDTAES::decryptString(ciphertext, false), name);
}

TEST_F(KDTAESTest, DecryptStringCutsAtFirstZeroAndRejectsBadUtf8) {
    // The text ends at the first zero byte, so the "cd" after it is dropped.
    EXPECT_EQ(KDTAES::decryptString(KDTAES::encryptDataToData(QByteArray("ab\0cd", 5)), true),
              QStringLiteral("ab"));
    // Bytes that are not valid UTF-8 make the UTF-8 form fail with a null string; the legacy form
    // below accepts any byte.
    EXPECT_TRUE(KDTAES::decryptString(KDTAES::encryptDataToData(QByteArray("\xff\xfe\0", 3)), true).isNull());
    EXPECT_FALSE(
        KDTAES::decryptString(KDTAES::encryptDataToData(QByteArray("\xff\xfe\0", 3)), false).isNull());
    // Nothing to decrypt is an empty text, not a failure.
    EXPECT_EQ(KDTAES::decryptString(QByteArray(), true), QString());
    EXPECT_FALSE(KDTAES::decryptString(QByteArray(), true).isNull());
}

TEST_F(KDTAESTest, SplittingOfDecryptedElements) {
    const struct {
        const char *name;
        QByteArray plain;
        std::optional<PacketArray> elements;
    } cases[] = {
        {"separator before the NUL", joined({"a", "b", kNul}), PacketArray{"a", "b"}},
        {"empty pieces", joined({"a", "", "b", kNul}), PacketArray{"a", "", "b"}},
        {"lone separator", joined({"", kNul}), PacketArray{""}},
        {"last piece loses its final byte",
         QByteArray("a\xA6"
                    "bc\0",
                    5),
         PacketArray{"a", "b"}},
        {"single byte without separator", QByteArray("a\0", 2), PacketArray{""}},
        {"nothing before the NUL", kNul, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(KDTAES::decryptStringToArray(KDTAES::encryptDataToData(c.plain)), c.elements) << c.name;
    }
}

// A received element reads as the text codec reads it, in every code page: plain ASCII takes a
// shorter way, and a byte outside 0x02-0x7F anywhere must send the field down the codec's.
TEST_F(KDTAESTest, ReceivedElementsReadAsTheCodecReadsThem) {
    // Pure ASCII pieces, control bytes at each end of the range, and upper-half bytes at the
    // start, middle and end of a piece, one of them past 16 bytes.
    const QByteArray pieces[] = {"A1234567",
                                 "host-17",
                                 "5.0.0",
                                 "~\x7f",
                                 "\x02",
                                 "ab\x01",
                                 "a\x1f",
                                 "x\x1f\x1f",
                                 "B\xfcro",
                                 "\xc4\xe5\xe4",
                                 "\xd0\x98",
                                 "plain\x80"
                                 "end",
                                 "\xa0"
                                 "9",
                                 "0123456789abcdef\xff"};
    for (const int encoding : legacyEncodingCandidates()) {
        for (const QByteArray &piece : pieces) {
            // The legacy form is compared with decodeLegacyText, and the text-field form below
            // with decodeTextField, for the same bytes and code page.
            EXPECT_EQ(KDTAES::receivedText(piece, false, encoding), decodeLegacyText(piece, encoding))
                << piece.toHex().constData() << " in " << encoding;
            EXPECT_EQ(KDTAES::receivedText(piece, true, encoding), decodeTextField(piece, encoding))
                << piece.toHex().constData() << " in " << encoding;
        }
    }
}

TEST_F(KDTAESTest, EncryptArrayJoinsWithSeparatorsAndEndMark) {
    const QByteArray frame = KDTAES::encryptArrayForPacket(
        {"3", "1234567", "W\u00e9", QByteArray("\x01\x02", 2), KDTAES::oneByteData(0)});
    // Each element before the NUL is followed by the separator, and é becomes one legacy byte:
    // 1+1+7+1+2+1+2+1+1 gives 17 bytes.
    EXPECT_EQ(plainOf(frame), QByteArray("3\xA6"
                                         "1234567\xA6W\xe9\xA6\x01\x02\xA6\0",
                                         17));
}

// Frames of every size round the buffer the writer keeps on the stack, written one after
// another: each is a zero-IV message of its own, whichever buffer it was encrypted in.
TEST_F(KDTAESTest, EncryptArrayFramesEverySizeOnItsOwn) {
    // Sizes around the writer's stack buffer and far past it, ending on a small one to show that a
    // short frame after a long one is still ciphered from the zero IV.
    for (const int length : {1, 15, 16, 990, 1000, 1006, 1007, 1008, 1024, 1100, 70000, 5}) {
        QByteArray field(length, Qt::Uninitialized);
        for (int i = 0; i < length; ++i) field[i] = char('a' + i % 26);
        const QByteArray frame =
            KDTAES::encryptArrayForPacket({"3", "1234567", field, KDTAES::oneByteData(0)});
        EXPECT_EQ(plainOf(frame), joined({"3", "1234567", field, kNul})) << length;
        // Decoding and encoding again must give back the same text, which holds only for Base64
        // with its padding and no line breaks.
        EXPECT_EQ(QByteArray::fromBase64(frame.chopped(2)).toBase64(), frame.chopped(2)) << length;
    }
}

} // namespace
