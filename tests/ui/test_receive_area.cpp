// The receive pipeline: rendering of stored chunks, pause, clear, trimming,
// counters and search.
#include "test_receive_area_fixture.h"

#include <QBuffer>
#include <QImage>
#include <QLocale>
#include <QScreen>
#include <QScrollBar>

#include <random>

#include "uTerminalSession.h"
#include "FakeCaptureClock.h"
#include "uStampClock.h"
#include "uToolkit.h"

using namespace recvtest;

namespace {

// One row of the rendering table. The test plays the chunks in order into an empty view and then
// compares line by line, so lines and colours run in parallel: entry i of both describes line i of
// the view.
struct TRenderCase {
    const char *name;
    bool hex;
    bool timestamps;
    const char *encoding;
    // Where the bytes are cut is part of the case: {"a\r", "\nb"} and {"a\r\nb"} hold the same
    // bytes but give three lines and two.
    std::vector<std::pair<TChunk, TDataDirection>> chunks;
    // Expected lines; "@RX "/"@TX " at the start stands for a time stamp prefix.
    std::vector<QString> lines;
    // Needs one entry for each expected line. The test checks the number of lines but indexes this
    // vector unchecked, so a shorter one would be read past its end.
    std::vector<QColor> colours;
};

const TChunk kGbkZhong = Bytes({0xD6, 0xD0});   // 中 in GBK

// Received text stored in 4 KiB records while the window was busy (nothing
// rendered yet); the number of records the store then holds.
int32_t StoreBacklog(TFileStore &store, const std::string &all)
{
    // The last piece takes what is left: 10000 bytes become records of 4096, 4096 and 1808. An
    // empty string appends nothing.
    for (size_t off = 0; off < all.size(); off += 4096)
        store.Append(GetTickCount64Ms(), ddRX, reinterpret_cast<const uint8_t *>(all.data()) + off,
                     int32_t(std::min<size_t>(4096, all.size() - off)));
    // This is the count of the whole store, so it equals the number of pieces just written only
    // when the store was empty before the call.
    return store.Count();
}

std::vector<TRenderCase> RenderCases()
{
    return {
        {"utf8 character split 1+2", false, false, "UTF-8",
         {{Bytes({0x41, 0xE4}), ddRX}, {Bytes({0xB8, 0xAD, 0x42}), ddRX}},
         {QStringLiteral("A中B")}, {kGreen}},
        {"utf8 four-byte character split 3+1", false, false, "UTF-8",
         {{Bytes({0xF0, 0x9F, 0x98}), ddRX}, {Bytes({0x80}), ddRX}},
         {QString::fromUtf8("\xF0\x9F\x98\x80")}, {kGreen}},
        {"gbk lead byte held back", false, false, "GBK",
         {{Bytes({0x41, 0xD6}), ddRX}, {Bytes({0xD0, 0x42}), ddRX}},
         {QStringLiteral("A中B")}, {kGreen}},
        {"gbk pending bytes stay with their direction", false, false, "GBK",
         {{Bytes({0xD6}), ddRX}, {Text("A"), ddTX}, {Bytes({0xD0}), ddRX}},
         {QStringLiteral("A"), QStringLiteral("中")}, {kBlue, kGreen}},
        {"cr and lf in different chunks", false, false, "ASCII",
         {{Text("a\r"), ddRX}, {Text("\nb"), ddRX}},
         {QStringLiteral("a"), QString(), QStringLiteral("b")}, {kGreen, kGreen, kGreen}},
        {"crlf inside one chunk is one break", false, false, "ASCII",
         {{Text("a\r\nb\rc"), ddRX}},
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}, {kGreen, kGreen, kGreen}},
        {"runs of breaks: cr cr-lf, lf cr, cr-lf cr-lf", false, false, "ASCII",
         {{Text("a\r\r\nb\n\rc\r\n\r\nd\r"), ddRX}, {Text("e"), ddRX}},
         {QStringLiteral("a"), QString(), QStringLiteral("b"), QString(), QStringLiteral("c"), QString(),
          QStringLiteral("d"), QStringLiteral("e")},
         std::vector<QColor>(8, kGreen)},
        {"a chunk of breaks only", false, false, "ASCII",
         {{Text("x"), ddRX}, {Text("\r\n\n"), ddRX}},
         {QStringLiteral("x"), QString(), QString()}, {kGreen, kGreen, kGreen}},
        {"continuous text", false, false, "ASCII",
         {{Text("ab"), ddRX}, {Text("c\n"), ddRX}, {Text("d"), ddRX}},
         {QStringLiteral("abc"), QStringLiteral("d")}, {kGreen, kGreen}},
        {"direction change starts a line", false, false, "ASCII",
         {{Text("ab"), ddRX}, {Text("cd"), ddTX}},
         {QStringLiteral("ab"), QStringLiteral("cd")}, {kGreen, kBlue}},
        {"direction change reuses an empty last line", false, false, "ASCII",
         {{Text("ab\n"), ddRX}, {Text("cd"), ddTX}},
         {QStringLiteral("ab"), QStringLiteral("cd")}, {kGreen, kBlue}},
        {"same direction does not break", false, false, "ASCII",
         {{Text("ab"), ddTX}, {Text("cd"), ddTX}},
         {QStringLiteral("abcd")}, {kBlue}},
        {"time stamps: one line per record", false, true, "ASCII",
         {{Text("ab\n"), ddRX}, {Text("cd"), ddTX}, {Text("x\ny"), ddRX}},
         {QStringLiteral("@RX ab"), QStringLiteral("@TX cd"), QStringLiteral("@RX x"), QStringLiteral("y")},
         {kGreen, kBlue, kGreen, kGreen}},
        {"hex rows of sixteen", true, false, "ASCII",
         {{Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xFF}), ddRX}},
         {QStringLiteral("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), QStringLiteral("10 11 12 FF")},
         {kGreen, kGreen}},
        {"hex continues the line with a blank", true, false, "UTF-8",
         {{Bytes({1, 2, 3}), ddRX}, {Bytes({4, 5}), ddRX}},
         {QStringLiteral("01 02 03 04 05")}, {kGreen}},
        {"hex with time stamps", true, true, "ASCII",
         {{Bytes({0x41, 0x42}), ddRX}, {Bytes({0x0D, 0x0A}), ddTX}},
         {QStringLiteral("@RX 41 42"), QStringLiteral("@TX 0D 0A")}, {kGreen, kBlue}},
        {"ascii control and high bytes", false, false, "ASCII",
         {{Bytes({0x41, 0x00, 0x7F, 0x80, 0x09, 0x1B}), ddRX}},
         {QString::fromLatin1("A...\t.")}, {kGreen}},
        // Bytes shown as dots and breaks far into longer chunks.
        {"ascii odd bytes and breaks in a long chunk", false, false, "ASCII",
         {{Text(std::string("0123456789ABCDE\x01\x7FGHIJKLMNOPQRST\xFF\t\r\nuvwxyzabcdefghijklmn\x1B\n", 57)), ddRX},
          {Text(std::string(16, 'q') + "\x02\r"), ddRX}},
         {QString::fromLatin1("0123456789ABCDE..GHIJKLMNOPQRST.\t"), QStringLiteral("uvwxyzabcdefghijklmn."),
          QString(16, QLatin1Char('q')) + QLatin1Char('.'), QString()},
         std::vector<QColor>(4, kGreen)},
    };
}

