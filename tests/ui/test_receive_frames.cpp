// The receive view drawing frames: the framing, decode, gap and hex width
// boxes, the hex dump rows, the Modbus status line, and search over the
// whole session, against a real pseudo-terminal peer where timing matters.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "ModbusBytes.h"
#include "PtyPair.h"
#include "test_receive_area_fixture.h"
#include "uFramePipeline.h"
#include "uOpenWait.h"
#include "uTerminalSession.h"
#include "uToolkit.h"

using namespace recvtest;

namespace {

void StoreText(TFileStore &store, const std::string &s, TDataDirection dir = ddRX)
{
    store.Append(GetTickCount64Ms(), dir, reinterpret_cast<const uint8_t *>(s.data()), int32_t(s.size()));
}

// An export "as shown" cut into its lines: entries end in CR LF, line
// breaks inside an entry are CR LF, CR or LF as received.
QStringList ExportLines(TFileStore &store, const TFramingRule &rule, double charUs, const TFrameRenderOptions &render)
{
    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    const TExportResult r = TReceiveArea::ExportFrames(store, store.Count(), buf, rule, charUs, render);
    EXPECT_EQ(TExportStatus::Done, r.Status);
    QString text = QString::fromUtf8(buf.data());
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// The entries the renderer writes for the stored records (the headless
// output's and the frame log's routine), cut into lines likewise.
QStringList PipelineLines(TFileStore &store, const TFramingRule &rule, double charUs, const TFrameRenderOptions &render)
{
    TFramePipeline p(rule, charUs, render);
    QStringList lines;
    auto sink = [&](const TFrame &, const std::string &entry) {
        QString e = QString::fromStdString(entry);
        e.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        lines << e.split(QLatin1Char('\n'));
    };
    TStoreRecord rec;
    for (int32_t i = 0; i < store.Count(); ++i)
        if (store.GetRecord(i, rec))
            p.Feed(rec, i, sink);
    p.Flush(sink);
    return lines;
}

} // namespace

class ReceiveFramesTest : public ReceiveAreaTest {
protected:
    // The view's lines but its marker lines (the link opened, ...), which
    // are neither stored nor exported.
    QStringList ViewLines()
    {
        QStringList out;
        for (int i = 0; i < View().LineCount(); ++i)
            if (View().LineColor(i) != QColor(128, 128, 128))
                out << View().Line(i);
        return out;
    }
    // Chooses item in cmbFraming and, when given, types param into its box.
    void ChooseFraming(int item, const char *param = nullptr)
    {
        Area().cmbFraming->setCurrentIndex(item);
        if (param) {
            Area().edtFramingParam->setText(QString::fromLatin1(param));
            Area().edtFramingParamChange();
        }
    }
};

// Each item of the framing box makes its rule and redraws what the store
// holds; a parameter that makes no rule keeps the rule in force and says why.
TEST_F(ReceiveFramesTest, FramingBoxMakesTheRuleAndRedrawsTheStore)
{
    for (const char *s : {"ab", "c\r\nd", "e\n"})
        StoreText(Store(), s);
    Area().RebuildView();
    struct TCase {
        int Item;
        const char *Param;
        const char *Rule;
        QStringList Lines;
    };
    const TCase cases[] = {
        {1, nullptr, "line", {"abc", "de"}},
        {3, nullptr, "line:lf", {"abc", "de"}},
        // A frame its rule has not closed yet is shown, last.
        {7, "3", "fixed:3", {"abc", "", "d", "e"}},
        {8, "63", "delim:63", {"abc", "", "de"}},
        {5, "250", "gap:250", {"abc", "de"}},
        {6, "3.5", "gap:3.5c", {"abc", "de"}},
        // Read chunks flow on as ever.
        {0, nullptr, "chunk", {"abc", "de", ""}},
    };
    for (const TCase &c : cases) {
        ChooseFraming(c.Item, c.Param);
        EXPECT_EQ(c.Rule, Area().Framing().ToString()) << c.Rule;
        EXPECT_EQ(c.Rule, Form().Session().FrameRule().ToString()) << "the export and logs follow";
        if (std::string(c.Rule).rfind("gap", 0) != 0)
            EXPECT_EQ(c.Lines, ViewLines()) << c.Rule;
        EXPECT_EQ(c.Param != nullptr, Area().edtFramingParam->isVisibleTo(Area().pnlRecvToolbar)) << c.Rule;
    }
    ChooseFraming(7, "4");
    ASSERT_EQ("fixed:4", Area().Framing().ToString());
    for (const char *bad : {"0", "x", ""}) {
        Area().edtFramingParam->setText(QString::fromLatin1(bad));
        Area().edtFramingParamChange();
        EXPECT_EQ("fixed:4", Area().Framing().ToString()) << bad;
        EXPECT_TRUE(Area().edtFramingParam->toolTip().startsWith(QStringLiteral("Invalid framing parameter: ")))
            << bad << " " << Area().edtFramingParam->toolTip().toStdString();
    }
    // A rule set from outside (the remembered settings) shows in the boxes.
    TFramingRule rule;
    std::string why;
    ASSERT_TRUE(TFramingRule::Parse("gap:3.5c", rule, why));
    Area().SetFraming(rule);
    EXPECT_EQ(6, Area().cmbFraming->currentIndex());
    EXPECT_EQ(QStringLiteral("3.5"), Area().edtFramingParam->text());
    Area().SetModbusDecode(true);
    EXPECT_EQ(1, Area().cmbDecode->currentIndex());
    Area().SetFrameDelta(true);
    EXPECT_TRUE(Area().chkFrameGap->isChecked());
}

// A burst under the gap rule is closed by the line's silence, so the tick
// that finds nothing new does not stop while such a frame is open.
TEST_F(ReceiveFramesTest, AFrameOpenUnderTheGapRuleKeepsTheTickUntilSilenceClosesIt)
{
    TFramingRule rule;
    std::string why;
    ASSERT_TRUE(TFramingRule::Parse("gap:30", rule, why)) << why;
    Area().SetFraming(rule);
    ASSERT_EQ(qrOk, Form().RecvQueue()->Push("abc", 3, ddRX));
    Area().tmrUIRefresh->start();
    Area().tmrUIRefreshTimer();
    Area().tmrUIRefreshTimer();
    EXPECT_TRUE(Area().tmrUIRefresh->isActive()) << "the open frame waits for its gap";
    ASSERT_TRUE(mftest::PumpUntil([&] { return ViewLines().contains(QStringLiteral("abc")); }, 5000))
        << ViewLines().join(QLatin1Char('|')).toStdString();
    ASSERT_TRUE(mftest::PumpUntil([&] { return !Area().tmrUIRefresh->isActive(); }, 5000)) << "then the silent line stops it";
}

// A prompt without its line end, a dump row still filling: the frame its
// rule has not closed is shown at the end as it grows, and once it closes
// it stands once, as a frame, with the search count following.
TEST_F(ReceiveFramesTest, TheFrameStillOpenIsShownLastUntilItCloses)
{
    TFramingRule rule;
    std::string why;
    ASSERT_TRUE(TFramingRule::Parse("line:lf", rule, why)) << why;
    Area().SetFraming(rule);
    Area().edtSearch->setText(QStringLiteral("root"));
    auto arrive = [&](const char *text) {
        ASSERT_EQ(qrOk, Form().RecvQueue()->Push(text, int32_t(std::strlen(text)), ddRX));
        Area().tmrUIRefreshTimer();
    };
    arrive("ok\nlogin: ");
    EXPECT_EQ((QStringList{"ok", "login: "}), ViewLines());
    arrive("ro");
    arrive("ot");
    EXPECT_EQ((QStringList{"ok", "login: root"}), ViewLines());
    arrive("\n$ ");
    EXPECT_EQ((QStringList{"ok", "login: root", "$ "}), ViewLines());
    EXPECT_EQ(QStringLiteral("1 "), Area().lblSearchResult->text());
    arrive("exit root\n");
    EXPECT_EQ((QStringList{"ok", "login: root", "$ exit root"}), ViewLines());
    EXPECT_EQ(QStringLiteral("2 "), Area().lblSearchResult->text());

    // As a dump: the open frame's rows, then the closed frame's, once.
    Area().btnClearRecvClick();
    Area().chkHexRecv->setChecked(true);
    Area().cmbHexWidth->setCurrentIndex(1);
    ASSERT_TRUE(TFramingRule::Parse("fixed:12", rule, why)) << why;
    Area().SetFraming(rule);
    ASSERT_EQ(8, Area().HexRowBytes());
    const int before = View().LineCount();
    arrive("0123456789");
    ASSERT_EQ(before + 2, View().LineCount());
    EXPECT_TRUE(View().Line(before + 1).startsWith(QStringLiteral("0008  38 39 "))) << View().Line(before + 1).toStdString();
    arrive("ABCDEF");
    const std::string frame = "0123456789AB";
    const std::vector<std::string> rows =
        TFrameRenderer::HexDumpRows(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), 8);
    ASSERT_EQ(before + 3, View().LineCount());
    EXPECT_EQ(QString::fromStdString(rows[0]), View().Line(before));
    EXPECT_EQ(QString::fromStdString(rows[1]), View().Line(before + 1));
    EXPECT_TRUE(View().Line(before + 2).startsWith(QStringLiteral("0000  43 44 45 46 "))) << View().Line(before + 2).toStdString();
}

