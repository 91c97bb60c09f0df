// Receive export: the file format in the three encodings, the dialogs around
// it, the worker thread with its progress dialog, cancel and write failures.
#include "ModbusBytes.h"
#include "test_receive_area_fixture.h"

#include "FileSizeLimit.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <QTemporaryDir>

#include <atomic>
#include <filesystem>

#include "uLogManager.h"
#include "uToolkit.h"

using namespace recvtest;

namespace {

// Matches one whole entry stamp including the space after it, for example "[2024-01-02
// 03:04:05.678] [RX] ". The capture group keeps the direction, which Unstamp puts back.
const QRegularExpression kStamp(QStringLiteral("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[(RX|TX)\\] "));

// A file that cannot be opened yields a marker text instead of an empty array, so a missing export
// cannot pass for an empty one in a comparison.
QByteArray ReadAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

// Gives each test its own temporary folder and two ways to export. Export calls the static writer
// directly into memory, for checking the format. ExportThroughDialogs goes through the button
// handler with scripted answers, for checking dialogs, worker and files.
class ReceiveExportTest : public ReceiveAreaTest {
protected:
    QTemporaryDir FDir;
    QString Path(const char *name) const { return FDir.filePath(QString::fromLatin1(name)); }

    // Runs in the calling thread over the records stored at that moment, with no dialog or file
    // involved. It also checks on each call that the reported byte count equals what reached the
    // buffer, byte order mark included.
    QByteArray Export(const std::string &encoding, bool timestamps, bool hex)
    {
        QBuffer buf;
        buf.open(QIODevice::WriteOnly);
        const TExportResult r =
            TReceiveArea::ExportRecords(Store(), Store().Count(), buf, encoding, timestamps, hex);
        EXPECT_EQ(TExportStatus::Done, r.Status);
        EXPECT_EQ(buf.size(), r.BytesWritten);
        return buf.data();
    }
    // Stamps replaced by "<RX> "/"<TX> " so expectations stay readable.
    static QByteArray Unstamp(const QByteArray &in, const std::string &encoding)
    {
        // Stamps are ASCII, so a byte-level replacement is safe in every encoding.
        QString latin = QString::fromLatin1(in);
        // Latin-1 maps each byte to one character and back, so GBK and UTF-8 bytes outside the
        // stamps survive the round trip unchanged. The group \1 is RX or TX.
        latin.replace(kStamp, QStringLiteral("<\\1> "));
        (void)encoding;
        return latin.toLatin1();
    }
    // The answers must be queued before the click, since the handler asks for them while it runs.
    // The call returns once the export has ended, so callers can look at the file directly
    // afterwards. Timers set beforehand fire inside it, while the worker is writing.
    void ExportThroughDialogs(const QString &path, TExportOptions opts)
    {
        Dialogs().QueueExportOptions(opts);
        Dialogs().QueueSaveFile(path);
        Area().btnExportRecvClick();
    }
};

// One row of the format table. The expected bytes are compared after Unstamp, so stamped entries
// are written with "<RX> " or "<TX> " in front.
struct TFormatCase {
    const char *name;
    std::string encoding;
    bool timestamps;
    bool hex;
    std::vector<std::pair<TChunk, TDataDirection>> records;
    QByteArray expected;
};

TEST_F(ReceiveExportTest, ASplitReceivedCharacterIsNotJoinedToASentRecord)
{
    // 0xD6 is the first half of a GBK character. It is held back for the RX direction, the sent
    // "BC" passes by without touching it, and 0xD0 completes it in the third record, giving "D6
    // D0" and then "D".
    Chunk(Bytes({0x41, 0xD6}), ddRX);
    Chunk(Text("BC"), ddTX);
    Chunk(Bytes({0xD0, 0x44}), ddRX);
    // The literal is split after \xD0 because a hex escape takes in every hex digit that follows,
    // and D is one.
    EXPECT_EQ(Unstamp(Export("GBK", true, false), "GBK"),
              QByteArray("<RX> A\r\n<TX> BC\r\n<RX> \xD6\xD0" "D\r\n"));
}

TEST_F(ReceiveExportTest, WritesOneEntryPerRecord)
{
    // Each record becomes one entry ended by CR LF, even when its own text already ends in a line
    // feed: "c\n" gives "c\n\r\n". UTF-8 output starts with a byte order mark, in hex mode too,
    // while GBK and ASCII have none. Twenty bytes in hex stay on one line, as 19 times "11 " and a
    // last "11" without a space. In ASCII, 0x00 and 0x80 become dots but the tab is kept.
    const TFormatCase cases[] = {
        {"hex with stamps", "ASCII", true, true,
         {{Bytes({0x41, 0x42}), ddRX}, {Bytes({0x0D, 0x0A}), ddTX}},
         QByteArray("<RX> 41 42\r\n<TX> 0D 0A\r\n")},
        {"hex without stamps has no rows", "UTF-8", false, true,
         {{TChunk(20, 0x11), ddRX}},
         QByteArray("\xEF\xBB\xBF") + QByteArray("11 ").repeated(19) + QByteArray("11\r\n")},
        {"utf8 text keeps inner breaks", "UTF-8", false, false,
         {{Text("ab"), ddRX}, {Text("c\n"), ddRX}},
         QByteArray("\xEF\xBB\xBF" "ab\r\nc\n\r\n")},
        {"utf8 split character moves to the next entry of its direction", "UTF-8", true, false,
         {{Bytes({0x41, 0xE4, 0xB8}), ddRX}, {Text("x"), ddTX}, {Bytes({0xAD}), ddRX}},
         QByteArray("\xEF\xBB\xBF<RX> A\r\n<TX> x\r\n<RX> \xE4\xB8\xAD\r\n")},
        {"gbk carries a lead byte, no bom", "GBK", false, false,
         {{Bytes({0x41, 0xD6}), ddRX}, {Bytes({0xD0, 0x42}), ddRX}},
         QByteArray("A\r\n\xD6\xD0" "B\r\n")},
        {"gbk with stamps", "GBK", true, false,
         {{Bytes({0xD6, 0xD0}), ddTX}},
         QByteArray("<TX> \xD6\xD0\r\n")},
        {"ascii masks control and high bytes", "ASCII", false, false,
         {{Bytes({0x41, 0x00, 0x80, 0x09}), ddRX}},
         QByteArray("A..\t\r\n")},
        {"pending bytes at the end are dropped", "UTF-8", false, false,
         {{Bytes({0x41, 0xE4}), ddRX}},
         QByteArray("\xEF\xBB\xBF" "A\r\n")},
    };
    for (const TFormatCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so it is emptied first; otherwise an export would begin with
        // the records of the case before.
        Store().Clear();
        for (const auto &[bytes, dir] : c.records)
            Store().Append(GetTickCount64Ms(), dir, bytes.data(), int32_t(bytes.size()));
        EXPECT_EQ(c.expected, Unstamp(Export(c.encoding, c.timestamps, c.hex), c.encoding));
    }
}

TEST_F(ReceiveExportTest, ExportsTheWholeSessionNotJustTheView)
{
    std::string expected = "\xEF\xBB\xBF";
    // Each record is padded to 4000 characters plus a line feed, and its fill letter changes with
    // r, so a lost or swapped record shows up. Together they make 600,150 bytes, enough for the
    // view to drop its oldest part.
    for (int r = 0; r < 150; ++r) {
        std::string s = "record " + std::to_string(r) + " ";
        s.resize(4000, char('a' + r % 26));
        s += '\n';
        Receive(TChunk(s.begin(), s.end()));
        expected += s + "\r\n";
    }
    Area().RebuildView();
    // This is the premise of the test: unless the view has been cut, the file could have been made
    // from the view and the comparison below would prove nothing.
    EXPECT_TRUE(Area().ViewTruncated());
    // TExportOptions carries no encoding; the export takes it from the combo box of the receive
    // area.
    Area().cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
    const QString path = Path("whole.txt");
    ExportThroughDialogs(path, TExportOptions{false, false});
    EXPECT_EQ(QByteArray::fromStdString(expected), ReadAll(path));
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::Message));
    EXPECT_EQ(QStringLiteral("Exported to: ") + path, Dialogs().Last(TDialogKind::Message)->Text);
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::Error));
}