// Makes a time-stamped line comparable although its time is unknown: the stamp is taken from the
// actual line and put before the expected text. "@RX ab" against "[2025-03-01 14:25:30.042] [RX]
// ab" returns that same line, so the comparison then rests on the direction and the text.
QString ExpandStamp(const QString &expected, const QString &actual)
{
    // Replace the placeholder by whatever well-formed prefix the line carries.
    static const QRegularExpression re(
        QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[(RX|TX)\\] "));
    // Lines without a placeholder are compared as they stand. A stamp that turned up on a
    // continuation line, such as the "y" of "x\ny", would therefore fail the test.
    if (!expected.startsWith(QLatin1Char('@')))
        return expected;
    const auto m = re.match(actual);
    // A stamp that is absent, malformed or of the other direction gives a text that differs from
    // the actual line, so the caller's comparison fails and its message names the prefix that was
    // expected. mid(1, 2) is the direction, mid(4) the text after "@RX ".
    if (!m.hasMatch() || m.captured(1) != expected.mid(1, 2))
        return QStringLiteral("<no %1 prefix>").arg(expected.mid(1, 2)) + expected.mid(4);
    return m.captured(0) + expected.mid(4);
}

// Checks each case twice: once as the chunks arrive one by one, and once after the view is rebuilt
// from the stored records. Both ways have to give the same lines, including characters and breaks
// that were cut between chunks.
TEST_F(ReceiveAreaTest, RendersChunksByDisplayMode)
{
    for (const TRenderCase &c : RenderCases()) {
        SCOPED_TRACE(c.name);
        // All cases share one window, so the store, the view and any held-back bytes of the case
        // before have to go first.
        Area().btnClearRecvClick();
        {
            // While the blockers live, changing these controls emits no signals, so no handler
            // reacts to a half-set combination of options. They end with this block, before the
            // first chunk arrives.
            QSignalBlocker b1(Area().chkHexRecv), b2(Area().chkTimestamp), b3(Area().cmbEncoding);
            Area().chkHexRecv->setChecked(c.hex);
            Area().chkTimestamp->setChecked(c.timestamps);
            Area().cmbEncoding->setCurrentText(QString::fromLatin1(c.encoding));
        }
        for (const auto &[bytes, dir] : c.chunks)
            Chunk(bytes, dir);
        const auto lines = Lines();
        // The counts have to agree before the loop may index c.lines and c.colours. A failure here
        // leaves the whole test, so the cases after it do not run.
        ASSERT_EQ(c.lines.size(), lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(ExpandStamp(c.lines[i], lines[i]), lines[i]) << "line " << i;
            EXPECT_EQ(c.colours[i], View().LineColor(int(i))) << "line " << i;
        }
        // A rebuild from the store gives the same view.
        Area().RebuildView();
        const auto rebuilt = Lines();
        // The rebuilt lines are compared with the expected ones again, stamps being accepted by
        // form. That a rebuild keeps the very same time is checked in
        // TextViewHexViewRebuildAndExportShowTheSameStamp.
        ASSERT_EQ(lines.size(), rebuilt.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(ExpandStamp(c.lines[i], rebuilt[i]), rebuilt[i]) << "rebuilt line " << i;
    }
}

// A marker line stands between the records before and after it, on a line
// of its own in grey, in every display mode and after a rebuild; the next
// record starts a line in its own colour; the record gets none of it.
TEST_F(ReceiveAreaTest, MarkerLinesStandBetweenRecordsInEveryMode)
{
    const QColor grey(128, 128, 128);
    struct TCase {
        const char *Name;
        bool Hex, Timestamps;
        std::vector<QString> Lines;
    } cases[] = {
        {"text", false, false, {"ab", "-- mark --", "cd", "-- end --"}},
        {"hex", true, false, {"61 62", "-- mark --", "63 64", "-- end --"}},
        {"stamped", false, true, {"@RX ab", "-- mark --", "@TX cd", "-- end --"}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Area().btnClearRecvClick();
        {
            QSignalBlocker b1(Area().chkHexRecv), b2(Area().chkTimestamp);
            Area().chkHexRecv->setChecked(c.Hex);
            Area().chkTimestamp->setChecked(c.Timestamps);
        }
        Chunk(Text("ab"), ddRX);
        Area().AddMarker(QStringLiteral("-- mark --"));
        Chunk(Text("cd"), ddTX);
        Area().AddMarker(QStringLiteral("-- end --"));
        for (int pass = 0; pass < 2; ++pass) {
            const auto lines = Lines();
            ASSERT_EQ(lines.size(), c.Lines.size()) << "pass " << pass;
            for (size_t i = 0; i < lines.size(); ++i)
                EXPECT_EQ(ExpandStamp(c.Lines[i], lines[i]), lines[i]) << "pass " << pass << " line " << i;
            EXPECT_EQ(View().LineColor(0), kGreen);
            EXPECT_EQ(View().LineColor(1), grey);
            EXPECT_EQ(View().LineColor(2), kBlue);
            EXPECT_EQ(View().LineColor(3), grey);
            Area().RebuildView();
        }
        EXPECT_EQ(Store().Count(), 2);
        EXPECT_EQ(Area().MarkerCount(), 2);
    }
    Area().btnClearRecvClick();
    EXPECT_EQ(Area().MarkerCount(), 0);
    EXPECT_TRUE(Lines().empty() || (Lines().size() == 1 && Lines()[0].isEmpty()));
}

// Text that reads the same in ASCII and in UTF-8, cut at random places
// (line breaks split across chunks, runs of empty lines) and mixed RX/TX:
// ASCII's way from the bytes straight into lines gives the lines and
// colours of the general way through a decoded string.
TEST_F(ReceiveAreaTest, AsciiLinesMatchTheGeneralPath)
{
    // A fixed seed, and plain remainders instead of the library's distributions, give the same
    // chunks on every run and with every standard library, so a failing line can be reproduced.
    std::mt19937 rng(20261215);
    const char alphabet[] = "ab ~\t\r\n";
    for (int i = 0; i < 400; ++i) {
        // Lengths run from 1 to 10, so no chunk is empty.
        TChunk c(1 + rng() % 10);
        // sizeof counts the terminating zero of the literal; taking one off leaves the seven
        // characters and keeps a zero byte out of the data.
        for (uint8_t &b : c)
            b = uint8_t(alphabet[rng() % (sizeof alphabet - 1)]);
        // About one chunk in four is sent data, so direction changes fall in the middle of lines,
        // after breaks and between the two halves of a CR-LF pair.
        Chunk(c, rng() % 4 == 0 ? ddTX : ddRX);
    }
    const auto ascii = Lines();
    std::vector<QRgb> asciiColours;
    for (int i = 0; i < View().LineCount(); ++i)
        asciiColours.push_back(View().LineColor(i).rgb());
    // Guards against an empty comparison: with hardly any lines, the two ways could agree without
    // having been tried.
    ASSERT_GT(ascii.size(), 100u);

    // Selecting the encoding rebuilds the view from the same records, now through the decoder. No
    // new data is received, so any difference comes from the way of rendering.
    Area().cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
    // Fatal on purpose of the loop below: equal line counts keep the index into asciiColours
    // within its range.
    ASSERT_EQ(ascii, Lines());
    for (int i = 0; i < View().LineCount(); ++i)
        EXPECT_EQ(asciiColours[size_t(i)], View().LineColor(i).rgb()) << "line " << i;
}

// E4 B8 AD is one character in UTF-8. After E4 alone there is nothing to show, and not even an
// empty line is opened; the byte waits in PendingBytes and is decoded together with the next two.
TEST_F(ReceiveAreaTest, SplitCharacterWaitsForItsLastByte)
{
    Area().cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
    Receive(Bytes({0xE4}));
    EXPECT_EQ(0, View().LineCount());
    EXPECT_EQ(1u, Area().PendingBytes().size());
    Receive(Bytes({0xB8, 0xAD}));
    EXPECT_EQ(std::vector<QString>{QStringLiteral("中")}, Lines());
    EXPECT_TRUE(Area().PendingBytes().empty());
}

// Held-back bytes belong to a direction. Here D6 waits while "BC" is sent, and the next received
// D0 completes it. With one buffer for both directions, D6 would meet the "B" of the sent text and
// both lines would come out wrong.
TEST_F(ReceiveAreaTest, ASplitReceivedCharacterIsCompletedByTheNextReceivedChunkNotBySentOnes)
{
    Area().cmbEncoding->setCurrentText(QStringLiteral("GBK"));
    Area().chkTimestamp->setChecked(true);
    Receive(Bytes({0x41, 0xD6}));   // "A" and the lead byte of 中
    Send(Text("BC"));
    Receive(Bytes({0xD0, 0x44}));   // its trail byte and "D"
    // The lines are compared by their ends because the time in front differs from run to run. An
    // ASSERT inside a lambda leaves just the lambda, so the second check runs even if the first
    // one fails.
    const auto check = [&](const char *when) {
        const auto lines = Lines();
        ASSERT_EQ(lines.size(), 3u) << when;
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("[RX] A"))) << when << ": " << lines[0].toStdString();
        EXPECT_TRUE(lines[1].endsWith(QStringLiteral("[TX] BC"))) << when << ": " << lines[1].toStdString();
        EXPECT_TRUE(lines[2].endsWith(QString::fromUtf8("[RX] 中D"))) << when << ": " << lines[2].toStdString();
        EXPECT_EQ(View().LineColor(1), kBlue) << when;
    };
    check("live");
    // A rebuild walks the stored records from the start and has to hold D6 back across the sent
    // record just as the live rendering did.
    Area().RebuildView();
    check("rebuilt");
    // Both directions have to end empty: a byte left over here would be put in front of the next
    // chunk of its direction.
    EXPECT_TRUE(Area().PendingBytes(ddRX).empty());
    EXPECT_TRUE(Area().PendingBytes(ddTX).empty());
}

// The function returns how many leading bytes can be decoded now; the rest is kept for the next
// chunk. It holds back a character that the end of the chunk cuts off, but not bytes that are
// merely invalid, since nothing that arrives later could complete them.
TEST(ReceiveAreaChars, CompleteCharLengthHoldsBackOnlyATruncatedLastCharacter)
{
    // Builds a run of 'a' followed by the given bytes. The differing run lengths move the critical
    // bytes to different offsets, so a scan that takes several bytes at a time is tried at its
    // borders too.
    auto run = [](int ascii, std::initializer_list<int> tail) {
        TChunk c(size_t(ascii), 'a');
        for (int b : tail)
            c.push_back(uint8_t(b));
        return c;
    };
    // Worked example for UTF-8 E4 41 42 43 E4 41: the first E4 claims three bytes, 43 stands
    // alone, and the second E4 finds two of its three bytes, so 4 is expected. For GBK D6 D6 D6
    // the first two form a pair and the third waits, so 2 is expected.
    struct Case {
        const char *encoding;
        TChunk bytes;
        int32_t expected;
    } cases[] = {
        {"UTF-8", run(20, {0xE4, 0xB8}), 20},
        {"UTF-8", run(20, {0xE4, 0xB8, 0xAD}), 23},
        {"UTF-8", run(16, {0xF0, 0x9F, 0x98, 0x80}), 20},
        {"UTF-8", run(16, {0xF0, 0x9F, 0x98}), 16},
        {"UTF-8", run(9, {0xC3}), 9},
        {"UTF-8", run(3, {0x80, 0xF8, 0xFF}), 6},               // stray bytes pass on
        {"UTF-8", run(0, {0xE4, 0x41, 0x42, 0x43}), 4},         // a lead byte takes what follows
        {"UTF-8", run(0, {0xE4, 0x41, 0x42, 0x43, 0xE4, 0x41}), 4},
        {"GBK", run(17, {0xD6}), 17},
        {"GBK", run(8, {0xD6, 0xD0}), 10},
        {"GBK", run(0, {0x80, 0x41, 0xFF}), 3},
        {"GBK", run(0, {0xD6, 0x0A, 0xD6}), 2},                 // 0A is no trail: only the last lead waits
        {"GBK", run(0, {0xD6, 0xD6}), 2},                       // a lead taken as a trail does not wait
        {"GBK", run(0, {0xD6, 0xD6, 0xD6}), 2},
        {"GBK", run(9, {0x80, 0xFF}), 11},                      // single bytes never wait
        {"ASCII", run(2, {0xE4}), 3},
        {"ascii", run(0, {0xD6}), 1},                           // any other name: no hold-back
    };
    // The encoding is passed by name. The "ascii" row shows that a name without multi-byte rules
    // lets the whole chunk through.
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, TReceiveArea::CompleteCharLength(c.bytes.data(), int32_t(c.bytes.size()), c.encoding))
            << c.encoding << " " << c.bytes.size();
}

