// Frames checked against the openssl command-line tool, so the cipher, padding and Base64 of
// the wire are proven by an implementation that is not ours.

#include "FrameTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

using namespace frametest;

namespace {

// The packet key written out by hand, not taken from KDTAES.
const QString kKeyHex = QStringLiteral("516d37237654326b215a7039244c72345e577836264e63382a486233404a6435");
// The reader and writer are expected to use this all-zero IV too, so every message is a CBC chain
// of its own that starts from zero, and openssl must be given the same value to produce the same
// bytes.
const QString kZeroIv = QStringLiteral("00000000000000000000000000000000");

// Every test of this fixture runs the openssl tool, so SetUp looks for it on the executable search
// path and skips the test when it is absent rather than failing it.
class GoldenFrameTest : public WireTest {
protected:
    void SetUp() override {
        WireTest::SetUp();
        m_openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        // GTEST_SKIP inside SetUp marks the test skipped, and its body does not run, so the bodies
        // may assume m_openssl is set.
        if (m_openssl.isEmpty()) GTEST_SKIP() << "openssl tool not installed (scripts/setup installs it)";
    }

    // Runs `openssl enc` over the input; the extra arguments pick direction and Base64.
    QByteArray opensslEnc(const QStringList &extra, const QByteArray &input) {
        QProcess process;
        // The key and IV are passed as hex with -K and -iv, so openssl uses them directly and
        // derives nothing from a password; the cipher and mode must match KDTAES for the
        // comparisons to hold.
        process.start(m_openssl, QStringList{"enc", "-aes-256-cbc", "-K", kKeyHex, "-iv", kZeroIv} + extra);
        if (!process.waitForStarted()) {
            ADD_FAILURE() << "openssl did not start";
            return {};
        }
        process.write(input);
        // Closing stdin is what lets openssl see the end of input and write its final padded
        // block; without it waitForFinished would run to the timeout.
        process.closeWriteChannel();
        // A crash, a non-zero exit or two minutes without finishing becomes a recorded failure and
        // an empty result, so the caller's comparison fails instead of the test hanging or
        // aborting.
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            ADD_FAILURE() << "openssl failed: " << process.readAllStandardError().constData();
            return {};
        }
        return process.readAllStandardOutput();
    }

    QByteArray opensslFrame(const QByteArray &plain) {
        // -A keeps the Base64 on one line, trimmed drops the newline openssl adds, and the end
        // mark then closes the frame as the reader expects it.
        return opensslEnc({"-base64", "-A"}, plain).trimmed() + kEndMark;
    }

    QByteArray opensslPlaintext(const QByteArray &frame) {
        if (!frame.endsWith(kEndMark)) return "<no end mark>";
        // The two end-mark bytes are cut before decoding; a missing mark returns a text that none
        // of the expected plaintexts in these tests equal, so the comparison fails visibly.
        return opensslEnc({"-d", "-base64", "-A"}, frame.chopped(2));
    }

    QString m_openssl;
};

// The count is the number of fields plus one: eight fields give "9". The NUL element closes the
// plaintext.
const QByteArray kTriPlain =
    joined({"9", "4821937", "TRI", "*", "pc-golden", "A100200300", "*", "A400500600", "*", "*", kNul});
// What the reader hands back: the count, the id and the closing NUL are gone, and only the eight
// fields remain.
const PacketArray kTriFields{"TRI", "*", "pc-golden", "A100200300", "*", "A400500600", "*", "*"};

TEST_F(GoldenFrameTest, ReaderTakesFramesMadeByOpenssl) {
    // Under TSI this block, with its control byte and upper-half byte, must come back as the raw
    // bytes, not decoded as text.
    const QByteArray block("21|pc|\x02|\xd0\x01|");
    const struct {
        const char *name;
        QByteArray plain;
        QByteArray before, after;
        PacketArray fields;
    } cases[] = {
        {"information request", kTriPlain, "", "", kTriFields},
        {"start mark and CR LF",
         joined({"9", "4821938", "TRI", "*", "pc-golden", "A100200300", "*", "A400500600", "*", "*", kNul}),
         "  ", "\r\n", kTriFields},
        {"TSI block stays raw",
         joined({"9", "4821939", "TSI", "*", "pc-golden", "A100200300", "*", "A400500600", block, "*", kNul}),
         "",
         "",
         {"TSI", "*", "pc-golden", "A100200300", "*", "A400500600", block, "*"}},
        {"message text field",
         joined({"9", "4821940", "TSM", "*", "pc-golden", "A100200300", "*", "A400500600", "Hi \xc2\x01\x1f",
                 "*", kNul}),
         "",
         "",
         {"TSM", "*", "pc-golden", "A100200300", "*", "A400500600", QStringLiteral("Hi \u00a6"), "*"}},
    };
    // Each case carries a different id, since the reader drops a frame whose id it has already
    // accepted.
    for (const auto &c : cases) {
        const QByteArray frame = c.before + opensslFrame(c.plain) + c.after;
        const auto fields = KDTPacket::ArrayFromBase64AESdata(frame);
        ASSERT_TRUE(fields.has_value()) << c.name;
        EXPECT_EQ(*fields, c.fields) << c.name;
    }
}