// Hex as a dump: offset, hex and ASCII; every frame starts at offset 0;
// the bytes per row follow the fixed choice, or the view's width in steps
// of 8 so that no row wraps.
TEST_F(ReceiveFramesTest, HexDumpRowsFollowTheChoiceAndTheWidth)
{
    TChunk big;
    for (int i = 0; i < 40; ++i)
        big.push_back(uint8_t(0x30 + i));
    Store().Append(GetTickCount64Ms(), ddRX, big.data(), int32_t(big.size()));
    StoreText(Store(), "xyzW");
    Area().chkHexRecv->setChecked(true);
    ChooseFraming(8, "57");
    struct TCase {
        int Item;
        int PerRow;
    };
    for (const TCase c : {TCase{1, 8}, TCase{2, 16}, TCase{3, 32}}) {
        Area().cmbHexWidth->setCurrentIndex(c.Item);
        EXPECT_EQ(c.PerRow, Area().HexRowBytes());
        const int rows = (40 + c.PerRow - 1) / c.PerRow;
        ASSERT_EQ(rows + 1, View().LineCount()) << c.PerRow;
        const std::vector<std::string> expected = TFrameRenderer::HexDumpRows(big.data(), big.size(), c.PerRow);
        for (int r = 0; r < rows; ++r)
            EXPECT_EQ(QString::fromStdString(expected[size_t(r)]), View().Line(r)) << c.PerRow << " row " << r;
        // The short frame after it starts a row of its own, at offset 0.
        EXPECT_TRUE(View().Line(rows).startsWith(QStringLiteral("0000  78 79 7A 57 "))) << View().Line(rows).toStdString();
        EXPECT_TRUE(View().Line(rows).endsWith(QStringLiteral("  xyzW")));
    }
    // Auto: as many bytes as fit, in steps of 8, at several window widths.
    Area().cmbHexWidth->setCurrentIndex(0);
    Window().show();
    std::vector<int> seen;
    for (int width : {700, 1000, 1600}) {
        Window().resize(width, 700);
        ASSERT_TRUE(mftest::PumpUntil(
            [&] { return View().LineCount() > 0 && Area().HexRowBytes() == (View().Line(0).size() - 7) / 4; }, 5000))
            << width;
        const int per = Area().HexRowBytes();
        EXPECT_EQ(0, per % 8);
        const int columns = View().viewport()->width() / View().CharWidth();
        EXPECT_LE(TFrameRenderer::HexDumpRowChars(per), columns) << width;
        EXPECT_GT(TFrameRenderer::HexDumpRowChars(per + 8), columns - 1) << "the widest that fits, at " << width;
        for (int i = 0; i < View().LineCount(); ++i)
            EXPECT_EQ(1, View().LineRows(i)) << "row " << i << " wraps at " << width;
        seen.push_back(per);
    }
    EXPECT_LT(seen.front(), seen.back());
}

