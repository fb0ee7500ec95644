/*
 * These tests check the KDTPacket writer, its two frame readers, the FrameTemplate that prejoins a
 * shared array, and the window of recent ids. PlainPackeFromArray lays out the count, a
 * seven-digit id, the fields and a NUL element, encrypts them and writes Base64 with the end mark.
 * ArrayFromBase64AESdata and TextsFromBase64AESdata reverse this, check the count against the
 * fields, and refuse an id already among the last sixty they accepted, a window they share with
 * CanContinueWithId. That window persists between calls, so tests fix the ids with setIdSource or
 * countIdsFrom and clear it with resetRecentIds, and the order of reads in a test matters.
 */
#include "FrameTestSupport.h"

#include "core/wire/IntegerValue.h"

#include <functional>
#include <limits>
#include <vector>

using namespace frametest;

namespace {

class KDTPacketTest : public WireTest {};

// --- writer ---

struct WriterRejectCase {
    const char *name;
    PacketArray array;
};

// The writer returns an empty array for fewer than eight fields or for any empty element, whether
// text or bytes.
TEST_F(KDTPacketTest, WriterGivesNothingForShortArraysOrEmptyElements) {
    const WriterRejectCase cases[] = {
        {"no elements", {}},
        {"seven fields", {"TRI", "*", "pc-1", "A123", "*", "A456", "*"}},
        {"empty string field", {"TRI", "*", "pc-1", "", "*", "A456", "*", "*"}},
        {"empty type word", {"", "*", "pc-1", "A123", "*", "A456", "*", "*"}},
        {"empty data field", {"TSM", "*", "pc-1", "A123", "*", "A456", QByteArray(), "*"}},
    };
    for (const auto &c : cases) EXPECT_TRUE(KDTPacket::PlainPackeFromArray(c.array).isEmpty()) << c.name;
}

struct LayoutCase {
    const char *name;
    PacketArray array;
    QByteArray plain;
};

TEST_F(KDTPacketTest, WriterLaysOutCountIdFieldsAndNul) {
    // A fixed id makes the plaintext fully predictable, so the whole of it can be compared.
    KDTPacket::setIdSource([] { return 4821937u; });
    const LayoutCase cases[] = {
        {"information request", infoRequest(),
         joined({"9", "4821937", "TRI", "*", "pc-1", "A123", "*", "A456", "*", "*", kNul})},
        {"nine fields",
         {"TSM", "*", "pc-1", "A123", "*", "A456", "x", "*", "7"},
         joined({"10", "4821937", "TSM", "*", "pc-1", "A123", "*", "A456", "x", "*", "7", kNul})},
        {"legacy code page and raw data",
         {"TSM", "*", "B\u00fcro", "A123", "*", "A456", QByteArray("\x01\xff\x1f", 3), "*"},
         joined({"9", "4821937", "TSM", "*", "B\xfcro", "A123", "*", "A456", QByteArray("\x01\xff\x1f", 3),
                 "*", kNul})},
    };
    for (const auto &c : cases) {
        const QByteArray frame = KDTPacket::PlainPackeFromArray(c.array);
        ASSERT_TRUE(frame.endsWith(kEndMark)) << c.name;
        const QByteArray base64 = frame.chopped(2);
        // Round-tripping through Qt checks that the text is canonical Base64 with its padding.
        EXPECT_EQ(QByteArray::fromBase64(base64).toBase64(), base64)
            << c.name << ": Base64 with padding and no line breaks";
        EXPECT_EQ(plainOf(frame), c.plain) << c.name;
    }
}

// The numbers of a frame (count, id, session) are written as QString::number writes them.
// Answers write the addressee's fields over a shared array: the frame is the one of the array
// holding those bytes, and a replacement that would make a field empty or names none is refused.
TEST_F(KDTPacketTest, WriterTakesReplacedElementsAsTheirBytes) {
    KDTPacket::setIdSource([] { return 4821937u; });
    // The shared array has nine elements, indexes 0 to 8; replacements name an index and the bytes
    // to write there.
    const PacketArray shared{"AL", "0", "pc-1", "A123", "*", "*", "1", "B\u00fcro", "*"};
    const QByteArray ip("10.0.0.7");
    const QByteArray name("\xd0\x98\x01");
    struct Case {
        const char *name;
        std::vector<PacketFieldBytes> replaced;
        PacketArray written; // empty: nothing is written
    };
    // Replacements must name existing indexes in increasing order with non-empty bytes. An empty
    // one, index 9 in a nine-element array, or 5 before 4 each make the writer return nothing.
    const std::vector<Case> cases = {
        {"none", {}, shared},
        {"first and last", {{0, "TP"}, {8, ip}}, {"TP", "0", "pc-1", "A123", "*", "*", "1", "B\u00fcro", ip}},
        {"ip and a data name", {{4, ip}, {7, name}}, {"AL", "0", "pc-1", "A123", ip, "*", "1", name, "*"}},
        {"an empty replacement", {{4, ip}, {5, QByteArrayView("")}}, {}},
        {"past the last element", {{9, ip}}, {}},
        {"out of order", {{5, ip}, {4, ip}}, {}},
    };
    for (const auto &c : cases) {
        const QByteArray frame = KDTPacket::PlainPackeFromArray(shared, c.replaced);
        if (c.written.isEmpty()) {
            EXPECT_TRUE(frame.isEmpty()) << c.name;
        } else {
            // Plaintexts are compared because the id is fixed, so both writes carry the same id.
            EXPECT_EQ(plainOf(frame), plainOf(KDTPacket::PlainPackeFromArray(c.written))) << c.name;
        }
    }
}

// A template joins the elements between the open ones once; each frame is byte for byte the
// one the array writer makes with those elements replaced (the cipher is deterministic under a
// fixed id), and it refuses what the writer refuses.
TEST_F(KDTPacketTest, FrameTemplateWritesWhatTheArrayWriterWrites) {
    KDTPacket::setIdSource([] { return 4821937u; });
    PacketArray shared;
    for (const char *field :
         {"AL", "0", "pc-1", "A123", "*", "*", "1", "Name", "1234", "0", "5", "0", "1", "*", "5.0"})
        shared << PacketField(QByteArray(field));
    const QByteArray ip("10.0.0.7");
    const QByteArray id("A00000042");
    const QByteArray name("\xd0\x98\xa6\x01");
    struct Case {
        const char *name;
        std::vector<qsizetype> open;
        std::vector<QByteArrayView> values;
        std::vector<PacketFieldBytes> replaced; // the same frame from the array writer
    };
    // Values follow the order of the open indexes; an empty value leaves that element as the array
    // has it, so the matching writer call replaces only index 4.
    const std::vector<Case> cases = {
        {"the addressee's three", {4, 5, 7}, {ip, id, name}, {{4, ip}, {5, id}, {7, name}}},
        {"empty values keep the array's own", {4, 5, 7}, {ip, {}, {}}, {{4, ip}}},
        {"first and last", {0, 14}, {"TP", ip}, {{0, "TP"}, {14, ip}}},
        {"neighbours", {4, 5, 6}, {ip, id, name}, {{4, ip}, {5, id}, {6, name}}},
        {"none open", {}, {}, {}},
    };
    for (const auto &c : cases) {
        FrameTemplate joined;
        // set must succeed for every case, including none open, in which case the frame is the
        // whole array joined.
        ASSERT_TRUE(joined.set(shared, c.open)) << c.name;
        const QByteArray frame = joined.frame(c.values);
        ASSERT_FALSE(frame.isEmpty()) << c.name;
        EXPECT_EQ(frame, KDTPacket::PlainPackeFromArray(shared, c.replaced)) << c.name;
    }

    // Each refused array differs from the shared one in one way: a text element, an empty element
    // that is not open, only seven elements, an open index past the end, or indexes out of order.
    PacketArray withText = shared;
    withText[2] = PacketField(QStringLiteral("pc-1"));
    PacketArray withEmpty = shared;
    withEmpty[9] = PacketField(QByteArray());
    const PacketArray seven = shared.mid(0, 7);
    const std::vector<qsizetype> addressee{4, 5, 7};
    struct Refused {
        const char *name;
        PacketArray array;
        std::vector<qsizetype> open;
    } refused[] = {
        {"a text element", withText, addressee}, {"an empty element that is not open", withEmpty, addressee},
        {"seven elements", seven, {4, 5}},       {"past the last element", shared, {4, 15}},
        {"out of order", shared, {5, 4}},
    };
    for (const auto &r : refused) {
        FrameTemplate joined;
        EXPECT_FALSE(joined.set(r.array, r.open)) << r.name;
        // After a refused set, frame gives nothing whatever values it is passed.
        EXPECT_TRUE(joined.frame(std::vector<QByteArrayView>(r.open.size(), ip)).isEmpty()) << r.name;
    }

    // An empty open element with no value is refused as the writer refuses it; so is a wrong
    // count of values.
    FrameTemplate joined;
    // An empty element is allowed in set when it is open, since a value may still fill it.
    ASSERT_TRUE(joined.set(withEmpty, std::vector<qsizetype>{9}));
    // With no value the element stays empty, and the frame is refused just as the writer refuses
    // withEmpty itself on the next line.
    EXPECT_TRUE(joined.frame(std::vector<QByteArrayView>{QByteArrayView()}).isEmpty());
    EXPECT_TRUE(KDTPacket::PlainPackeFromArray(withEmpty).isEmpty());
    EXPECT_EQ(joined.frame(std::vector<QByteArrayView>{ip}),
              KDTPacket::PlainPackeFromArray(withEmpty, std::vector<PacketFieldBytes>{{9, ip}}));
    // Two values for one open index is a wrong count and gives nothing.
    EXPECT_TRUE(joined.frame(std::vector<QByteArrayView>{ip, ip}).isEmpty());
}

TEST(DecimalTextTest, WritesWhatQStringNumberWrites) {
    // The extremes of qint64 are included, where negating the minimum would overflow.
    for (const qint64 v : {qint64(0), qint64(7), qint64(-1), qint64(1000000), qint64(9999999), qint64(-4096),
                           std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()})
        EXPECT_EQ(decimalText(v), QString::number(v)) << v;
}

TEST_F(KDTPacketTest, RandomIdsAreSevenDigitsInRange) {
    for (int i = 0; i < 200; ++i) {
        const QByteArray plain = plainOf(KDTPacket::PlainPackeFromArray(infoRequest()));
        // An information request splits into 11 pieces at the separator: count, id, eight fields
        // and the closing NUL.
        const QList<QByteArray> elements = plain.split('\xA6');
        ASSERT_EQ(elements.size(), 11);
        const QByteArray &id = elements.at(1);
        ASSERT_EQ(id.size(), 7) << id.constData();
        bool ok = false;
        const int value = id.toInt(&ok);
        ASSERT_TRUE(ok) << id.constData();
        EXPECT_GE(value, 1000000);
        // The same range the golden test checks on our writer's frames: 1000000 to 9999998.
        EXPECT_LE(value, 9999998);
    }
}

// --- reader ---

TEST_F(KDTPacketTest, ReaderAcceptsFrameWithMarksAndLineEnds) {
    // Successive ids keep every frame in the loop from being dropped as a repeat of the one
    // before.
    countIdsFrom(2000001);
    struct Case {
        const char *name;
        std::function<QByteArray(const QByteArray &)> wrap;
    };
    const Case cases[] = {
        {"bare frame (UDP)", [](const QByteArray &f) { return f; }},
        {"CR LF after (TCP)", [](const QByteArray &f) { return f + "\r\n"; }},
        {"start mark in front", [](const QByteArray &f) { return "  " + f; }},
        {"start mark and CR LF", [](const QByteArray &f) { return "  " + f + "\r\n"; }},
        {"start mark as the last two bytes", [](const QByteArray &f) { return f + "  "; }},
        {"line break between Base64 quads",
         [](const QByteArray &f) { return f.left(8) + "\r\n" + f.mid(8); }},
        {"blank inside a Base64 quad", [](const QByteArray &f) { return f.left(9) + " " + f.mid(9); }},
        {"start mark: only the text up to the next end mark counts",
         [](const QByteArray &f) { return "  " + f + "x" + kEndMark; }},
    };
    for (const auto &c : cases) {
        const QByteArray frame = KDTPacket::PlainPackeFromArray(infoRequest());
        const auto fields = KDTPacket::ArrayFromBase64AESdata(c.wrap(frame));
        ASSERT_TRUE(fields.has_value()) << c.name;
        EXPECT_EQ(*fields, infoRequest()) << c.name;
    }
}

TEST_F(KDTPacketTest, ReaderRejectsMalformedFrames) {
    countIdsFrom(3000001);
    const QByteArray good = KDTPacket::PlainPackeFromArray(infoRequest());
    const QByteArray fields8 = joined({"TRI", "*", "pc-1", "A123", "*", "A456", "*", "*"});
    struct Case {
        const char *name;
        QByteArray bytes;
    };
    // Each case fails a different check: the end mark, Base64 length or padding, whole cipher
    // blocks, the count against the fields, or an empty plaintext.
    const Case cases[] = {
        {"empty input", QByteArray()},
        {"no end mark", good.chopped(2)},
        {"one end byte only", good.chopped(1)},
        {"end mark alone", kEndMark},
        {"Base64 one character short", good.left(good.size() - 4) + good.right(3)},
        {"padding in the middle", good.left(4) + "=" + good.mid(4)},
        {"ragged ciphertext", QByteArray(20, 'x').toBase64() + kEndMark},
        {"count one too small", frameOf(joined({"8", "3100001", fields8, kNul}))},
        {"count one too large", frameOf(joined({"10", "3100002", fields8, kNul}))},
        {"count not a number", frameOf(joined({"x", "3100003", fields8, kNul}))},
        {"only the count element", frameOf(joined({"0", kNul}))},
        {"empty plaintext", frameOf(kNul)},
        {"0xA6 inside a legacy field splits it",
         KDTPacket::PlainPackeFromArray({"TRI", "*", "pc\u00a6x", "A123", "*", "A456", "*", "*"})},
        {"0x00 inside a data field cuts it",
         KDTPacket::PlainPackeFromArray(
             {"TSM", "*", "pc-1", "A123", "*", "A456", QByteArray("a\0b", 3), "*"})},
    };
    for (const auto &c : cases)
        EXPECT_FALSE(KDTPacket::ArrayFromBase64AESdata(c.bytes).has_value()) << c.name;
    // None of them used up the id of the good frame.
    EXPECT_TRUE(KDTPacket::ArrayFromBase64AESdata(good).has_value());
}

TEST_F(KDTPacketTest, SixFieldsAreRejectedButTheirIdIsRecorded) {
    // Here the count fits the fields (7 for six), but fewer than eight fields are refused, and the
    // id has still entered the window.
    const QByteArray frame = frameOf(joined({"7", "5550001", "TRI", "*", "pc-1", "A123", "*", "A456", kNul}));
    EXPECT_FALSE(KDTPacket::ArrayFromBase64AESdata(frame).has_value());
    EXPECT_FALSE(KDTPacket::CanContinueWithId(QStringLiteral("5550001")));
}

TEST_F(KDTPacketTest, RepeatedIdIsDroppedUntilSixtyOthersWereAccepted) {
    // A fixed id makes both sends of this frame carry the same id, so the second is a repeat.
    KDTPacket::setIdSource([] { return 7000000u; });
    const QByteArray repeated = KDTPacket::PlainPackeFromArray(infoRequest());
    ASSERT_TRUE(KDTPacket::ArrayFromBase64AESdata(repeated).has_value());
    // The same frame arriving over the other port (with CR LF) is still a repeat.
    EXPECT_FALSE(KDTPacket::ArrayFromBase64AESdata(repeated + "\r\n").has_value());

    countIdsFrom(7000001);
    // After 59 others the repeated id is still in the window of sixty. The 60th other pushes it
    // out, and the same frame is then accepted.
    for (int i = 0; i < 59; ++i)
        ASSERT_TRUE(
            KDTPacket::ArrayFromBase64AESdata(KDTPacket::PlainPackeFromArray(infoRequest())).has_value());
    EXPECT_FALSE(KDTPacket::ArrayFromBase64AESdata(repeated).has_value()) << "59 others: still known";
    ASSERT_TRUE(KDTPacket::ArrayFromBase64AESdata(KDTPacket::PlainPackeFromArray(infoRequest())).has_value());
    EXPECT_TRUE(KDTPacket::ArrayFromBase64AESdata(repeated).has_value()) << "60 others: forgotten";
}

TEST_F(KDTPacketTest, IdWindowHoldsSixty) {
    // Ids 0 to 59 fill the sixty places, and each is then refused as known.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(KDTPacket::CanContinueWithId(QString::number(i)));
    for (int i = 0; i < 60; ++i) EXPECT_FALSE(KDTPacket::CanContinueWithId(QString::number(i))) << i;
    // "60" pushes out the oldest, "0"; taking "0" back then pushes out "1", so "2" is still known.
    EXPECT_TRUE(KDTPacket::CanContinueWithId(QStringLiteral("60")));
    EXPECT_TRUE(KDTPacket::CanContinueWithId(QStringLiteral("0"))) << "oldest went first";
    EXPECT_FALSE(KDTPacket::CanContinueWithId(QStringLiteral("2")));
    // An id no copy makes is refused, and does not take one of the sixty places.
    const QString longest(32, QLatin1Char('4'));
    // Ids longer than 32 characters are refused without being recorded, as is one of 1 << 20
    // characters.
    EXPECT_FALSE(KDTPacket::CanContinueWithId(QString(1 << 20, QLatin1Char('4'))));
    EXPECT_FALSE(KDTPacket::CanContinueWithId(longest + QLatin1Char('4')));
    // The 32-character id is accepted and pushes out "2", the oldest left; "3" is still there,
    // which shows the two refused ids took no place.
    EXPECT_TRUE(KDTPacket::CanContinueWithId(longest));
    EXPECT_FALSE(KDTPacket::CanContinueWithId(QStringLiteral("3"))) << "still among the sixty";
}

// --- field decoding and round trips ---

TEST_F(KDTPacketTest, RoundTripsDecodeEachFieldByItsRole) {
    countIdsFrom(4000001);
    // Raw bytes, including a control byte and 0xFF, that only a TSI payload keeps as data.
    const QByteArray block("21|pc|\x02|\xff");
    struct Case {
        const char *name;
        PacketArray sent;
        PacketArray received;
    };
    const Case cases[] = {
        {"information request", infoRequest(), infoRequest()},
        {"short fields, Base64 with one padding character",
         {"a", "b", "c", "d", "e", "f", "g", "h"},
         {"a", "b", "c", "d", "e", "f", "g", "h"}},
        {"TSI keeps field 6 as raw data",
         {"TSI", "*", "pc-1", "A123", "*", "A456", block, "*"},
         {"TSI", "*", "pc-1", "A123", "*", "A456", block, "*"}},
        {"message text field in the text-field form",
         {"TSM", "*", "pc-1", "A123", "*", "A456", encodeTextField(QStringLiteral("Hi \u00a6 \u0426!")), "*"},
         {"TSM", "*", "pc-1", "A123", "*", "A456", QStringLiteral("Hi \u00a6 \u0426!"), "*"}},
        {"message field sent in the legacy form",
         {"TSM", "*", "pc-1", "A123", "*", "A456", "Gr\u00fc\u00dfe", "*"},
         {"TSM", "*", "pc-1", "A123", "*", "A456", "Gr\u00fc\u00dfe", "*"}},
        {"legacy names and more than eight fields",
         {"UI", "*", "B\u00fcro", "A123", "*", "*", "*", "*", "Ren\u00e9", "*"},
         {"UI", "*", "B\u00fcro", "A123", "*", "*", "*", "*", "Ren\u00e9", "*"}},
        {"UTF-8 data fields come back as text",
         {"UI", "*", QByteArray("\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd"), "A123", "*", "*", "*", "*"},
         {"UI", "*", QStringLiteral("\u0418\u0432\u0430\u043d"), "A123", "*", "*", "*", "*"}},
    };
    for (const auto &c : cases) {
        const auto fields = KDTPacket::ArrayFromBase64AESdata(KDTPacket::PlainPackeFromArray(c.sent));
        ASSERT_TRUE(fields.has_value()) << c.name;
        EXPECT_EQ(*fields, c.received) << c.name;
    }
}

// The presence intake reads texts without the packet array: every frame, accepted or not, in
// every code page, must come out as the array reader's fields read as text.
TEST_F(KDTPacketTest, TextsReaderReadsEveryFrameAsTheArrayReader) {
    const QByteArray rest = joined({"A123", "*", "A456"});
    struct Case {
        const char *name;
        QByteArray plain;
    };
    const Case cases[] = {
        {"ASCII only", joined({"9", "11", "TRI", "*", "pc-1", rest, "*", "*", kNul})},
        {"upper-half bytes in names",
         joined({"9", "12", "UI", "\xc4\xe5", "B\xfcro", rest, "x\x9a\xa0y", "\xff", kNul})},
        {"UTF-8 in a legacy field", joined({"9", "13", "UI", "*", "\xd0\x98\xd0\xb2", rest, "1", "*", kNul})},
        {"bytes 0x01 and 0x1F in a legacy field", joined({"9", "14", "UI",
                                                          "a\x01"
                                                          "b\x1f",
                                                          "pc", rest, "1", "*", kNul})},
        {"payload in the text-field form",
         joined({"9", "15", "TSM", "*", "pc", rest, "Hi \xd0\x01 \xc2\x01!\x1f", "*", kNul})},
        {"payload with a lone separator escape",
         joined({"9", "32", "TSM", "*", "pc", rest, "a\x01!\x1f", "*", kNul})},
        {"ASCII payload with its end byte", joined({"9", "16", "TSM", "*", "pc", rest, "ok\x1f", "*", kNul})},
        {"payload of the end byte alone", joined({"9", "17", "TSM", "*", "pc", rest, "\x1f", "*", kNul})},
        {"payload in the legacy form", joined({"9", "18", "TSM", "*", "pc", rest,
                                               "Gr\xfc\xdf"
                                               "e",
                                               "*", kNul})},
        {"TSI payload is data", joined({"9", "19", "TSI", "*", "pc", rest, "21|pc|\x02|\xff", "*", kNul})},
        {"TSI payload of valid UTF-8", joined({"9", "20", "TSI", "*", "pc", rest, "\xd0\x98", "*", kNul})},
        {"empty fields", joined({"9", "21", "UI", "", "", rest, "", "", kNul})},
        {"last piece without a separator", joined({"9", "22", "TRI", "*", "pc", rest, "*", "*x"}) + kNul},
        {"more than eight fields", joined({"11", "23", "UI", "*", "pc", rest, "1", "n", "7", "0", kNul})},
        {"count behind blanks and a sign", joined({" +9", "24", "TRI", "*", "pc", rest, "*", "*", kNul})},
        {"count behind a no-break space", joined({"\xa0"
                                                  "9",
                                                  "25", "TRI", "*", "pc", rest, "*", "*", kNul})},
        {"count with text behind", joined({"9x", "26", "TRI", "*", "pc", rest, "*", "*", kNul})},
        {"upper-half id", joined({"9",
                                  "\xe9"
                                  "27",
                                  "TRI", "*", "pc", rest, "*", "*", kNul})},
        {"count one too large", joined({"10", "28", "TRI", "*", "pc", rest, "*", "*", kNul})},
        {"six fields", joined({"7", "29", "TRI", "*", "pc", rest, kNul})},
        {"only the count", joined({"0", kNul})},
        {"empty plaintext", kNul},
        {"id of 33 characters", joined({"9", QByteArray(33, '3'), "TRI", "*", "pc", rest, "*", "*", kNul})},
    };
    // Both readers are compared as lists of texts, and a refused frame is nullopt on both sides.
    const auto texts = [](const std::optional<PacketArray> &array) -> std::optional<QStringList> {
        if (!array) return std::nullopt;
        QStringList out;
        for (const PacketField &field : *array) out << field.toString();
        return out;
    };
    int accepted = 0;
    for (const int encoding : legacyEncodingCandidates()) {
        for (const auto &c : cases) {
            const QByteArray frame = frameOf(c.plain);
            // The window is cleared before each reader, so neither refuses the frame only because
            // the other read it first.
            KDTPacket::resetRecentIds();
            const std::optional<QStringList> expected =
                texts(KDTPacket::ArrayFromBase64AESdata(frame, encoding));
            KDTPacket::resetRecentIds();
            EXPECT_EQ(KDTPacket::TextsFromBase64AESdata(frame, encoding), expected)
                << c.name << " in " << encoding;
            accepted += expected.has_value();
        }
    }
    // The total is the accepted cases summed over the code pages; any reject that either reader
    // let through would raise it.
    EXPECT_EQ(accepted, 5 * 18) << "the rejects are rejected by both";
    // Framing faults are refused before the cipher, as by the other reader.
    for (const QByteArray &bad : {QByteArray(), frameOf(joined({"9", "1", kNul})).chopped(1),
                                  QByteArray(20, 'x').toBase64() + kEndMark, "abc=d" + kEndMark})
        EXPECT_FALSE(KDTPacket::TextsFromBase64AESdata(bad, kEncodingWindows1252).has_value());
    // The id is recorded as the other reader records it.
    const QByteArray frame = frameOf(joined({"9", "31", "TRI", "*", "pc", rest, "*", "*", kNul}));
    ASSERT_TRUE(KDTPacket::TextsFromBase64AESdata(frame, kEncodingWindows1252).has_value());
    // Read again, the same frame is a repeat for this reader and, since the window is shared, for
    // the array reader as well.
    EXPECT_FALSE(KDTPacket::TextsFromBase64AESdata(frame, kEncodingWindows1252).has_value());
    EXPECT_FALSE(KDTPacket::ArrayFromBase64AESdata(frame, kEncodingWindows1252).has_value());
}

// The frame reader checks an id in place of its text: one window with CanContinueWithId for
// every form of id, plain or not, up to the longest accepted.
// Separators at every place of the 16-byte steps the texts reader scans in, frames shorter and
// longer than a few steps, with and without a separator as the last byte: both readers split
// alike.
TEST_F(KDTPacketTest, TextsReaderSplitsAsTheArrayReaderWhereverTheSeparatorsFall) {
    int compared = 0;
    // Shifting from 0 to 15 moves every separator through each position of the 16-byte step.
    for (int shift = 0; shift < 16; ++shift) {
        for (const int fieldCount : {7, 12, 21}) {
            for (const bool trailing : {true, false}) {
                // The count is the fields plus one, and the id 1000 + shift differs for every
                // shift.
                QList<QByteArray> elements{QByteArray::number(fieldCount + 1),
                                           QByteArray::number(1000 + shift)};
                for (int f = 0; f < fieldCount; ++f)
                    elements << QByteArray((f * 7 + shift) % 23 + 1, char('a' + f));
                // Without the trailing separator, the last field loses its final byte under the
                // reader's rule, and both readers must lose the same byte.
                const QByteArray frame = frameOf(elements.join(kSep) + (trailing ? kSep + kNul : kNul));
                KDTPacket::resetRecentIds();
                const std::optional<PacketArray> array =
                    KDTPacket::ArrayFromBase64AESdata(frame, kEncodingWindows1252);
                ASSERT_TRUE(array.has_value()) << shift << " " << fieldCount << " " << trailing;
                QStringList expected;
                for (const PacketField &field : *array) expected << field.toString();
                KDTPacket::resetRecentIds();
                EXPECT_EQ(KDTPacket::TextsFromBase64AESdata(frame, kEncodingWindows1252), expected)
                    << shift << " " << fieldCount << " " << trailing;
                ++compared;
            }
        }
    }
    // 16 shifts times 3 field counts times 2 endings make 96 frames compared.
    EXPECT_EQ(compared, 16 * 3 * 2);
}

TEST_F(KDTPacketTest, TextsReaderSharesTheIdWindowWithTheTextCheck) {
    // Ids of seven digits, one digit, the longest accepted length, upper-half bytes, a control
    // byte and a blank.
    const QByteArray ids[] = {"5550003", "7", QByteArray(32, '9'), "\xe9\xe8", QByteArray("id\x01", 3),
                              "A7 B"};
    for (const QByteArray &id : ids) {
        const QByteArray frame =
            frameOf(joined({"9", id, "TRI", "*", "pc", "A123", "*", "A456", "*", "*", kNul}));
        // The id as receivedText reads it is the form CanContinueWithId is given.
        const QString text = KDTAES::receivedText(id, false, kEncodingWindows1252);
        KDTPacket::resetRecentIds();
        ASSERT_TRUE(KDTPacket::TextsFromBase64AESdata(frame, kEncodingWindows1252).has_value())
            << id.toHex().constData();
        // The texts reader records the id, so the text check sees it as already known.
        EXPECT_FALSE(KDTPacket::CanContinueWithId(text)) << id.toHex().constData();
        KDTPacket::resetRecentIds();
        // In the other direction, recording the id through the text check makes the texts reader
        // refuse the frame.
        ASSERT_TRUE(KDTPacket::CanContinueWithId(text)) << id.toHex().constData();
        EXPECT_FALSE(KDTPacket::TextsFromBase64AESdata(frame, kEncodingWindows1252).has_value())
            << id.toHex().constData();
    }
}

TEST_F(KDTPacketTest, NulCharacterInAStringFieldNeverReachesThePlaintext) {
    KDTPacket::setIdSource([] { return 4444444u; });
    // The string field holds a U+0000 in its middle.
    const PacketArray sent{"TRI", "*", QStringLiteral("pc\u0000x"), "A123", "*", "A456", "*", "*"};
    const QByteArray plain = plainOf(KDTPacket::PlainPackeFromArray(sent));
    // The only zero byte left is the NUL element at the end, so the frame cannot be cut short.
    EXPECT_EQ(plain.indexOf('\0'), plain.size() - 1);
    const auto fields = KDTPacket::ArrayFromBase64AESdata(frameOf(plain));
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->size(), 8);
    EXPECT_FALSE(fields->at(2).toString().contains(QChar(0)));
    // The field after it is whole, so the zero did not split the string field or shift the later
    // fields.
    EXPECT_EQ(fields->at(3), PacketField("A123"));
}

} // namespace