TEST_F(GoldenFrameTest, FixedFixtureMadeByOpensslIsRead) {
    QFile file(QStringLiteral(MURNAVELL_TEST_DATA "/wire/tri-request.frame"));
    // The fixture file is made once by the named script, so a missing file points there instead of
    // failing further down.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "run tests/data/wire/make-golden.sh";
    const QByteArray frame = file.readAll();
    const auto fields = KDTPacket::ArrayFromBase64AESdata(frame);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(*fields, kTriFields);
    // Its id is now known, so the same bytes again are a repeat.
    EXPECT_FALSE(KDTPacket::ArrayFromBase64AESdata(frame).has_value());
    // And it is exactly the plaintext openssl encrypted.
    EXPECT_EQ(opensslPlaintext(frame), kTriPlain);
}

TEST_F(GoldenFrameTest, OpensslDecryptsFramesOfOurWriter) {
    const struct {
        const char *name;
        PacketArray array;
        QByteArray count;
        QByteArray afterId;
    } cases[] = {
        {"information request", kTriFields, "9",
         joined({"TRI", "*", "pc-golden", "A100200300", "*", "A400500600", "*", "*", kNul})},
        {"legacy code page and a text field",
         {"TSM", "*", "B\u00fcro", "A100200300", "*", "A400500600", encodeTextField(QStringLiteral("\u00a6")),
          "*", "x"},
         "10",
         joined({"TSM", "*", "B\xfcro", "A100200300", "*", "A400500600", "\xc2\x01\x1f", "*", "x", kNul})},
    };
    for (const auto &c : cases) {
        // openssl decrypts what our writer made; the id is random, so only its shape is checked
        // and all the bytes around it are compared exactly.
        const QByteArray plain = opensslPlaintext(KDTPacket::PlainPackeFromArray(c.array));
        const QByteArray head = c.count + kSep;
        ASSERT_TRUE(plain.startsWith(head)) << c.name;
        const QByteArray id = plain.mid(head.size(), 7);
        bool ok = false;
        const int value = id.toInt(&ok);
        // Writer ids are seven digits from 1000000 up to 9999998.
        EXPECT_TRUE(ok && id.size() == 7 && value >= 1000000 && value <= 9999998)
            << c.name << ": " << id.constData();
        // The second case has nine fields and so the count "10", and its "Büro" must reach the
        // wire as the single legacy byte shown in afterId.
        EXPECT_EQ(plain.mid(head.size() + 7), kSep + c.afterId) << c.name;
    }
}

// Messages one after another, as a copy ciphers them, each also read back with a ragged tail
// (which is left out) in between: every one stands alone under the zero IV.
TEST_F(GoldenFrameTest, BlockCipherMatchesOpenssl) {
    // Lengths on both sides of the 16-byte block, including empty input, where openssl still
    // writes one whole block of padding.
    for (const int length : {0, 1, 15, 16, 17, 64}) {
        QByteArray plain(length, Qt::Uninitialized);
        for (int i = 0; i < length; ++i) plain[i] = char(0xA6 ^ (i * 13));
        const QByteArray theirs = opensslEnc({}, plain);
        // Equality with openssl's raw output (no Base64 here) covers the cipher, the key, the IV
        // and the default padding together.
        EXPECT_EQ(KDTAES::encryptDataToData(plain), theirs) << length;
        // Decryption returns the padded plaintext and more, so only the first length bytes are
        // compared; the four extra bytes make a ragged tail that is left out.
        EXPECT_EQ(KDTAES::decryptDataToData(theirs + "ragg").left(length), plain) << length;
        // Run after the ragged call, this shows that no state carries from one call to the next.
        EXPECT_EQ(KDTAES::decryptDataToData(theirs).left(length), plain) << length;
    }
}

} // namespace