// A pty peer sends Modbus replies with idle gaps between them, one of
// them in two writes inside the gap, one with a damaged CRC, and then a run
// of lines cut across writes. The view, the export "as shown" and the
// renderer's own output (the headless run's and the frame log's) give the
// same frames, in text and in hex, by the gap rule and by the line rule.
TEST_F(ReceiveFramesTest, APtyPeerSessionShowsTheSameFramesInTheViewTheExportAndTheRenderer)
{
    PtyPair pty;
    FPorts = {mftest::Port(pty.SlavePath())};
    FForm.reset();
    CreateForm();
    Area().tmrUIRefresh->stop();
    ASSERT_TRUE(ClickConnect(Form()));
    ChooseFraming(5, "60");
    ASSERT_EQ("gap:60", Area().Framing().ToString());
    Area().cmbDecode->setCurrentIndex(1);
    ASSERT_TRUE(Area().ModbusDecode());

    const TChunk ok1 = WithCrc("01 03 04 00 0B 01 02");
    const TChunk ok2 = WithCrc("11 06 00 01 00 03");
    TChunk bad = WithCrc("01 03 02 12 34");
    bad.back() ^= 0x5A;
    const TChunk exc = WithCrc("01 83 02");
    const std::vector<std::vector<TChunk>> bursts = {
        {ok1},
        {TChunk(ok2.begin(), ok2.begin() + 3), TChunk(ok2.begin() + 3, ok2.end())}, // split inside the gap
        {bad},
        {exc},
    };
    int64_t total = 0;
    std::thread peer([&] {
        for (const auto &burst : bursts) {
            for (const TChunk &c : burst)
                pty.WriteMaster(c);
            // Silence well beyond the gap ends the frame.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    for (const auto &burst : bursts)
        for (const TChunk &c : burst)
            total += int64_t(c.size());
    // Until every byte is stored and the last frame has gone quiet.
    const bool done = mftest::PumpUntil(
        [&] {
            Area().tmrUIRefreshTimer();
            return Form().Session().RxBytes() == total &&
                   ViewLines().filter(QStringLiteral("CRC")).size() == 4;
        },
        20000);
    peer.join();
    ASSERT_TRUE(done) << ViewLines().join(QLatin1Char('\n')).toStdString();

    const TFramingRule rule = Form().Session().FrameRule();
    const double charUs = Form().Session().FrameCharTimeUs();
    TFrameRenderOptions render = Form().Session().FrameRender();
    EXPECT_EQ(ExportLines(Store(), rule, charUs, render), ViewLines());
    EXPECT_EQ(PipelineLines(Store(), rule, charUs, render), ViewLines());
    const QStringList lines = ViewLines();
    ASSERT_EQ(4, lines.size()) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(3, lines.filter(QStringLiteral("CRC OK")).size());
    EXPECT_EQ(1, lines.filter(QStringLiteral("CRC BAD")).size());
    EXPECT_TRUE(lines[2].contains(QStringLiteral("CRC BAD")));
    const int off = View().LineCount() - int(lines.size());
    EXPECT_EQ(QColor(192, 0, 0), View().LineColor(off + 2)) << "a damaged frame is marked";
    EXPECT_EQ(kGreen, View().LineColor(off + 1));

    // In hex the view dumps each frame; its bytes and decode are the export's.
    Area().chkHexRecv->setChecked(true);
    render = Form().Session().FrameRender();
    ASSERT_TRUE(render.Hex);
    const QStringList hexExport = ExportLines(Store(), rule, charUs, render);
    ASSERT_EQ(4, hexExport.size());
    const int per = Area().HexRowBytes();
    const QStringList shown = ViewLines();
    int line = 0;
    for (const QString &entry : hexExport) {
        const QString body = entry.section(QLatin1String(" | "), 0, 0);
        const QString decode = entry.section(QLatin1String(" | "), 1);
        QStringList hexRows;
        for (int offset = 0; line < shown.size() && !shown[line].startsWith(QLatin1String("    | "));
             offset += per) {
            EXPECT_TRUE(shown[line].startsWith(QStringLiteral("%1  ").arg(offset, 4, 16, QLatin1Char('0')).toUpper()));
            hexRows << shown[line++].mid(6, per * 3 - 1).trimmed();
        }
        EXPECT_EQ(body, hexRows.join(QLatin1Char(' ')));
        ASSERT_LT(line, shown.size());
        EXPECT_EQ(QLatin1String("    | ") + decode, shown[line++]);
    }
    EXPECT_EQ(shown.size(), line);

    // The status line counts what the view decoded, and starts over on Clear.
    ASSERT_TRUE(Area().lblModbusStatus->isVisibleTo(&Form()));
    EXPECT_EQ(QString::fromStdString(Area().ViewMonitor().StatusLine()), Area().lblModbusStatus->text());
    EXPECT_EQ(1, Area().ViewMonitor().Stats().CrcErrors);
    EXPECT_EQ(1, Area().ViewMonitor().Stats().Exceptions);
    EXPECT_TRUE(Area().lblModbusStatus->text().contains(QStringLiteral("CRC errors 1")));

    // Lines cut across reads, by the line rule.
    Area().btnClearRecvClick();
    EXPECT_EQ(0, Area().ViewMonitor().Stats().CrcErrors);
    EXPECT_TRUE(Area().lblModbusStatus->text().contains(QStringLiteral("CRC errors 0")));
    Area().cmbDecode->setCurrentIndex(0);
    EXPECT_FALSE(Area().lblModbusStatus->isVisibleTo(&Form()));
    Area().chkHexRecv->setChecked(false);
    ChooseFraming(1);
    const std::vector<std::string> pieces = {"temp=2", "1.5\r\nhum=4", "0\r\n", "pres", "sure=1013\r\nend\r\n"};
    int64_t more = 0;
    for (const std::string &p : pieces) {
        ASSERT_TRUE(pty.WriteMaster(p));
        more += int64_t(p.size());
        // Each piece its own read: the view waits for it before the next.
        ASSERT_TRUE(mftest::PumpUntil(
            [&] {
                Area().tmrUIRefreshTimer();
                return Form().Session().RxBytes() == more;
            },
            10000));
    }
    ASSERT_TRUE(mftest::PumpUntil(
        [&] {
            Area().tmrUIRefreshTimer();
            return ViewLines().size() == 4;
        },
        10000))
        << ViewLines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ((QStringList{"temp=21.5", "hum=40", "pressure=1013", "end"}), ViewLines());
    render = Form().Session().FrameRender();
    EXPECT_EQ(ExportLines(Store(), Area().Framing(), charUs, render), ViewLines());
    EXPECT_EQ(PipelineLines(Store(), Area().Framing(), charUs, render), ViewLines());
    ASSERT_TRUE(ClickConnect(Form()) || !Form().IsPortOpen());
}

// The record search finds a word split by the boundary of its 4096-record
// blocks, in both directions.
// A Modbus session several times what a rebuild draws, its damaged
// answers, exceptions and time-outs spread through it: after a framing
// change the status line says the earlier records are being counted, and
// then gives the counts of the whole session, those a pass over every record
// finds; a clear during the count drops it.
TEST_F(ReceiveFramesTest, AfterARebuildTheModbusStatusCountsTheWholeSession)
{
    // Every exchange takes 16 bytes, so the rebuilt view (256 KiB) begins
    // with a request: no exchange is cut in two.
    const TChunk req = WithCrc("01 06 00 01 00 03");             // 8
    TChunk badEcho = req;                                           // 8
    badEcho.back() ^= 0x5A;
    const TChunk reqMulti = WithCrc("01 10 00 01 00 01 02 00 07"); // 11
    const TChunk exc = WithCrc("01 90 02");                         // 5
    const int32_t exchanges = 3 * (0x40000 / 16) + 1001;
    const uint64_t base = GetTickCount64Ms() - uint64_t(exchanges) * 20 - 100000;
    int64_t bad = 0, exceptions = 0;
    for (int32_t i = 0; i < exchanges; ++i) {
        const uint64_t t = base + uint64_t(i) * 20;
        // The slowest answer early, the quickest in the newest records.
        const uint64_t delay = i == 100 ? 15 : i == exchanges - 50 ? 3 : 4 + uint64_t(i % 5);
        const bool isBad = i % 7 == 3 && i != exchanges - 1;
        const bool isExc = !isBad && i % 11 == 5;
        const TChunk &q = isExc ? reqMulti : req;
        const TChunk &a = isExc ? exc : isBad ? badEcho : req;
        Store().Append(t, ddTX, q.data(), int32_t(q.size()));
        Store().Append(t + delay, ddRX, a.data(), int32_t(a.size()));
        bad += isBad;
        exceptions += isExc;
    }
    Area().cmbDecode->setCurrentIndex(1);
    ASSERT_TRUE(Area().ModbusDecode());
    ChooseFraming(5, "2");
    ASSERT_EQ("gap:2", Area().Framing().ToString());

    // What a pass over every record counts, the export's and the logs' way.
    const TFramingRule rule = Form().Session().FrameRule();
    TFramePipeline full(rule, Form().Session().FrameCharTimeUs(), Form().Session().FrameRender());
    TStoreRecord rec;
    const auto sink = [](const TFrame &, const std::string &) {};
    for (int32_t i = 0; i < Store().Count(); ++i)
        if (Store().GetRecord(i, rec))
            full.Feed(rec, i, sink);
    full.Flush(sink);
    const TModbusMonitor::TStats whole = full.Renderer().Monitor().Stats();
    ASSERT_EQ(exchanges, whole.Requests);
    ASSERT_EQ(bad, whole.CrcErrors);
    ASSERT_EQ(bad, whole.Timeouts) << "each damaged answer leaves its request to time out";
    ASSERT_EQ(exceptions, whole.Exceptions);
    ASSERT_EQ(exchanges - bad, whole.Responses);
    ASSERT_EQ(15.0, whole.MaxMs);
    ASSERT_EQ(3.0, whole.MinMs);
    ASSERT_LT(Area().ViewMonitor().Stats().Requests, exchanges) << "the view draws only the newest records";

    // The worker's result comes by the window's event loop: until then the
    // line says that it is counting.
    ASSERT_TRUE(Area().CountingModbus());
    EXPECT_TRUE(Area().lblModbusStatus->text().endsWith(QStringLiteral(" · counting the earlier records…")))
        << Area().lblModbusStatus->text().toStdString();
    ASSERT_TRUE(mftest::PumpUntil([&] { return !Area().CountingModbus(); }, 60000));
    EXPECT_EQ(TModbusMonitor::StatusLine(whole), Area().lblModbusStatus->text().toStdString());

    // In Chinese the same counts, and the counting note in its own words.
    I18n().SetLanguage(lgChinese);
    Area().cmbDecode->setCurrentIndex(0);
    Area().cmbDecode->setCurrentIndex(1);
    EXPECT_TRUE(Area().lblModbusStatus->text().endsWith(QStringLiteral(" · 正在统计更早的记录…")))
        << Area().lblModbusStatus->text().toStdString();
    ASSERT_TRUE(mftest::PumpUntil([&] { return !Area().CountingModbus(); }, 60000));
    EXPECT_EQ(TModbusMonitor::StatusLine(whole), Area().lblModbusStatus->text().toStdString());
    I18n().SetLanguage(lgEnglish);

    // A clear while the count runs drops it: its result never comes back.
    ChooseFraming(6, "3.5");
    ASSERT_TRUE(Area().CountingModbus());
    Area().btnClearRecvClick();
    EXPECT_FALSE(Area().CountingModbus());
    QCoreApplication::processEvents();
    EXPECT_EQ(0, Store().Count());
    EXPECT_EQ(QString::fromStdString(TModbusMonitor::StatusLine(TModbusMonitor::TStats{})),
              Area().lblModbusStatus->text());

    // Closing the window while a count runs cancels and joins it.
    for (int32_t i = 0; i < exchanges; ++i)
        Store().Append(base + uint64_t(i) * 20, ddTX, req.data(), int32_t(req.size()));
    Area().RebuildView();
    ASSERT_TRUE(Area().CountingModbus());
    FForm.reset();
}

TEST_F(ReceiveFramesTest, FindInRecordsFindsAMatchAcrossItsBlocks)
{
    for (int i = 0; i < 8192; ++i)
        StoreText(Store(), i == 4095 ? "nee" : i == 4096 ? "dle" : ".");
    for (bool backwards : {false, true}) {
        EXPECT_EQ(4096, TReceiveArea::FindInRecords(Store(), 0, Store().Count(), backwards, QStringLiteral("needle"),
                                                    false, false, "ASCII"))
            << backwards;
        EXPECT_EQ(4096, TReceiveArea::FindInRecords(Store(), 100, 8000, backwards, QStringLiteral("NEEDLE"), false,
                                                    false, "ASCII"))
            << backwards;
    }
}

// Backwards into a record that holds several matches: the last one is
// selected, the one nearest to where the search came from.
TEST_F(ReceiveFramesTest, FindBackwardsIntoARecordSelectsItsLastMatch)
{
    std::string filler(1000, '.');
    StoreText(Store(), "first marker A\nsecond marker B\nthird marker C\n");
    for (int r = 0; r < 600; ++r)
        StoreText(Store(), "R" + std::to_string(1000 + r) + " " + filler + "\n");
    Area().RebuildView();
    ASSERT_GT(Area().ViewFirstRecord(), 0);
    Area().edtSearch->setText(QStringLiteral("marker"));
    View().SetCaret(TRecvView::TPos{0, 0});
    Area().btnSearchPrevClick();
    ASSERT_EQ(QStringLiteral("marker"), View().SelectedText());
    EXPECT_EQ(QStringLiteral("third marker C"), View().Line(View().SelStart().Line));
    EXPECT_EQ(QStringLiteral("3/3 (from the session record; view paused)"), Area().lblSearchResult->text());
    Area().btnSearchPrevClick();
    EXPECT_EQ(QStringLiteral("second marker B"), View().Line(View().SelStart().Line));
    EXPECT_EQ(QStringLiteral("2/3"), Area().lblSearchResult->text());
}

// In the frame view the search reads the whole session as the view draws
// it: a word split across two reads is one frame and found beyond the
// view, forwards (wrapping) and backwards, in text and in the hex dump.
TEST_F(ReceiveFramesTest, FrameSearchCoversTheWholeSessionBothWays)
{
    ChooseFraming(1);
    StoreText(Store(), "boot nee");
    StoreText(Store(), "dle one\r\n");
    std::string filler(1000, '.');
    for (int r = 0; r < 600; ++r)
        StoreText(Store(), "R" + std::to_string(1000 + r) + " " + filler + "\r\n");
    StoreText(Store(), "tail\r\n");
    Area().RebuildView();
    ASSERT_GT(Area().ViewFirstRecord(), 2);
    ASSERT_FALSE(ViewLines().join(QLatin1Char('\n')).contains(QStringLiteral("needle")));
    Area().edtSearch->setText(QStringLiteral("NEEDLE"));
    struct TCase {
        bool Backwards;
        bool Wraps;
    };
    for (const TCase c : {TCase{false, true}, TCase{true, false}}) {
        Area().btnPauseClick(); // back to the newest data, caret at its end
        if (Area().Paused())
            Area().btnPauseClick();
        ASSERT_FALSE(Area().Paused());
        View().CaretToLastLine();
        Area().FindNext(c.Backwards);
        ASSERT_EQ(QStringLiteral("needle"), View().SelectedText()) << c.Backwards;
        EXPECT_EQ(QStringLiteral("boot needle one"), View().Line(View().SelStart().Line));
        EXPECT_EQ(c.Wraps, Area().lblSearchResult->text().contains(QStringLiteral("wrapped")))
            << Area().lblSearchResult->text().toStdString();
        EXPECT_TRUE(Area().lblSearchResult->text().startsWith(QStringLiteral("1/1 ")));
    }
    // The dump's hex column is searched as shown.
    EXPECT_EQ(0, TReceiveArea::FindInFrames(Store(), 0, Store().Count(), false, QStringLiteral("6e 65 65 64"),
                                            Area().Framing(), 0, [] {
                                                TFrameRenderOptions r;
                                                r.Hex = true;
                                                return r;
                                            }(),
                                            16));
    EXPECT_EQ(-1, TReceiveArea::FindInFrames(Store(), 1, Store().Count(), false, QStringLiteral("needle"),
                                             Area().Framing(), 0, TFrameRenderOptions{}, 16))
        << "a frame begun before the range is not in it";
    EXPECT_EQ(Store().Count() - 1, TReceiveArea::FindInFrames(Store(), 0, Store().Count(), true,
                                                              QStringLiteral("TAIL"), Area().Framing(), 0,
                                                              TFrameRenderOptions{}, 16));
}

// The new boxes carry their names and captions in both languages; the
// frame gap shows with the stamps and the row width with hex only, and a
// language switch keeps every choice.
TEST_F(ReceiveFramesTest, FrameControlsCarryNamesAndCaptionsInBothLanguages)
{
    for (const char *name : {"lblFraming", "cmbFraming", "edtFramingParam", "lblDecode", "cmbDecode", "chkFrameGap",
                             "lblHexWidth", "cmbHexWidth", "lblModbusStatus"})
        EXPECT_NE(nullptr, Form().findChild<QWidget *>(QString::fromLatin1(name))) << name;
    QWidget *bar = Area().pnlRecvToolbar;
    EXPECT_FALSE(Area().chkFrameGap->isVisibleTo(bar));
    EXPECT_FALSE(Area().cmbHexWidth->isVisibleTo(bar));
    Area().chkTimestamp->setChecked(true);
    EXPECT_TRUE(Area().chkFrameGap->isVisibleTo(bar));
    EXPECT_FALSE(Area().cmbHexWidth->isVisibleTo(bar));
    Area().chkHexRecv->setChecked(true);
    EXPECT_TRUE(Area().cmbHexWidth->isVisibleTo(bar));
    ChooseFraming(6);
    EXPECT_EQ(QStringLiteral("3.5"), Area().edtFramingParam->text()) << "t3.5 offered first";
    Area().cmbDecode->setCurrentIndex(1);
    Area().cmbHexWidth->setCurrentIndex(2);
    struct TCase {
        TLanguage Lang;
        const char *Framing, *Decode, *Gap, *Auto, *Chunk;
    };
    const TCase cases[] = {
        {lgEnglish, "Idle gap (character times)", "Modbus RTU", "Frame gap", "Auto", "Read chunk"},
        {lgChinese, "空闲间隔 (字符时间)", "Modbus RTU", "帧间隔", "自动", "按读取块"},
    };
    for (const TCase &c : cases) {
        I18n().SetLanguage(c.Lang, false);
        EXPECT_EQ(QString::fromUtf8(c.Framing), Area().cmbFraming->currentText());
        EXPECT_EQ(QString::fromUtf8(c.Chunk), Area().cmbFraming->itemText(0));
        EXPECT_EQ(QString::fromUtf8(c.Decode), Area().cmbDecode->currentText());
        EXPECT_EQ(QString::fromUtf8(c.Gap), Area().chkFrameGap->text());
        EXPECT_EQ(QString::fromUtf8(c.Auto), Area().cmbHexWidth->itemText(0));
        EXPECT_EQ("gap:3.5c", Area().Framing().ToString());
        EXPECT_TRUE(Area().ModbusDecode());
        EXPECT_EQ(16, Area().HexRowBytes());
        EXPECT_TRUE(Area().lblModbusStatus->text().startsWith(
            QString::fromStdString(TranslateFmt("MB_STATUS", 0, 0, 0, 0, 0, std::string("0.0 / 0.0 / 0.0")))))
            << Area().lblModbusStatus->text().toStdString();
    }
    I18n().SetLanguage(lgEnglish, false);
}