TEST_F(ReceiveExportTest, DialogsOfferOptionsAndATimeStampedName)
{
    // Something has to be stored, because an empty session ends with a message before the options
    // dialog appears.
    Receive(Text("x"));
    Area().chkTimestamp->setChecked(true);
    Dialogs().QueueCancel(TDialogKind::ExportOptions);
    Area().btnExportRecvClick();
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::ExportOptions));
    // The options dialog starts from the area's own check boxes: timestamps were just ticked and
    // hex was not. Cancelling it must end the export before a file name is asked for.
    EXPECT_EQ(QStringLiteral("ts=1 hex=0"), Dialogs().Last(TDialogKind::ExportOptions)->Detail);
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::SaveFile));

    // The answers are the reverse of the area's settings, so the checks at the end would notice if
    // they were written back to the check boxes.
    Dialogs().QueueExportOptions(TExportOptions{false, true});
    Dialogs().QueueCancel(TDialogKind::SaveFile);
    Area().btnExportRecvClick();
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::SaveFile));
    const TFileDialogRequest &req = Dialogs().FileRequests().back();
    EXPECT_EQ(QStringLiteral("Export Options"), req.Title);
    EXPECT_EQ(QStringLiteral("Text files (*.txt)|*.txt"), req.Filter);
    // The proposed name is eight digits, an underscore and six digits, such as
    // 20240102_030405.txt.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}_\\d{6}\\.txt$")).match(req.ProposedName).hasMatch())
        << req.ProposedName.toStdString();
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::Message));
    // The area's own options are untouched by the dialog's.
    EXPECT_TRUE(Area().chkTimestamp->isChecked());
    EXPECT_FALSE(Area().chkHexRecv->isChecked());
}