// Splits one byte sequence in two at every inner position and expects the same lines as for the
// whole. This catches a scan that loses track of whether a byte is a lead or a trail, which
// matters in GBK because a trail byte may look like a lead or like an ASCII character.
TEST_F(ReceiveAreaTest, GbkChunksCutAnywhereShowWhatTheWholeShows)
{
    Area().cmbEncoding->setCurrentText(QStringLiteral("GBK"));
    // Characters, stray bytes, an unmapped unit and lead bytes before a line
    // end and before DEL, in runs longer than a word.
    const TChunk mixed = Bytes({'V', '=', '1', '2', '.', '5', 0xD6, 0xD0, 0xCE, 0xC4, 0x80, 0xFF, 'A',
                                0x81, 0x0A, 0xA2, 0xE3, 'B', 0x81, 0x7F, 0x81, 0x81, 0x40, 0xD6, 0xFF,
                                0xD0, 0xB0, 0xA1, '0', '1', '2', '3', '4', '5', '6', '7', '8', 0x0A});
    // The sequence received in one chunk gives the reference for all cuts, and is itself checked
    // against the plain decoder first.
    Receive(mixed);
    const std::vector<QString> whole = Lines();
    const std::string text = TToolkit::BytesToString(mixed.data(), int32_t(mixed.size()), "GBK");
    // Splitting at LF is enough because the sequence holds no CR. It ends in an LF, so the split
    // yields a last empty string, which matches the empty line the view keeps after a final break.
    QStringList expected = QString::fromStdString(text).split(QLatin1Char('\n'));
    ASSERT_EQ(std::vector<QString>(expected.begin(), expected.end()), whole);
    // The cut runs from 1 to size - 1, which leaves at least one byte on both sides; for these 38
    // bytes that makes 37 cuts.
    for (size_t k = 1; k < mixed.size(); ++k) {
        Area().btnClearRecvClick();
        Receive(TChunk(mixed.begin(), mixed.begin() + std::ptrdiff_t(k)));
        Receive(TChunk(mixed.begin() + std::ptrdiff_t(k), mixed.end()));
        EXPECT_EQ(whole, Lines()) << "cut at " << k;
        // The sequence ends with a line feed, which completes no character and starts none, so
        // nothing may still be waiting wherever the cut was.
        EXPECT_TRUE(Area().PendingBytes().empty()) << "cut at " << k;
    }
}

// The prefix is worked out from the age of the record: the wall clock now, less the ticks passed
// since the record was stored. A record shown late, after a pause or in a rebuild, thus keeps the
// time at which it came.
TEST_F(ReceiveAreaTest, TimestampShowsTheRecordsOwnTime)
{
    const uint64_t now = 100'000'000'000ull;
    const qint64 wall = QDateTime(QDate(2025, 3, 1), QTime(14, 25, 30, 42)).toMSecsSinceEpoch();
    EXPECT_EQ(QStringLiteral("[2025-03-01 14:25:30.042] [RX] "), TReceiveArea::TimestampPrefix(now, ddRX, now, wall));
    // The record is 43 ms older than now: 30.042 s less 0.043 s is 29.999 s, so the borrow has to
    // reach the seconds.
    EXPECT_EQ(QStringLiteral("[2025-03-01 14:25:29.999] [TX] "),
              TReceiveArea::TimestampPrefix(now - 43, ddTX, now, wall));
    // 86 400 000 ms are one day. From 1 March 2025 this leads back across the end of the month to
    // 28 February.
    EXPECT_EQ(QStringLiteral("[2025-02-28 14:25:30.042] [RX] "),
              TReceiveArea::TimestampPrefix(now - 86'400'000ull, ddRX, now + 0, wall));
}