// Raw export: every byte value, in order, exactly as received; sent data,
// stamps, line breaks and byte order marks are not added.
TEST_F(ReceiveExportTest, RawExportIsByteExactWithTheReceivedDataAndLeavesOutSent)
{
    // Each of the 256 byte values occurs once, at the index equal to its value, so a changed,
    // dropped or added byte makes the comparison fail.
    TChunk all;
    for (int b = 0; b < 256; ++b)
        all.push_back(uint8_t(b));
    Area().cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
    Area().chkTimestamp->setChecked(true);
    // Chunks that split UTF-8 sequences and CR LF pairs, with sent data between.
    Receive(TChunk(all.begin(), all.begin() + 13));
    Send(Text("AT\r\n"));
    Receive(TChunk(all.begin() + 13, all.begin() + 200));
    Send(Bytes({0x00, 0xFF}));
    Receive(TChunk(all.begin() + 200, all.end()));

    const QString path = Path("raw");
    // Timestamps and hex are switched on together with raw to show that raw takes precedence over
    // both.
    Dialogs().QueueExportOptions(TExportOptions{true, true, true});
    Dialogs().QueueSaveFile(path);
    Area().btnExportRecvClick();
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::SaveFile));
    const TFileDialogRequest &req = Dialogs().FileRequests().back();
    EXPECT_EQ(QStringLiteral("Binary files (*.bin)|*.bin|All files (*)|*"), req.Filter);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8}_\\d{6}\\.bin$")).match(req.ProposedName).hasMatch())
        << req.ProposedName.toStdString();
    ASSERT_EQ(0, Dialogs().Count(TDialogKind::Error));
    // The path was given without an extension, and the export added .bin for the raw format.
    const QByteArray got = ReadAll(Path("raw.bin"));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(all.data()), int(all.size())), got);

    QBuffer buf;
    buf.open(QIODevice::WriteOnly);
    const TExportResult r = TReceiveArea::ExportRawRecords(Store(), Store().Count(), buf);
    EXPECT_EQ(TExportStatus::Done, r.Status);
    // The store holds five records and its full count is passed in, but the two sent ones are
    // skipped and not counted as written. The received ones add up to 13 + 187 + 56 = 256 bytes.
    EXPECT_EQ(3, r.RecordsWritten);
    EXPECT_EQ(256, r.BytesWritten);
}

// A failed or cancelled export leaves the file that was there as it was, and
// no temporary file beside it.
TEST_F(ReceiveExportTest, FailedExportLeavesTheOldFileUntouched)
{
    // 100 records of 4000 bytes make 400,000 bytes, well above the 65,536 byte limit set below, so
    // the export is bound to hit it.
    for (int r = 0; r < 100; ++r)
        Receive(TChunk(4000, 'q'));
    const QString path = Path("kept.txt");
    {
        // The inner block closes the file, so the earlier text is on disk before the exports run.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("the earlier export\r\n");
    }
#ifdef _WIN32
    GTEST_SKIP() << "no file size limit stands in for a full disk on Windows";
#else
    {
        TFileSizeLimit limit(64 * 1024);
        // Without a working limit both exports would succeed and replace the file, so the test
        // stops here rather than fail in a misleading way.
        ASSERT_TRUE(limit.Active());
        // Text and raw export are both tried against the same target, which accounts for the two
        // error boxes expected below.
        for (const bool raw : {false, true}) {
            Dialogs().QueueExportOptions(TExportOptions{false, false, raw});
            Dialogs().QueueSaveFile(path);
            Area().btnExportRecvClick();
        }
    }
#endif
    EXPECT_EQ(2, Dialogs().Count(TDialogKind::Error));
    EXPECT_EQ(QByteArray("the earlier export\r\n"), ReadAll(path));
    // Hidden files are listed as well, so a leftover temporary file with a hidden name would be
    // found too.
    EXPECT_EQ(QStringList{QStringLiteral("kept.txt")}, QDir(FDir.path()).entryList(QDir::Files | QDir::Hidden))
        << "no temporary file is left";
}

TEST_F(ReceiveExportTest, EmptySessionHasNothingToExport)
{
    // The session is emptied by clearing it after reception, so the check rests on the stored
    // records and not on whether anything ever arrived.
    Receive(Text("gone"));
    Area().btnClearRecvClick();
    Area().btnExportRecvClick();
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::Message));
    EXPECT_EQ(QStringLiteral("No data to export"), Dialogs().Last(TDialogKind::Message)->Text);
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::ExportOptions));
}

TEST_F(ReceiveExportTest, ReplacesAnExistingFile)
{
    const QString path = Path("again.txt");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The old content is far longer than the new, so an overwrite without truncation would
        // leave a tail of Z behind.
        f.write(QByteArray(10000, 'Z'));
    }
    Receive(Text("new"));
    ExportThroughDialogs(path, TExportOptions{false, false});
    // The encoding is left at the form's starting choice, and the expected bytes contain no byte
    // order mark.
    EXPECT_EQ(QByteArray("new\r\n"), ReadAll(path));
}

TEST_F(ReceiveExportTest, UncreatableFileIsReportedNotDone)
{
    Receive(Text("data"));
    // The parent folder does not exist and the export is not expected to create it, so opening the
    // output fails before a record is written.
    const QString path = Path("missing-folder/out.txt");
    ExportThroughDialogs(path, TExportOptions{false, false});
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::Message));
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::Error));
    // Named as the platform writes paths (backslashes on Windows).
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Error)->Text.contains(QDir::toNativeSeparators(path)))
        << Dialogs().Last(TDialogKind::Error)->Text.toStdString();
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(ReceiveExportTest, WriteFailureMidwayIsReportedAndThePartialFileRemoved)
{
#ifdef _WIN32
    GTEST_SKIP() << "a full disk is simulated with a file size limit (setrlimit), which Windows does not have";
#else
    // A file size limit makes writes fail part way, as a full disk would.
    for (int r = 0; r < 100; ++r)
        Receive(TChunk(4000, 'q'));
    const QString path = Path("limited.txt");
    {
        // The limit object lives only in this block, so the checks afterwards run once it is gone.
        TFileSizeLimit limit(64 * 1024);
        ASSERT_TRUE(limit.Active());
        Dialogs().QueueExportOptions(TExportOptions{false, false});
        Dialogs().QueueSaveFile(path);
        Area().btnExportRecvClick();
    }
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::Message));
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::Error));
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Error)->Text.contains(path));
    // There was no earlier file at this path, so after the failure nothing may exist there.
    EXPECT_FALSE(QFile::exists(path));
#endif
}