TEST_F(ReceiveAreaTest, TextViewHexViewRebuildAndExportShowEachRecordsOwnWallTime)
{
    // Stamps as a suspend and a clock change leave them: the tick stands
    // still while the wall clock moves on 10 minutes, then the clock is set
    // back an hour. Every rendering shows the wall time kept with the record,
    // cut to the millisecond the same way (500 us never rounds up).
    const int64_t base = 1'700'000'000'000'500LL;
    const TCaptureStamp stamps[] = {
        {5'000'000'000, base},
        {5'000'000'999, base + 999},
        {5'000'001'000, base + 10 * 60'000'000LL},
        {5'000'002'000, base - 3600'000'000LL + 1'500},
    };
    for (const TCaptureStamp &t : stamps)
        Store().Append(t, ddRX, reinterpret_cast<const uint8_t *>("ab"), 2);
    Area().chkTimestamp->setChecked(true);
    Area().RenderNewRecords();
    auto prefixes = [](const std::vector<QString> &lines) {
        std::vector<QString> out;
        for (const QString &l : lines)
            out.push_back(l.left(25));
        return out;
    };
    std::vector<QString> expected;
    for (const TCaptureStamp &t : stamps)
        expected.push_back(QLatin1Char('[') +
                           QDateTime::fromMSecsSinceEpoch(t.WallUs / 1000)
                               .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                           QLatin1Char(']'));
    EXPECT_EQ(prefixes(Lines()), expected) << "text view";
    Area().chkHexRecv->setChecked(true);
    EXPECT_EQ(prefixes(Lines()), expected) << "HEX view (rebuilt)";
    Area().chkHexRecv->setChecked(false);
    EXPECT_EQ(prefixes(Lines()), expected) << "text view (rebuilt)";

    QBuffer file;
    file.open(QIODevice::WriteOnly);
    TReceiveArea::ExportRecords(Store(), Store().Count(), file, "ASCII", true, true, nullptr, {});
    std::vector<QString> exported;
    for (const QString &l : QString::fromLatin1(file.data()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        exported.push_back(l);
    EXPECT_EQ(prefixes(exported), expected) << "export";
}

TEST_F(ReceiveAreaTest, ChunksTakenAfterASuspendShowTheWallTimeOfTheirArrival)
{
    // Through the session's own path: the receive queue, the capture and the
    // store. The steady clock stops for the 10 minutes the machine sleeps.
    const int64_t wall = 1'700'000'000'000'000LL;
    TFakeCaptureClock clock(7'000'000'000, wall);
    Area().chkTimestamp->setChecked(true);
    Receive(TChunk{'a', '\n'});
    clock.Suspend(10 * 60'000'000LL);
    Receive(TChunk{'b', '\n'});
    ASSERT_EQ(Store().Count(), 2);
    TStoreRecord rec;
    ASSERT_TRUE(Store().GetRecord(1, rec));
    EXPECT_EQ(rec.WallUs, wall + 10 * 60'000'000LL);
    EXPECT_EQ(rec.TickUs, 7'000'000'000u);
    const std::vector<QString> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[1].startsWith(QLatin1Char('[') +
                                    QDateTime::fromMSecsSinceEpoch(wall / 1000 + 600'000)
                                        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))))
        << lines[1].toStdString();
}

TEST_F(ReceiveAreaTest, CountersShowABurstAtOnceAndTheExactCountOnceItStops)
{
    // Receive also lets a tick run, so the label can be checked right after it.
    Receive(TChunk(10, 'a'));
    EXPECT_EQ(QStringLiteral("RX: 10 bytes"), Area().lblRxCount->text()) << "the first tick of a burst";
    // Ticks while data flows may leave the counter behind for a moment ...
    for (int i = 0; i < 20; ++i)
        Receive(TChunk(100, 'b'));
    // ... but the first tick that brings nothing shows the exact count.
    const auto grouped = [](QString text) { return text.replace(QLatin1Char(','), GroupSeparator()); };
    // The queue is empty at this tick, which marks the end of the burst: 10 + 20 * 100 = 2010
    // bytes have to be shown exactly, whatever the label said while data flowed.
    Area().tmrUIRefreshTimer();
    EXPECT_EQ(grouped(QStringLiteral("RX: 2,010 bytes")), Area().lblRxCount->text());
    // A second idle tick must leave the text as it is.
    Area().tmrUIRefreshTimer();
    EXPECT_EQ(grouped(QStringLiteral("RX: 2,010 bytes")), Area().lblRxCount->text());
    // After the pause the next burst shows at once again.
    Receive(TChunk(5, 'c'));
    EXPECT_EQ(grouped(QStringLiteral("RX: 2,015 bytes")), Area().lblRxCount->text());
    // Sent bytes are shown as they are sent.
    Send(Text("0123"));
    EXPECT_EQ(QStringLiteral("TX: 4 bytes"), Area().lblTxCount->text());
}

namespace {

// The paints (where) and the layout requests an object gets.
struct TRepaintCounter : QObject {
    std::vector<QRect> Paints;
    int LayoutRequests = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint)
            Paints.push_back(static_cast<QPaintEvent *>(e)->region().boundingRect());
        else if (e->type() == QEvent::LayoutRequest)
            ++LayoutRequests;
        return false;
    }
};

} // namespace

// The counts change several times a second while data flows: a new count
// repaints its own label only (nothing beneath it), and lays out nothing.
TEST_F(ReceiveAreaTest, ANewCountRepaintsOnlyItsLabel)
{
    Window().show();
    QLabel *rx = Area().lblRxCount;
    QLabel *tx = Area().lblTxCount;
    QWidget *bar = rx->parentWidget();
    ASSERT_TRUE(bar && tx->parentWidget() == bar);
    TRepaintCounter onRx, onTx, onBar;
    rx->installEventFilter(&onRx);
    ASSERT_TRUE(mftest::PumpUntil([&] { return !onRx.Paints.empty(); }, 5000)) << "the window is shown";
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    onRx.Paints.clear();
    tx->installEventFilter(&onTx);
    bar->installEventFilter(&onBar);

    for (int i = 1; i <= 3; ++i) {
        Receive(TChunk(10, 'a'));
        // The counter shows a burst at its first tick; a tick without data
        // ends the burst, so the next chunk is shown at once again.
        Area().tmrUIRefreshTimer();
        ASSERT_EQ(QStringLiteral("RX: %1 bytes").arg(10 * i), rx->text());
        ASSERT_TRUE(mftest::PumpUntil([&] { return int(onRx.Paints.size()) >= i; }, 5000)) << "count " << i;
        QCoreApplication::sendPostedEvents();
    }
    QCoreApplication::processEvents();
    for (const QRect &r : onBar.Paints)
        EXPECT_FALSE(rx->geometry().contains(r)) << "the bar painted beneath the label";
    EXPECT_EQ(0, onBar.LayoutRequests);
    EXPECT_TRUE(onTx.Paints.empty()) << "the unchanged count beside it";
    EXPECT_EQ(QRect(rx->x(), 6, 130, 18), rx->geometry());
}

TEST_F(ReceiveAreaTest, EmptyChunksAreNeitherStoredNorCounted)
{
    // The queue itself accepts an empty chunk and reports success, so it is the tick that has to
    // leave it out. Stored, it would be a record without data, and the record count below would be
    // 2.
    ASSERT_EQ(qrOk, Form().RecvQueue()->Push("", 0, ddRX));
    ASSERT_EQ(qrOk, Form().RecvQueue()->Push("abc", 3, ddRX));
    Area().tmrUIRefreshTimer();
    EXPECT_EQ(1, Store().Count());
    EXPECT_EQ(3, Area().RxBytes());
}

TEST_F(ReceiveAreaTest, CountersGroupThousands)
{
    const QString sep = GroupSeparator();
    std::vector<uint8_t> block(4096, 'x');
    // 1 234 567 bytes: 301 full chunks and one of 1 671 bytes.
    for (int i = 0; i < 301; ++i) {
        // A full queue would refuse the chunk, and the total checked below would no longer hold;
        // the test stops here in that case.
        ASSERT_EQ(qrOk, Form().RecvQueue()->Push(block.data(), 4096, ddRX));
        // Ticks after chunks 100, 200 and 300 keep the queue short. The 301st chunk is taken
        // together with the final 1671 bytes: 301 * 4096 + 1671 = 1 234 567.
        if (i % 100 == 99)
            Area().tmrUIRefreshTimer();
    }
    Receive(TChunk(1671, 'y'));
    Area().tmrUIRefreshTimer(); // nothing more came: the exact counts
    EXPECT_EQ(1234567, Area().RxBytes());
    EXPECT_EQ(QStringLiteral("RX: 1") + sep + QStringLiteral("234") + sep + QStringLiteral("567 bytes"),
              Area().lblRxCount->text());
    Send(Text("0123456789"));
    EXPECT_EQ(QStringLiteral("TX: 10 bytes"), Area().lblTxCount->text());
    // The label has to follow the language at once, without a tick and without new data. English
    // is restored below because the later text is compared in English.
    I18n().SetLanguage(lgChinese, false);
    EXPECT_EQ(QStringLiteral("TX: 10 字节"), Area().lblTxCount->text());
    I18n().SetLanguage(lgEnglish, false);
    // Counts beyond 2^53 keep every digit.
    Area().AddTxBytes(9007199254740993 - 10);
    // 2^53 + 1 = 9 007 199 254 740 993 has no exact double; a count that passed through floating
    // point would end in 992. The 10 bytes sent before are taken off the amount added, so the sum
    // lands on this number.
    EXPECT_EQ(QStringLiteral("TX: 9") + sep + QStringLiteral("007") + sep + QStringLiteral("199") + sep +
                  QStringLiteral("254") + sep + QStringLiteral("740") + sep + QStringLiteral("993 bytes"),
              Area().lblTxCount->text());
}

// A pause stops the display but not the recording: chunks go on being stored and counted, and
// Resume rebuilds the view from the store, which brings in what arrived meanwhile.
TEST_F(ReceiveAreaTest, PauseKeepsStoringAndResumeRebuilds)
{
    Receive(Text("one\n"));
    Area().btnPauseClick();
    EXPECT_EQ(QStringLiteral("Resume"), Area().btnPause->text());
    const auto before = Lines();
    Receive(Text("two\n"));
    Send(Text("tx"));
    EXPECT_EQ(before, Lines());
    // The three records are "one\n", "two\n" and "tx"; 4 + 4 bytes were received and 2 sent.
    EXPECT_EQ(3, Store().Count());
    EXPECT_EQ(8, Area().RxBytes());
    EXPECT_EQ(2, Area().TxBytes());
    // Display options still rebuild while paused.
    Area().chkHexRecv->setChecked(true);
    // Hex rows flow on across records until the direction changes.
    EXPECT_EQ((std::vector<QString>{QStringLiteral("6F 6E 65 0A 74 77 6F 0A"), QStringLiteral("74 78")}),
              Lines());
    Area().chkHexRecv->setChecked(false);
    Area().btnPauseClick();
    EXPECT_EQ(QStringLiteral("Pause"), Area().btnPause->text());
    // "two\n" leaves an empty last line, and the sent "tx" takes it over. That gives three lines,
    // with the third in the colour of sent data.
    EXPECT_EQ((std::vector<QString>{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("tx")}), Lines());
    EXPECT_EQ(kBlue, View().LineColor(2));
}

// The store holds raw bytes, so another encoding can be applied to them afterwards: E4 B8 AD is
// one character in UTF-8 and three dots in ASCII. HEX does not depend on the encoding, so the
// change to GBK leaves the digits as they were.
TEST_F(ReceiveAreaTest, EncodingChangeRebuildsOnlyTextDisplay)
{
    Area().cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
    Receive(Bytes({0xE4, 0xB8, 0xAD}));
    EXPECT_EQ(std::vector<QString>{QStringLiteral("中")}, Lines());
    Area().cmbEncoding->setCurrentText(QStringLiteral("ASCII"));
    EXPECT_EQ(std::vector<QString>{QStringLiteral("...")}, Lines());
    Area().chkHexRecv->setChecked(true);
    EXPECT_EQ(std::vector<QString>{QStringLiteral("E4 B8 AD")}, Lines());
    Area().cmbEncoding->setCurrentText(QStringLiteral("GBK"));
    EXPECT_EQ(std::vector<QString>{QStringLiteral("E4 B8 AD")}, Lines());
}

TEST_F(ReceiveAreaTest, ClearEmptiesEverythingButSearchTextAndPause)
{
    Receive(Text("alpha beta\n"));
    Send(Text("x"));
    Area().edtSearch->setText(QStringLiteral("beta"));
    // A count followed by a blank means that matches were counted but none has been stepped to
    // yet; after a step the label reads "1/3".
    EXPECT_EQ(QStringLiteral("1 "), Area().lblSearchResult->text());
    Area().btnPauseClick();
    Area().btnClearRecvClick();
    EXPECT_EQ(0, View().LineCount());
    EXPECT_EQ(0, Store().Count());
    EXPECT_EQ(0, Area().RxBytes());
    EXPECT_EQ(0, Area().TxBytes());
    EXPECT_EQ(0, Area().RenderedCount());
    // -1 stands for no direction. Without this reset the first chunk after a clear would be taken
    // as a continuation or a change of direction of data that is gone.
    EXPECT_EQ(-1, Area().LastDirection());
    EXPECT_FALSE(Area().ViewTruncated());
    EXPECT_EQ(0, Area().SearchMatchCount());
    EXPECT_EQ(-1, Area().SearchIndex());
    // The search text stays, so the search is still active and its result on the empty view is "No
    // match", not an empty label.
    EXPECT_EQ(QStringLiteral("No match"), Area().lblSearchResult->text());
    EXPECT_EQ(QStringLiteral("beta"), Area().edtSearch->text());
    EXPECT_TRUE(Area().Paused());
    EXPECT_EQ(QStringLiteral("RX: 0 bytes"), Area().lblRxCount->text());
    // Chunks still queued are stored at the next tick.
    ASSERT_EQ(qrOk, Form().RecvQueue()->Push("z", 1, ddRX));
    Area().tmrUIRefreshTimer();
    // The view is still paused here, and the tick stores the chunk all the same.
    EXPECT_EQ(1, Store().Count());
}

// A rebuild does not go through the whole store but starts at the oldest record that still fits
// into the window of 256 KiB, and marks the view as truncated if it left older ones out.
TEST_F(ReceiveAreaTest, RebuildShowsTheNewestQuarterMegabyte)
{
    // 100 records of 4096 bytes; the window takes the newest 64 (exactly 256 KiB).
    for (int r = 0; r < 100; ++r) {
        std::string s = "R" + std::to_string(1000 + r) + ":";
        // 4095 characters and the break make a record of exactly 4096 bytes, so 64 records fill
        // the 262 144 bytes to the last one. This tests the border: the record that just fits has
        // to be shown.
        s.resize(4095, '.');
        s += '\n';
        Store().Append(GetTickCount64Ms(), ddRX, reinterpret_cast<const uint8_t *>(s.data()), int32_t(s.size()));
    }
    Area().RebuildView();
    EXPECT_TRUE(Area().ViewTruncated());
    // Records passed over count as rendered too. Otherwise the next tick would take them for new
    // ones and append old data after the newest.
    EXPECT_EQ(100, Area().RenderedCount());
    ASSERT_EQ(65, View().LineCount());   // 64 lines and the empty one after the last break
    // 100 - 64 = 36 records are left out, so the first one shown is number 36, labelled R1036.
    EXPECT_TRUE(View().Line(0).startsWith(QStringLiteral("R1036:")));
    EXPECT_TRUE(View().Line(63).startsWith(QStringLiteral("R1099:")));
    // With less than the window, everything is shown.
    Area().btnClearRecvClick();
    Receive(Text("small"));
    Area().RebuildView();
    EXPECT_FALSE(Area().ViewTruncated());
}

TEST_F(ReceiveAreaTest, TrimKeepsTheNewerHalfAndCtrlAWarns)
{
    // 50 000 lines ending in a break: the view holds 50 001 lines.
    std::string all;
    for (int i = 0; i < 50000; ++i)
        all += "L" + std::to_string(100000 + i) + "\n";
    for (size_t off = 0; off < all.size(); off += 4096) {
        const size_t n = std::min<size_t>(4096, all.size() - off);
        // Every line is 8 bytes long, so a chunk of 4096 bytes holds 512 whole lines and no line
        // is cut between chunks.
        ASSERT_EQ(qrOk, Form().RecvQueue()->Push(all.data() + off, int32_t(n), ddRX));
        if (Form().RecvQueue()->Count() > 1000)
            Area().tmrUIRefreshTimer();
    }
    EXPECT_FALSE(Area().ViewTruncated());
    // The first tick may take just a share of the data; CatchUp brings in the rest, so that the
    // trim has happened before the lines are counted.
    Area().tmrUIRefreshTimer();
    CatchUp();
    EXPECT_TRUE(Area().ViewTruncated());
    // Of the 50 001 lines the oldest 25 000 go, which makes L125000 the first one; 25 000 numbered
    // lines and the empty last one remain.
    ASSERT_EQ(25001, View().LineCount());
    EXPECT_EQ(QStringLiteral("L125000"), View().Line(0));
    EXPECT_EQ(QStringLiteral("L149999"), View().Line(24999));
    EXPECT_EQ(QString(), View().Line(25000));
    // The counter tells what was received, not what is shown, so trimming must not lower it.
    EXPECT_EQ(int64_t(all.size()), Area().RxBytes());

    Key(&View(), Qt::Key_A, Qt::ControlModifier);
    // The notice tells that the selection does not cover all received data. The selection is made
    // all the same, from the first position to the empty last line.
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::Message));
    EXPECT_EQ(QString::fromStdString(Translate("SELECT_ALL_TRUNCATED")), Dialogs().Last(TDialogKind::Message)->Text);
    EXPECT_EQ((TRecvView::TPos{0, 0}), View().SelStart());
    EXPECT_EQ((TRecvView::TPos{25000, 0}), View().SelEnd());
    // Ctrl+Shift+A is no select-all and no notice.
    Key(&View(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(1, Dialogs().Count(TDialogKind::Message));
}

TEST_F(ReceiveAreaTest, CtrlAOnACompleteViewSelectsWithoutNotice)
{
    Receive(Text("all here"));
    Key(&View(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::Message));
    EXPECT_EQ(QStringLiteral("all here"), View().SelectedText());
}

// Matching ignores case by full case folding, in which one character may become several: "ß" folds
// to "ss", so either spelling finds the other. After a match the search goes on behind it: in
// "aaa" the term "aa" matches at 0, one "a" is left, and the count is 1. An empty term counts as
// no match.
TEST(ReceiveAreaCount, CountsNonOverlappingFoldedMatches)
{
    struct Case {
        QString text, term;
        int count;
    } cases[] = {
        {QStringLiteral("ab AB aB"), QStringLiteral("Ab"), 3},
        {QStringLiteral("aaaa"), QStringLiteral("aa"), 2},
        {QStringLiteral("aaa"), QStringLiteral("aa"), 1},
        {QStringLiteral("Straße STRASSE"), QStringLiteral("ss"), 2},
        {QStringLiteral("STRASSE strasse"), QStringLiteral("ß"), 2},
        {QStringLiteral("KELVIN \u212A"), QStringLiteral("k"), 2},
        {QStringLiteral("Mixed MIXED mixed"), QStringLiteral("mIxEd"), 3},
        {QStringLiteral("ΣΑΣ σας"), QStringLiteral("σ"), 4},
        {QStringLiteral("x"), QString(), 0},
        {QString(), QStringLiteral("x"), 0},
        {QStringLiteral("no"), QStringLiteral("yes"), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.count, TReceiveArea::CountMatches(c.text, c.term)) << c.text.toStdString();
}

TEST_F(ReceiveAreaTest, SearchCountsAndStepsThroughMatches)
{
    Receive(Text("ab AB\r\nxx aB\r\n"));
    Area().edtSearch->setText(QStringLiteral("Ab"));
    EXPECT_EQ(QStringLiteral("3 "), Area().lblSearchResult->text());
    EXPECT_EQ(QStringLiteral("Ab"), View().HighlightTerm());
    // Sets a known starting point: a match that begins right at the caret counts as the first one,
    // so the steps give 1/3, 2/3 and 3/3 without a wrap.
    View().SetCaret(TRecvView::TPos{0, 0});
    for (const char *expect : {"1/3", "2/3", "3/3"}) {
        Key(Area().edtSearch, Qt::Key_Return);
        EXPECT_EQ(QString::fromLatin1(expect), Area().lblSearchResult->text());
    }
    EXPECT_EQ((TRecvView::TPos{1, 3}), View().SelStart());
    // Past either end the search goes on from the other end and says so.
    Key(Area().edtSearch, Qt::Key_Return);
    EXPECT_EQ(QStringLiteral("1/3 search wrapped"), Area().lblSearchResult->text());
    EXPECT_EQ((TRecvView::TPos{0, 0}), View().SelStart());
    Key(Area().edtSearch, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(QStringLiteral("3/3 search wrapped"), Area().lblSearchResult->text());
    EXPECT_EQ((TRecvView::TPos{1, 3}), View().SelStart());
    Key(Area().edtSearch, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(QStringLiteral("2/3"), Area().lblSearchResult->text());
    EXPECT_EQ((TRecvView::TPos{0, 3}), View().SelStart());
    Area().btnSearchPrevClick();
    EXPECT_EQ(QStringLiteral("1/3"), Area().lblSearchResult->text());
    Area().btnSearchNextClick();
    EXPECT_EQ(QStringLiteral("2/3"), Area().lblSearchResult->text());

    // New data refreshes the count and resets the running index.
    Receive(Text("AB"));
    EXPECT_EQ(QStringLiteral("4 "), Area().lblSearchResult->text());
    // With new data the total has changed, so a position such as 2/3 would no longer be true; the
    // label goes back to the bare count until the next step.
    EXPECT_EQ(-1, Area().SearchIndex());

    Key(Area().edtSearch, Qt::Key_Escape);
    EXPECT_EQ(QString(), Area().edtSearch->text());
    EXPECT_EQ(QString(), Area().lblSearchResult->text());
    EXPECT_EQ(QString(), View().HighlightTerm());
    EXPECT_EQ(0, Area().SearchMatchCount());
}

TEST_F(ReceiveAreaTest, SearchWithoutMatchSaysSo)
{
    Receive(Text("hello"));
    Area().edtSearch->setText(QStringLiteral("bye"));
    EXPECT_EQ(QStringLiteral("No match"), Area().lblSearchResult->text());
    const auto caret = View().Caret();
    Area().btnSearchNextClick();
    EXPECT_EQ(QStringLiteral("No match"), Area().lblSearchResult->text());
    // A step without a match must leave the caret where it was, so the reader does not lose the
    // place.
    EXPECT_EQ(caret, View().Caret());
}

// ---- search beyond the view, in the session record

namespace {

// Appends past the queue and the tick, one record for each call. The index of a record is
// therefore known in advance, which the searches below rely on.
void StoreText(TFileStore &store, const std::string &s, TDataDirection dir = ddRX)
{
    store.Append(GetTickCount64Ms(), dir, reinterpret_cast<const uint8_t *>(s.data()), int32_t(s.size()));
}

} // namespace

// More lines than the view keeps: a word only in the oldest record is found
// in the session record and brought into the view, which holds still there.
TEST_F(ReceiveAreaTest, FindGoesOnInTheSessionRecordBeyondTheTrimmedView)
{
    StoreText(Store(), "boot: needle-oldest\n");
    // One line for each record, and more lines than the view holds at once, so the trim drops
    // record 0 with the only match.
    for (int i = 0; i < 60000; ++i)
        StoreText(Store(), "L" + std::to_string(100000 + i) + "\n");
    CatchUp();
    ASSERT_TRUE(Area().ViewTruncated());
    ASSERT_LT(View().LineCount(), 50000);
    // The index of the oldest record still in the view; a value above 1 shows that the trim took
    // whole records off the front.
    ASSERT_GT(Area().ViewFirstRecord(), 1);
    for (int i = 0; i < View().LineCount(); ++i)
        ASSERT_FALSE(View().Line(i).contains(QStringLiteral("needle"))) << "trimmed off the view";

    Area().edtSearch->setText(QStringLiteral("NEEDLE-oldest"));
    // The count in the label covers the view alone. The match in the store comes into play when
    // the user steps, not while typing.
    EXPECT_EQ(QStringLiteral("No match"), Area().lblSearchResult->text());
    Key(Area().edtSearch, Qt::Key_Return);
    EXPECT_EQ(QStringLiteral("needle-oldest"), View().SelectedText());
    EXPECT_EQ(QStringLiteral("boot: needle-oldest"), View().Line(View().SelStart().Line));
    // The pause is what keeps the old part on screen; without it the next tick would append the
    // newest data behind it.
    EXPECT_TRUE(Area().Paused()) << "the found record stays in the view";
    // The search runs past the newest end and comes upon the match from the oldest one, hence
    // "wrapped". 1/1 is counted in the view that was rebuilt around the found record.
    EXPECT_EQ(QStringLiteral("1/1 search wrapped (from the session record; view paused)"),
              Area().lblSearchResult->text());
    EXPECT_EQ(0, Area().ViewFirstRecord());
    EXPECT_EQ(0, Dialogs().UnscriptedCount());

    // Data that arrives meanwhile is kept but does not move the view.
    Receive(Text("later\n"));
    EXPECT_EQ(QStringLiteral("needle-oldest"), View().SelectedText());
    // Resume goes back to the newest data.
    Area().btnPauseClick();
    EXPECT_FALSE(Area().Paused());
    // "later" ends in a break, so the line before the last one holds it and the last is empty.
    EXPECT_TRUE(View().Line(View().LineCount() - 2).startsWith(QStringLiteral("later")));
}

// Backwards from the top of a rebuilt view (which shows only the newest
// quarter megabyte): the newest match before the view, without a wrap.
TEST_F(ReceiveAreaTest, FindBackwardsTakesTheNearestOlderRecordOfARebuiltView)
{
    std::string filler(1000, '.');
    // A record has a little over 1000 bytes, so the window of 256 KiB takes about the newest 260
    // of the 600. Records 10 and 20 with the markers lie well before it.
    for (int r = 0; r < 600; ++r) {
        std::string line = "R" + std::to_string(1000 + r) + (r == 10 || r == 20 ? " marker " : " ") + filler + "\n";
        StoreText(Store(), line);
    }
    Area().RebuildView();
    ASSERT_TRUE(Area().ViewTruncated());
    ASSERT_GT(Area().ViewFirstRecord(), 20);
    Area().edtSearch->setText(QStringLiteral("marker"));
    // With the caret at the very top nothing in the view lies before it, so the step backwards has
    // to go on in the store at once.
    View().SetCaret(TRecvView::TPos{0, 0});
    Area().btnSearchPrevClick();
    ASSERT_EQ(QStringLiteral("marker"), View().SelectedText());
    // Of the two markers, record 20 is the nearer one going backwards. Finding record 10 first
    // would mean that the store was searched from the wrong end.
    EXPECT_TRUE(View().Line(View().SelStart().Line).startsWith(QStringLiteral("R1020 marker")));
    EXPECT_FALSE(Area().lblSearchResult->text().contains(QStringLiteral("wrapped")));
    EXPECT_TRUE(Area().lblSearchResult->text().contains(QStringLiteral("session record")));
    // On backwards from there: the older one.
    for (int i = 0; i < 3 && !View().Line(View().SelStart().Line).startsWith(QStringLiteral("R1010")); ++i)
        Area().btnSearchPrevClick();
    // The loop allows up to three steps and stops as soon as the older marker is reached.
    EXPECT_TRUE(View().Line(View().SelStart().Line).startsWith(QStringLiteral("R1010 marker")));
}

// The record search reads records as the view joins them: a word split
// over two received chunks is found, one split by sent data is not, and a
// character split over two chunks is put together first.
TEST_F(ReceiveAreaTest, FindInRecordsJoinsRecordsAsTheViewDoes)
{
    struct TCase {
        const char *Name;
        std::vector<std::pair<std::string, TDataDirection>> Records;
        const char *Term;
        bool Backwards;
        // The index of the record that completes the match, or -1 for none. "needle" cut into "xx
        // nee" and "dle yy" gives 1, not 0, as its last letter is in record 1.
        int32_t Expected;
    };
    const TCase cases[] = {
        {"SplitWord", {{"xx nee", ddRX}, {"dle yy", ddRX}}, "needle", false, 1},
        {"SentBetween", {{"xx nee", ddRX}, {"dle", ddTX}}, "needle", false, -1},
        {"SplitUtf8", {{"\xE6\xB8", ddRX}, {"\xA9\xE5\xBA\xA6", ddRX}}, "温度", false, 1},
        {"FirstForwards", {{"a ok", ddRX}, {"\n", ddRX}, {"b ok\n", ddRX}}, "OK", false, 0},
        {"LastBackwards", {{"a ok", ddRX}, {"\n", ddRX}, {"b ok\n", ddRX}}, "OK", true, 2},
        {"NotAcrossLines", {{"nee\n", ddRX}, {"dle", ddRX}}, "needle", false, -1},
    };
    for (const TCase &c : cases) {
        Area().btnClearRecvClick();
        for (const auto &[text, dir] : c.Records)
            StoreText(Store(), text, dir);
        // The clear above makes the record indexes start at 0 again in each case, so Expected can
        // be given as a plain number. The range covers the whole store.
        EXPECT_EQ(c.Expected, TReceiveArea::FindInRecords(Store(), 0, Store().Count(), c.Backwards,
                                                          QString::fromUtf8(c.Term), false, false, "UTF-8"))
            << c.Name;
    }
    // In HEX the record text is the hex digits.
    Area().btnClearRecvClick();
    StoreText(Store(), std::string("\x01\xAB", 2));
    // The search folds case in HEX as well: "01 ab" finds the digits "01 AB".
    EXPECT_EQ(0, TReceiveArea::FindInRecords(Store(), 0, 1, false, QStringLiteral("01 ab"), true, false, "ASCII"));
}

// Colours found in each line's band of screen rows.
struct TLinePixels {
    // The flags gather whether a colour occurs at all among the pixels of a line, not how often or
    // where.
    bool Green = false, Blue = false, Black = false, Highlight = false;
};

// The window's copy of the view against a full repaint of it.
static bool ShownIsFullRepaint(QWidget *w)
{
    QApplication::processEvents();
    const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
    const QImage shown = QGuiApplication::primaryScreen()
                             ->grabWindow(w->window()->winId(), at.x(), at.y(), w->width(), w->height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    return !shown.isNull() && shown == w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// While data flows the tick paints new lines at once only when the last paint
// is a while ago; the first tick of a burst paints at once, and the first
// quiet tick all that was held, with the scroll bar where the picture is.
TEST_F(ReceiveAreaTest, FlowingDataIsPaintedInStepsAndAllOfItByTheFirstQuietTick)
{
    Window().resize(1100, 720);
    Window().show();
    QApplication::processEvents();
    TRecvView &v = View();
    QScrollBar *bar = v.verticalScrollBar();
    int next = 0;
    auto tickWithLines = [&](int n) {
        std::string text;
        for (int i = 0; i < n; ++i, ++next)
            text += "flowing line " + std::to_string(next) + "\r\n";
        // In chunks of what one read of the port gives.
        for (size_t at = 0; at < text.size(); at += 4096)
            ASSERT_EQ(qrOk, Form().RecvQueue()->Push(reinterpret_cast<const uint8_t *>(text.data() + at),
                                                     int32_t(std::min<size_t>(4096, text.size() - at)), ddRX));
        Area().tmrUIRefreshTimer();
    };
    // More lines than the view shows, so that the bar is there already.
    tickWithLines(60);
    EXPECT_TRUE(ShownIsFullRepaint(v.viewport()));
    Area().tmrUIRefreshTimer(); // quiet: what follows is a new burst
    int paints = v.PaintCount();
    tickWithLines(2);
    EXPECT_EQ(paints + 1, v.PaintCount()) << "the first tick of a burst waits for nothing";
    // Ticks back to back, as a busy line gives them: one paints no sooner
    // than the interval allows (a tick held up longer paints, and the next
    // one is held then).
    bool held = false;
    for (int t = 0; t < 100 && !held; ++t) {
        paints = v.PaintCount();
        tickWithLines(3);
        held = v.PaintCount() == paints;
    }
    ASSERT_TRUE(held) << "every tick painted";
    EXPECT_TRUE(v.PaintWaiting());
    EXPECT_EQ(QStringLiteral("flowing line %1").arg(next - 1), v.Line(v.LineCount() - 2)) << "the model has all";
    EXPECT_NE(v.TopRow(), bar->value()) << "the bar shows the picture, not what is yet to be painted";
    // The first quiet tick paints what was held.
    paints = v.PaintCount();
    Area().tmrUIRefreshTimer();
    EXPECT_EQ(paints + 1, v.PaintCount());
    EXPECT_FALSE(v.PaintWaiting());
    // A flood's tick, however soon after a paint, paints at once.
    tickWithLines(2);
    tickWithLines(15000); // more than a tick of a steady stream ever brings
    EXPECT_FALSE(v.PaintWaiting()) << "a flood's tick was held back";
    // So does the one after it, with the last of the flood.
    tickWithLines(2);
    EXPECT_FALSE(v.PaintWaiting()) << "the end of a flood was held back";
    EXPECT_TRUE(ShownIsFullRepaint(v.viewport()));
    EXPECT_EQ(v.TopRow(), bar->value());
    EXPECT_EQ(v.TotalRows() - v.VisibleRows(), bar->maximum());
    EXPECT_TRUE(ShownIsFullRepaint(v.viewport())) << "the window shows less than the view holds";
    // And the next data is a new burst again.
    paints = v.PaintCount();
    tickWithLines(1);
    EXPECT_EQ(paints + 1, v.PaintCount());
}

TEST_F(ReceiveAreaTest, PaintsHexAndTimeStampRowsInDirectionColours)
{
    Window().resize(1100, 720);
    Window().show();
    QApplication::processEvents();
    Area().chkTimestamp->setChecked(true);
    Area().chkHexRecv->setChecked(true);
    Receive(Bytes({0x41, 0x42}));
    Send(Bytes({0x0D, 0x0A}));
    TChunk twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back(uint8_t(i));
    Receive(twenty);
    Area().edtSearch->setText(QStringLiteral("0d 0a"));
    ASSERT_EQ(4, View().LineCount());
    EXPECT_TRUE(View().Line(2).endsWith(QStringLiteral("] [RX] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")));
    EXPECT_EQ(QStringLiteral("10 11 12 13"), View().Line(3));
    EXPECT_EQ(QStringLiteral("1 "), Area().lblSearchResult->text());

    QApplication::processEvents();
    QImage img(View().viewport()->size(), QImage::Format_RGB32);
    View().viewport()->render(&img);
    if (const QByteArray dir = qgetenv("TARVI_TEST_IMAGE_DIR"); !dir.isEmpty())
        img.save(QString::fromLocal8Bit(dir) + QStringLiteral("/receive_hex_time.png"));

    // Screen rows of each line, from the top (everything fits on screen).
    ASSERT_EQ(0, View().TopRow());
    std::vector<TLinePixels> seen(4);
    int row = 0;
    for (int line = 0; line < 4; ++line) {
        const int rows = View().LineRows(line);
        const int y0 = 2 + row * View().RowHeight();
        const int y1 = std::min(img.height(), y0 + rows * View().RowHeight());
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb c = img.pixel(x, y) & 0xFFFFFF;
                TLinePixels &p = seen[size_t(line)];
                p.Green |= c == 0x008000;
                p.Blue |= c == 0x0000FF;
                p.Black |= c == 0x000000;
                p.Highlight |= c == 0xFFFFAA;
            }
        row += rows;
    }
    // Received rows green, the sent row blue; only the match is highlighted,
    // in black on pale yellow.
    for (int line : {0, 2, 3}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(seen[size_t(line)].Green);
        EXPECT_FALSE(seen[size_t(line)].Blue);
        EXPECT_FALSE(seen[size_t(line)].Highlight);
    }
    EXPECT_TRUE(seen[1].Blue);
    EXPECT_FALSE(seen[1].Green);
    EXPECT_TRUE(seen[1].Highlight);
    EXPECT_TRUE(seen[1].Black);
}

TEST_F(ReceiveAreaTest, ControlsCarryTheirNamesAndCaptions)
{
    // The widgets are looked up by object name, so renaming one breaks this test even when the
    // window still works.
    for (const char *name : {"pnlRecvToolbar", "lblRecv", "chkHexRecv", "chkTimestamp", "lblEncoding", "cmbEncoding",
                             "btnPause", "btnClearRecv", "edtSearch", "btnSearchPrev", "btnSearchNext",
                             "lblSearchResult", "btnExportRecv", "memoRecv", "lblRxCount", "lblTxCount"})
        EXPECT_NE(nullptr, Form().findChild<QWidget *>(QString::fromLatin1(name))) << name;
    EXPECT_EQ(QStringLiteral("Export"), Area().btnExportRecv->text());
    EXPECT_EQ(QStringLiteral("Search..."), Area().edtSearch->placeholderText());
    EXPECT_EQ(3, Area().cmbEncoding->count());
    // The tests that do not choose an encoding start from ASCII, so a different default would
    // change what they check.
    EXPECT_EQ(QStringLiteral("ASCII"), Area().EncodingName());
    EXPECT_EQ(150, Area().edtSearch->width());
}

} // namespace

TEST_F(ReceiveAreaTest, ChunksLostByAConsumerAreShownWithTheirKind)
{
    // isHidden tells the state of the label itself; isVisible would also be false whenever the
    // window around it is not shown, and would prove nothing.
    EXPECT_TRUE(Area().lblDropped->isHidden()) << "nothing to show while nothing is lost";
    // Outlives the window, which keeps a reference to it.
    static TMessageQueue slow(2);
    Form().Session().AddConsumer(&slow);
    Form().Dispatcher()->Subscribe(&slow);
    // The queue takes two chunks and nobody reads it, so three of the five are lost. The loss is
    // counted under the third kind, while record and log stay at 0.
    for (int i = 0; i < 5; ++i)
        Form().Dispatcher()->Broadcast("x", 1, ddRX);
    Form().Dispatcher()->Unsubscribe(&slow);
    // The label is brought up to date by the tick, not by the loss itself.
    Area().tmrUIRefreshTimer();
    EXPECT_FALSE(Area().lblDropped->isHidden());
    EXPECT_EQ(QStringLiteral("Chunks lost: record 0, log 0, curve 3"), Area().lblDropped->text());
    EXPECT_TRUE(Area().lblDropped->toolTip().contains(QStringLiteral("Export")));
    I18n().SetLanguage(lgChinese, false);
    EXPECT_EQ(QString::fromStdString(TranslateFmt("STATUS_DROPPED", 0, 0, 3)), Area().lblDropped->text());
    EXPECT_TRUE(Area().lblDropped->text().startsWith(QStringLiteral("丢失")));
}

TEST_F(ReceiveAreaTest, ABacklogIsRenderedInBoundedShares)
{
    // 5 MiB stored while the window was busy: each tick renders a share, and
    // the view ends as if it had rendered everything at once.
    std::string line = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxy\n";
    std::string all;
    // A line is 72 bytes long, so the loop stops after 72 818 lines. That is more than the view
    // holds, which is why it has to be truncated in the end.
    while (all.size() < (5u << 20))
        all += line;
    const int32_t records = StoreBacklog(Store(), all);
    Area().tmrUIRefreshTimer();
    // Taking everything in one tick would block the window for as long as that takes, so a tick
    // has to stop with records left over.
    EXPECT_LT(Area().RenderedCount(), records) << "one tick does not take it all";
    EXPECT_GT(Area().RenderedCount(), 0);
    // Each tick takes at least a quarter MiB, however slow the machine.
    for (int t = 0; t < 20 && Area().RenderedCount() < records; ++t)
        Area().tmrUIRefreshTimer();
    // Even at the smallest share, 64 records of 4 KiB for each tick, the first tick and the 20 of
    // the loop cover 1344 records, and the backlog has 1281.
    EXPECT_EQ(records, Area().RenderedCount());
    ASSERT_GT(View().LineCount(), 1);
    EXPECT_EQ(QString::fromLatin1(line.data(), int(line.size()) - 1), View().Line(View().LineCount() - 2));
    EXPECT_EQ(QString(), View().Line(View().LineCount() - 1));
    EXPECT_TRUE(Area().ViewTruncated());
}

TEST_F(ReceiveAreaTest, ARenderingCutShortGoesOnWithoutWaitingForTheNextTick)
{
    // The next tick is an hour away: only the window's own follow-up can
    // bring the rest of a backlog that one rendering left.
    std::string all;
    // The numbered lines all differ, so the check at the end can tell the true last line from any
    // other.
    for (int i = 0; all.size() < (5u << 20); ++i)
        all += "line " + std::to_string(i) + " of a long backlog\n";
    const int32_t records = StoreBacklog(Store(), all);
    Area().tmrUIRefresh->start(3600 * 1000);
    Area().tmrUIRefreshTimer();
    // If one tick had rendered everything, the wait below would succeed without any follow-up
    // having run.
    ASSERT_LT(Area().RenderedCount(), records);
    // Runs the event loop until the rest is rendered, for at most a minute, which is far less than
    // the hour to the next tick.
    EXPECT_TRUE(mftest::PumpUntil([&] { return Area().RenderedCount() == records; }, 60000));
    Area().tmrUIRefresh->stop();
    ASSERT_GT(View().LineCount(), 1);
    EXPECT_EQ(QString(), View().Line(View().LineCount() - 1));
    // The search for a break starts at size - 2, before the final one, and so finds the end of the
    // line before; one further on the last line begins. Its own break is cut off in the next
    // comparison.
    const std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
    EXPECT_EQ(QString::fromStdString(last.substr(0, last.size() - 1)), View().Line(View().LineCount() - 2));
}

// The search count a tick keeps up to date (counting only what it added and
// taking off what the trim removed) equals a fresh count of the whole view:
// across lines that grow over several chunks, direction changes, trims and
// a clear.
TEST_F(ReceiveAreaTest, KeptSearchCountEqualsAFreshCountAfterAppendsAndTrims)
{
    Area().edtSearch->setText(QStringLiteral("aB7"));
    // Counts the whole view from scratch, without using anything the area keeps, and serves as the
    // reference after every tick.
    auto freshCount = [&] {
        int32_t n = 0;
        for (int i = 0; i < View().LineCount(); ++i)
            n += TReceiveArea::CountMatches(View().Line(i), QStringLiteral("aB7"));
        return n;
    };
    // What the next tick puts in front of its data. The "7" completes the "ab" left at the end of
    // the last line, so a match appears in a line that was already counted without it.
    std::string pending;
    for (int tick = 0; tick < 60; ++tick) {
        // About 2600 lines a tick, some ending across chunks, so the view
        // passes 50 000 lines and is trimmed on the way.
        std::string all;
        for (int i = 0; i < 2600; ++i)
            all += "ab" + std::to_string((tick * 2600 + i) % 100) + (i % 9 == 0 ? " AB7 ab" : " x") + "\n";
        all += "tail ab"; // the next tick's first chunk finishes "ab7..."
        all = pending + all;
        pending = "7";
        // Pieces of 4000 bytes take no account of line ends, so many lines, and now and then a
        // match, are spread over two chunks.
        for (size_t off = 0; off < all.size(); off += 4000)
            ASSERT_EQ(qrOk, Form().RecvQueue()->Push(all.data() + off,
                                                      int32_t(std::min<size_t>(4000, all.size() - off)), ddRX));
        if (tick % 10 == 5)
            Send(Text("TX ab7\n"));
        Area().tmrUIRefreshTimer();
        // Checked at every tick, because an error from one trim or one joined line could be hidden
        // by a later one.
        ASSERT_EQ(freshCount(), Area().SearchMatchCount()) << "tick " << tick;
        // The following tick starts with the "7" on an empty view. The "ab" it belonged to is
        // gone, so it must not give a match, and the count kept from before must not return.
        if (tick == 10) {
            Area().btnClearRecvClick();
            EXPECT_EQ(0, Area().SearchMatchCount());
        }
    }
    // After the clear, 49 ticks of 2600 lines follow, about 127 000 in all, so the view passes its
    // limit and the kept count has been through trims.
    EXPECT_TRUE(Area().ViewTruncated());
    EXPECT_GT(Area().SearchMatchCount(), 0);
    EXPECT_EQ(QString::number(Area().SearchMatchCount()) + QLatin1Char(' '), Area().lblSearchResult->text());
}

// A tick that finds nothing to do stops the tick, so a silent line costs no
// timer; a resume (something was stored, or sent) starts it again and shows
// what came at once, without waiting out an interval.
TEST_F(ReceiveAreaTest, AnIdleTickStopsTheTickAndAResumeShowsWhatCameAtOnce)
{
    Receive(Text("first\r\n"));
    Area().tmrUIRefresh->start();
    Area().tmrUIRefreshTimer();
    EXPECT_FALSE(Area().tmrUIRefresh->isActive());
    EXPECT_TRUE(Form().Session().ViewIdle());

    // Something left to show keeps it going.
    ASSERT_EQ(qrOk, Form().RecvQueue()->Push("x", 1, ddRX));
    Area().tmrUIRefresh->start();
    EXPECT_FALSE(Form().Session().NoteViewIdle(Store().Count())) << "a chunk waits";
    Area().tmrUIRefreshTimer();
    EXPECT_TRUE(Area().tmrUIRefresh->isActive()) << "the tick that took a chunk is not idle";
    Area().tmrUIRefreshTimer();
    EXPECT_FALSE(Area().tmrUIRefresh->isActive());

    ASSERT_EQ(qrOk, Form().RecvQueue()->Push("second\r\n", 8, ddRX));
    Area().ResumeRefresh();
    EXPECT_TRUE(Area().tmrUIRefresh->isActive());
    const std::vector<QString> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].endsWith(QStringLiteral("xsecond"))) << lines[lines.size() - 2].toStdString();
    EXPECT_FALSE(Form().Session().ViewIdle());
}