TEST_F(ReceiveExportTest, FailingDeviceStopsThePlainExport)
{
    Store().Append(1, ddRX, reinterpret_cast<const uint8_t *>("abc"), 3);
    QBuffer readOnly;
    // A buffer opened for reading refuses writes, which gives a write failure without a disk. The
    // exporter must return the status with an error text.
    readOnly.open(QIODevice::ReadOnly);
    const TExportResult r = TReceiveArea::ExportRecords(Store(), Store().Count(), readOnly, "ASCII", false, false);
    EXPECT_EQ(TExportStatus::WriteFailed, r.Status);
    EXPECT_FALSE(r.Error.isEmpty());
}

TEST_F(ReceiveExportTest, WorkerExportsTheStartingRecordsWhileReceptionGoesOn)
{
    // 400 records are enough to pass the progress report at 256 where the worker is held. Every
    // third one, starting with the first, is a sent record.
    for (int r = 0; r < 400; ++r) {
        std::string s = "line " + std::to_string(r) + "\n";
        Store().Append(GetTickCount64Ms(), r % 3 ? ddRX : ddTX, reinterpret_cast<const uint8_t *>(s.data()),
                       int32_t(s.size()));
    }
    const int32_t before = Store().Count();
    // Taken before the late record arrives, this is what the worker's file must match.
    const QByteArray reference = Export("UTF-8", true, false);

    // The worker waits at record 256 until the window has stored new data,
    // which proves the window keeps receiving while the file is written.
    std::atomic<bool> stored{false};
    // The hook runs on the worker thread while the timer's code runs on the window's thread, hence
    // the atomic flag. The wait ends after at most 500 times 10 ms, about five seconds, so a
    // blocked window makes the test fail instead of hang.
    Area().ExportProgressHook = [&](int32_t done) {
        if (done == 256) {
            for (int i = 0; i < 500 && !stored.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // A zero timer fires when the event loop next runs, which here happens inside the export call
    // while the progress dialog is up.
    QTimer::singleShot(0, &Area(), [&]() {
        Form().RecvQueue()->Push("late\n", 5, ddRX);
        Area().tmrUIRefreshTimer();
        stored.store(true);
    });
    Area().cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
    const QString path = Path("worker.txt");
    ExportThroughDialogs(path, TExportOptions{true, false});
    EXPECT_TRUE(stored.load());
    // The late record is in the store but not in the file: the export keeps to the record count it
    // started with.
    EXPECT_EQ(before + 1, Store().Count());
    EXPECT_EQ(Unstamp(reference, "UTF-8"), Unstamp(ReadAll(path), "UTF-8"));
    EXPECT_EQ(1, Dialogs().Count(TDialogKind::Message));
    // "late" ends in a line feed, so the last line of the view is empty and the text is on the one
    // before it.
    EXPECT_TRUE(View().Line(View().LineCount() - 2).endsWith(QStringLiteral("late")));
}

TEST_F(ReceiveExportTest, SecondExportWhileOneRunsIsRefusedNotReportedDone)
{
    for (int r = 0; r < 1000; ++r)
        Store().Append(GetTickCount64Ms(), ddRX, reinterpret_cast<const uint8_t *>("0123456789\n"), 11);
    std::atomic<bool> asked{false};
    // Holds the first export at record 256 until both further attempts are over, so they are sure
    // to meet a running export.
    Area().ExportProgressHook = [&](int32_t done) {
        if (done == 256) {
            for (int i = 0; i < 500 && !asked.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const QString second = Path("second.txt");
    TExportResult refused;
    // Preset to the opposite of what is expected, so the check below fails if the direct run never
    // happens.
    refused.Status = TExportStatus::Done;
    QTimer::singleShot(0, &Area(), [&]() {
        // While the first export writes: the button handler and a direct run.
        Dialogs().QueueExportOptions(TExportOptions{false, false});
        // These answers should stay unused: the handler must refuse before it asks anything, which
        // the dialog counts at the end confirm.
        Dialogs().QueueSaveFile(second);
        Area().btnExportRecvClick();
        refused = Area().RunExport(second, false, false);
        asked.store(true);
    });
    const QString first = Path("first.txt");
    ExportThroughDialogs(first, TExportOptions{false, false});
    EXPECT_TRUE(asked.load());
    EXPECT_EQ(TExportStatus::Cancelled, refused.Status);
    EXPECT_FALSE(QFile::exists(second));
    // 11 bytes of record plus CR LF make 13 bytes per entry, so the refused attempts neither cut
    // short nor added to the first file.
    EXPECT_EQ(13 * 1000, ReadAll(first).size());   // each record and its CR LF
    // Only the first export asked its questions and reported done.
    EXPECT_EQ(1, Dialogs().Count(TDialogKind::ExportOptions));
    EXPECT_EQ(1, Dialogs().Count(TDialogKind::SaveFile));
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::Message));
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Message)->Text.contains(first));
    EXPECT_FALSE(Dialogs().Last(TDialogKind::Message)->Text.contains(second));
}

TEST_F(ReceiveExportTest, AnExceptionInTheWorkerEndsInTheErrorBoxAndRemovesThePartialFile)
{
    for (int r = 0; r < 1000; ++r)
        Store().Append(GetTickCount64Ms(), ddRX, reinterpret_cast<const uint8_t *>("0123456789\n"), 11);
    // As a store read error half way would.
    Area().ExportProgressHook = [](int32_t done) {
        if (done == 512)
            throw std::runtime_error("store read failed");
    };
    const QString path = Path("thrown.txt");
    ExportThroughDialogs(path, TExportOptions{false, false});
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::Message));
    ASSERT_EQ(1, Dialogs().Count(TDialogKind::Error));
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Error)->Text.contains(QStringLiteral("store read failed")))
        << Dialogs().Last(TDialogKind::Error)->Text.toStdString();
    EXPECT_FALSE(QFile::exists(path));
    // The running flag must be reset on this path too, or later exports and clears would be
    // refused.
    EXPECT_FALSE(Area().Exporting());
}

TEST_F(ReceiveExportTest, ClearDuringAnExportIsRefusedWithAMessage)
{
    for (int r = 0; r < 1000; ++r)
        Store().Append(GetTickCount64Ms(), ddRX, reinterpret_cast<const uint8_t *>("0123456789\n"), 11);
    std::atomic<bool> asked{false};
    Area().ExportProgressHook = [&](int32_t done) {
        if (done == 256) {
            for (int i = 0; i < 500 && !asked.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // The clear is tried while the worker waits at record 256, when it still has to read most of
    // the store.
    QTimer::singleShot(0, &Area(), [&]() {
        Area().btnClearRecvClick();
        asked.store(true);
    });
    const QString path = Path("kept.txt");
    ExportThroughDialogs(path, TExportOptions{false, false});
    EXPECT_TRUE(asked.load());
    EXPECT_EQ(1000, Store().Count()) << "nothing cleared";
    // The file holds all 1000 records with 11 bytes and a CR LF each, so the refused clear did not
    // disturb the export.
    EXPECT_EQ(11 * 1000 + 2 * 1000, ReadAll(path).size());
    ASSERT_EQ(2, Dialogs().Count(TDialogKind::Message)) << "the refusal, then the export's done";
    QStringList messages;
    // The messages are gathered in the order shown; the refusal comes first because it appears
    // while the export is still running.
    for (const auto &d : Dialogs().Shown())
        if (d.Kind == TDialogKind::Message)
            messages << d.Text;
    EXPECT_EQ(messages.value(0),
              QStringLiteral("An export is running; the receive area can be cleared once it has ended."));
}

TEST_F(ReceiveExportTest, CancelledExportLeavesNoFileAndNoMessage)
{
    for (int r = 0; r < 2000; ++r)
        Store().Append(GetTickCount64Ms(), ddRX, reinterpret_cast<const uint8_t *>("0123456789\n"), 11);
    std::atomic<bool> cancelled{false};
    Area().ExportProgressHook = [&](int32_t done) {
        if (done == 512) {
            for (int i = 0; i < 500 && !cancelled.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // The progress dialog exists only during the export, so it is looked up by object name from
    // the timer and not before the call.
    QTimer::singleShot(0, &Area(), [&]() {
        auto *dlg = Form().findChild<QProgressDialog *>(QStringLiteral("dlgExportProgress"));
        // A failed assertion here leaves just the lambda. The flag then stays false, the worker
        // goes on after its bounded wait, and the check after the export reports it.
        ASSERT_NE(nullptr, dlg);
        // As the user does: the dialog's cancel button.
        auto *button = dlg->findChild<QPushButton *>();
        ASSERT_NE(nullptr, button);
        button->click();
        // Set after the click, so the worker resumes with the cancel request already made and
        // stops well short of record 2000.
        cancelled.store(true);
    });
    const QString path = Path("cancelled.txt");
    ExportThroughDialogs(path, TExportOptions{false, true});
    EXPECT_TRUE(cancelled.load());
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(QDir(FDir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty()) << "no temporary file is left";
    // Cancelling is the user's own choice, so it ends silently, neither as done nor as an error.
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::Message));
    EXPECT_EQ(0, Dialogs().Count(TDialogKind::Error));
    EXPECT_FALSE(Area().Exporting());
    // The area must be back in its idle state, with clearing possible again.
    EXPECT_TRUE(Area().btnClearRecv->isEnabled());
}

// ---------------------------------------------------------------------------
// Export as shown: one entry per frame.

struct TFrameRec {
    TDataDirection Dir;
    uint64_t TickUs;
    TChunk Data;
};

TCaptureStamp StampAt(uint64_t tickUs)
{
    TCaptureStamp st;
    st.TickUs = tickUs;
    st.WallUs = 1'700'000'000'000'000 + int64_t(tickUs);
    return st;
}

class ExportAsShownTest : public ReceiveExportTest {
protected:
    void Put(const std::vector<TFrameRec> &recs)
    {
        Store().Clear();
        for (const TFrameRec &r : recs)
            Store().Append(StampAt(r.TickUs), r.Dir, r.Data.data(), int32_t(r.Data.size()));
    }
    QByteArray Frames(const char *rule, const TFrameRenderOptions &render, double charUs = 0)
    {
        TFramingRule fr;
        std::string why;
        EXPECT_TRUE(TFramingRule::Parse(rule, fr, why)) << why;
        QBuffer buf;
        buf.open(QIODevice::WriteOnly);
        const TExportResult r = TReceiveArea::ExportFrames(Store(), Store().Count(), buf, fr, charUs, render);
        EXPECT_EQ(TExportStatus::Done, r.Status);
        EXPECT_EQ(buf.size(), r.BytesWritten);
        return buf.data();
    }
};

TEST_F(ExportAsShownTest, OneEntryPerFrameInTheChosenForm)
{
    I18n().SetLanguage(lgEnglish, false);
    TFrameRenderOptions text, hex, gbk, decode, stamped;
    hex.Hex = true;
    gbk.Encoding = "GBK";
    decode.Hex = decode.Modbus = true;
    stamped.Timestamps = true;
    stamped.Encoding = "UTF-8";
    const TChunk request = WithCrc("01 03 00 00 00 01");
    TChunk damaged = WithCrc("01 03 02 00 2A");
    damaged.back() ^= 0xFF;
    struct Case {
        const char *name;
        const char *rule;
        TFrameRenderOptions render;
        std::vector<TFrameRec> recs;
        QByteArray expected;
    };
    const std::vector<Case> cases = {
        {"lines split across reads are whole, as received", "line", text,
         {{ddRX, 0, Text("tem")}, {ddRX, 10, Text("p=21\r\nhu")}, {ddRX, 20, Text("m=40\r\n")}},
         QByteArray("temp=21\r\nhum=40\r\n")},
        {"the frame open at the end is written too", "line", text, {{ddRX, 0, Text("a\nb")}}, QByteArray("a\r\nb\r\n")},
        {"a change of direction ends a frame", "line", hex,
         {{ddRX, 0, Text("ab")}, {ddTX, 5, Text("c\n")}}, QByteArray("61 62\r\n63 0A\r\n")},
        {"gap frames across reads", "gap:5", hex,
         {{ddRX, 0, Bytes({1, 2})}, {ddRX, 1000, Bytes({3})}, {ddRX, 9000, Bytes({4})}},
         QByteArray("01 02 03\r\n04\r\n")},
        {"GBK text, no byte order mark", "fixed:2", gbk, {{ddRX, 0, Bytes({0xD6, 0xD0, 0x41, 0x42})}},
         QByteArray("\xD6\xD0\r\nAB\r\n")},
        {"UTF-8 with stamps and its mark", "line", stamped, {{ddTX, 0, Text("AT\r")}},
         QByteArray("\xEF\xBB\xBF<TX> AT\r\n")},
        {"decoded, CRC checked", "gap:5", decode, {{ddTX, 0, request}, {ddRX, 20000, damaged}},
         QByteArray("01 03 00 00 00 01 84 0A | Slave 1 \xC2\xB7 03 Read Holding Registers \xC2\xB7 request \xC2\xB7 "
                    "address 0 (0x0000) \xC2\xB7 quantity 1 (0x0001) \xC2\xB7 CRC OK\r\n"
                    "01 03 02 00 2A 39 64 | Slave 1 \xC2\xB7 03 Read Holding Registers \xC2\xB7 response \xC2\xB7 "
                    "byte count 2 \xC2\xB7 values 42 (0x002A) \xC2\xB7 CRC BAD, expected 39 9B\r\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Put(c.recs);
        EXPECT_EQ(c.expected, Unstamp(Frames(c.rule, c.render), c.render.Encoding)) << Frames(c.rule, c.render).toStdString();
    }
}

TEST_F(ExportAsShownTest, TheDialogsChoiceUsesTheViewsFramingAndIsRemembered)
{
    Put({{ddRX, 0, Text("tem")}, {ddRX, 10, Text("p=21\r\nhu")}, {ddRX, 20, Text("m=40\r\n")}});
    TFramingRule line;
    std::string why;
    ASSERT_TRUE(TFramingRule::Parse("line", line, why));
    Area().SetFraming(line);
    EXPECT_FALSE(Area().ExportAsShown());
    const QString path = Path("frames.txt");
    TExportOptions opts;
    opts.AsShown = true;
    ExportThroughDialogs(path, opts);
    EXPECT_EQ(QByteArray("temp=21\r\nhum=40\r\n"), ReadAll(path));
    EXPECT_TRUE(Area().ExportAsShown());
    // The per-record form is still there, unchanged.
    const QString perRecord = Path("records.txt");
    ExportThroughDialogs(perRecord, TExportOptions{});
    EXPECT_EQ(QByteArray("tem\r\np=21\r\nhu\r\nm=40\r\n\r\n"), ReadAll(perRecord));
    EXPECT_FALSE(Area().ExportAsShown());
}

TEST_F(ExportAsShownTest, TheFrameLogHoldsTheSameFramesAsTheExport)
{
    I18n().SetLanguage(lgEnglish, false);
    // A request, its response in two reads 1 ms apart, a line of text.
    const TChunk response = WithCrc("01 03 02 00 2A");
    const std::vector<TFrameRec> recs = {{ddTX, 1000, WithCrc("01 03 00 00 00 01")},
                                         {ddRX, 30000, TChunk(response.begin(), response.begin() + 4)},
                                         {ddRX, 31000, TChunk(response.begin() + 4, response.end())},
                                         {ddRX, 90000, Text("hello\r\n")}};
    TLogExtras x;
    x.FrameLog = true;
    std::string why;
    ASSERT_TRUE(TFramingRule::Parse("gap:10", x.Rule, why));
    x.Render.Hex = x.Render.Modbus = true;
    x.Render.Encoding = "UTF-8";
    TLogManager log;
    log.SetExtras(x);
    ASSERT_TRUE(log.Start(std::filesystem::u8path(FDir.path().toStdString()), "P"));
    // The same records stamped ahead of the clock: the writer's look at
    // the time closes no frame before their stamps say so.
    const uint64_t ahead = TCaptureClock::Now().TickUs + 3'600'000'000ull;
    Store().Clear();
    for (const TFrameRec &r : recs) {
        Store().Append(StampAt(ahead + r.TickUs), r.Dir, r.Data.data(), int32_t(r.Data.size()));
        ASSERT_EQ(qrOk, log.Queue().Push(r.Data.data(), int32_t(r.Data.size()), r.Dir, StampAt(ahead + r.TickUs)));
    }
    log.Stop();
    const QByteArray exported = Frames("gap:10", x.Render);
    EXPECT_EQ(exported.mid(3), ReadAll(QString::fromStdString(log.FramesFileName())));
    EXPECT_EQ(3, exported.count("\r\n")) << exported.toStdString();
    EXPECT_TRUE(exported.contains("response in 29.0 ms")) << exported.toStdString();
}

} // namespace
