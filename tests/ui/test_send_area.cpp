// The send area on a real pseudo-terminal: what goes on the line for text
// and hexadecimal input, what is recorded, auto send and the CRC button.
#include "test_send_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <utility>

#include "uFileSendPanel.h"
#include "uTerminalSession.h"

namespace {

// GoogleTest takes the suite name from the fixture class, so this empty subclass groups the plain
// tests under their own name; set-up and helpers such as Send(), Receive() and PeerRead() come
// from SendFormTest.
class SendAreaTest : public SendFormTest {};

TEST_F(SendAreaTest, PortClosedSendsAndRecordsNothing)
{
    Send().memoSend->setPlainText(QStringLiteral("AB"));
    Send().btnSendClick();
    // ASSERT rather than EXPECT, because the next line dereferences the last message and must not
    // run when there is none.
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text, QStringLiteral("Serial port is not open"));
    EXPECT_EQ(Receive().TxBytes(), 0);
    EXPECT_EQ(FForm->Store()->Count(), 0);
}

TEST_F(SendAreaTest, TheReceiveAreasEncodingGovernsSentText)
{
    OpenPort();
    Send().memoSend->setPlainText(QString::fromUtf8("中a"));
    for (const auto &[encoding, wire] : std::vector<std::pair<QString, Bytes>>{
             {QStringLiteral("GBK"), {0xD6, 0xD0, 0x61}},
             {QStringLiteral("UTF-8"), {0xE4, 0xB8, 0xAD, 0x61}}}) {
        Receive().cmbEncoding->setCurrentText(encoding);
        Send().btnSendClick();
        EXPECT_EQ(PeerRead(wire.size() + 1, 200), wire) << encoding.toStdString();
        ASSERT_TRUE(SendsDone());
    }
    EXPECT_EQ(FDialogs->Shown().size(), 0u);

    // ASCII cannot carry it: nothing goes out as question marks.
    Receive().cmbEncoding->setCurrentText(QStringLiteral("ASCII"));
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(1, 200), Bytes{});
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text,
              QString::fromUtf8("The character \"中\" cannot be represented in ASCII; nothing was sent."));
    EXPECT_EQ(Send().memoSend->toPlainText(), QString::fromUtf8("中a")) << "the text stays for a fix";
}

TEST_F(SendAreaTest, CtrlEnterSendsAndEnterAloneAddsALineBreak)
{
    OpenPort();
    Send().memoSend->setPlainText(QStringLiteral("AB"));
    Send().memoSend->moveCursor(QTextCursor::End);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(Send().memoSend, &enter);
    EXPECT_EQ(Send().memoSend->toPlainText(), QStringLiteral("AB\n"));
    EXPECT_EQ(PeerRead(1, 100), Bytes{});
    Send().memoSend->setPlainText(QStringLiteral("AB"));
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        QKeyEvent ctrlEnter(QEvent::KeyPress, key, Qt::ControlModifier);
        QCoreApplication::sendEvent(Send().memoSend, &ctrlEnter);
        EXPECT_EQ(PeerRead(3, 200), BytesOf("AB"));
        ASSERT_TRUE(SendsDone());
    }
    EXPECT_EQ(Send().memoSend->toPlainText(), QStringLiteral("AB"));
    EXPECT_EQ(Send().btnSend->toolTip(), QStringLiteral("Send (Ctrl+Enter)"));
}

// Qt's toPlainText() turns a no-break space into a space and a line separator into a newline, so
// building the sent text from it would fail here: U+00A0 has to arrive as C2 A0 and U+2028 as E2
// 80 A8, while only the "\n" becomes CR LF.
TEST_F(SendAreaTest, TheBoxIsSentAsTypedWithOnlyRealLineBreaksTurnedIntoCrLf)
{
    OpenPort();
    Receive().cmbEncoding->setCurrentText(QStringLiteral("UTF-8"));
    // A no-break space and a line separator are characters, not layout.
    Send().memoSend->setPlainText(QString::fromUtf8("a\u00A0b\u2028c\nd"));
    Send().btnSendClick();
    // The literal is split before "b" and "c" because both are hex digits and would otherwise be
    // read as part of the preceding \x escape.
    EXPECT_EQ(PeerRead(14, 200), BytesOf("a\xC2\xA0" "b\xE2\x80\xA8" "c\r\nd"));
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(SendAreaTest, SendButtonReadsTheBoxWithCrLfLineBreaksAndTheOptions)
{
    OpenPort();
    Send().memoSend->setPlainText(QStringLiteral("AB\nCD"));
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(7, 200), BytesOf("AB\r\nCD"));
    ASSERT_TRUE(SendsDone());

    Send().chkSendNewLine->setChecked(true);
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(9, 200), BytesOf("AB\r\nCD\r\n"));
    ASSERT_TRUE(SendsDone());

    // HEX clears and locks the new-line option; the text is not converted.
    Send().memoSend->setPlainText(QStringLiteral("41 42"));
    Send().chkHexSend->setChecked(true);
    EXPECT_FALSE(Send().chkSendNewLine->isChecked());
    EXPECT_FALSE(Send().chkSendNewLine->isEnabled());
    EXPECT_EQ(Send().memoSend->toPlainText(), QStringLiteral("41 42"));
    Send().btnSendClick();
    EXPECT_EQ(PeerRead(3, 200), BytesOf("AB"));
    ASSERT_TRUE(SendsDone());
    Send().chkHexSend->setChecked(false);
    EXPECT_TRUE(Send().chkSendNewLine->isEnabled());
    EXPECT_FALSE(Send().chkSendNewLine->isChecked()) << "unchecking HEX does not bring the new line back";

    EXPECT_EQ(FDialogs->Shown().size(), 0u);
    EXPECT_EQ(Receive().TxBytes(), 6 + 8 + 2);
    EXPECT_EQ(Receive().lblTxCount->text(), QStringLiteral("TX: 16 bytes"));
}

#ifndef _WIN32
// A file going out to a device that does not take it (the peer reads
// nothing): the send button and Ctrl+Enter refuse with a message, and
// closing the window neither waits for the line nor leaves the store behind.
TEST_F(SendAreaTest, DuringAFileSendTheButtonAndCtrlEnterRefuseAndClosingTheWindowDoesNotWait)
{
    OpenPort();
    const std::filesystem::path file = std::filesystem::path(FDir.path().toStdString()) / "big.bin";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'f');
    // Longer than the exit watchdog allows a shutdown.
    FForm->Session().Engine().Port().DeadlockTimeout = 60000;
    ASSERT_TRUE(FForm->FileSendPanel().StartFile(QString::fromStdString(file.string())));
    ASSERT_TRUE(FForm->Session().FileSending());

    Send().memoSend->setPlainText(QStringLiteral("AB"));
    Send().btnSendClick();
    QKeyEvent ctrlEnter(QEvent::KeyPress, Qt::Key_Return, Qt::ControlModifier);
    QCoreApplication::sendEvent(Send().memoSend, &ctrlEnter);
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 2);
    for (const auto &shown : FDialogs->Shown())
        EXPECT_EQ(shown.Text, QStringLiteral("A file is being sent; cancel it or wait until it is done"));
    for (const Bytes &tx : StoredTx())
        EXPECT_EQ(std::count(tx.begin(), tx.end(), 'A'), 0) << "nothing of the send box went out";

    const std::string storeFile = FForm->Session().StoreFileName();
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::u8path(storeFile)));
    ASSERT_TRUE(FForm->Session().FileSending()) << "the line is still held";
    const auto closing = std::chrono::steady_clock::now();
    FForm.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(20)) << "the close waited for the line";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(storeFile)));
}
#endif

// A line slower than the timers: a tick that finds the last command still
// going out sends nothing and says nothing, and the timers go on; once the
// line has taken it, the next tick sends.
TEST_F(SendAreaTest, TimerTicksWhileTheLastCommandIsStillGoingOutSendNothing)
{
    OpenPort();
    FForm->Session().Engine().Port().DeadlockTimeout = 60000;
    const std::string big(256 << 10, 'a'); // more than the pty holds; the peer does not read yet
    Send().memoSend->setPlainText(QString::fromStdString(big));
    Send().chkAutoSend->setChecked(true);
    Send().tmrAutoSendTimer();
    ASSERT_TRUE(FForm->Session().SendPending());
    Send().tmrAutoSendTimer();
    EXPECT_TRUE(Send().AutoSendActive());
    EXPECT_EQ(Send().AutoSendCount(), 2) << "every tick counts, as one with nothing to send";
    Send().StopAutoSend();

    SetLibrary({Cmd("z", "Z", false, false, true)});
    Panel().btnBatchStartClick();
    Panel().tmrBatchSendTimer();
    EXPECT_TRUE(Panel().BatchRunning());
    EXPECT_EQ(Panel().BatchPos(), 0) << "nothing sent while the line is busy";
    EXPECT_TRUE(FDialogs->Shown().empty()) << FDialogs->Shown().front().Text.toStdString();

    EXPECT_EQ(PeerRead(big.size(), 20000), BytesOf(big)) << "the one command, once";
    ASSERT_TRUE(SendsDone());
    Panel().tmrBatchSendTimer();
    EXPECT_EQ(PeerRead(1, 5000), BytesOf("Z"));
    ASSERT_TRUE(SendsDone());
    EXPECT_EQ(Receive().TxBytes(), static_cast<int64_t>(big.size()) + 1);
    EXPECT_TRUE(FDialogs->Shown().empty());
}

TEST_F(SendAreaTest, BadHexFromTheButtonShowsTheTokenOnce)
{
    OpenPort();
    Send().chkHexSend->setChecked(true);
    Send().memoSend->setPlainText(QStringLiteral("01 0G 02"));
    Send().btnSendClick();
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_EQ(FDialogs->Shown()[0].Kind, TDialogKind::Message);
    EXPECT_EQ(FDialogs->Shown()[0].Text, QStringLiteral("Invalid HEX byte: \"0G\""));
    // The valid "01" before the bad token must not go out either, so the whole text has to be
    // parsed before anything is written.
    EXPECT_TRUE(PeerRead(1, 150).empty());
}

TEST_F(SendAreaTest, SentChunkIsRenderedAtOnceUnlessPaused)
{
    OpenPort();
    // Only the send's own notice can render it.
    Receive().tmrUIRefresh->stop();
    ASSERT_TRUE(FForm->Session().SendCommand(Cmd("x", "one")).Ok);
    EXPECT_TRUE(PumpUntil([&] { return StoredTx().size() == 1 && Receive().RenderedCount() == FForm->Store()->Count(); },
                          5000))
        << "shown without waiting for the refresh timer";

    Receive().btnPauseClick();
    ASSERT_TRUE(Receive().Paused());
    const int32_t rendered = Receive().RenderedCount();
    ASSERT_TRUE(FForm->Session().SendCommand(Cmd("x", "two")).Ok);
    ASSERT_TRUE(SendsDone());
    EXPECT_EQ(Receive().RenderedCount(), rendered);
    EXPECT_EQ(StoredTx().size(), 2u) << "paused view, but the record is kept";
    Receive().btnPauseClick();
}

TEST_F(SendAreaTest, FailedWriteReportsTheEngineErrorAndSwitchesAutoSendOff)
{
#ifdef _WIN32
    GTEST_SKIP() << "the null-modem link under Wine keeps the line up: no hang-up to detect";
#else
    OpenPort();
    // Without a receive thread nobody notices the hang-up before the write.
    FForm->StopCommThread();
    Send().memoSend->setPlainText(QStringLiteral("lost"));
    Send().chkAutoSend->setChecked(true);
    ASSERT_TRUE(Send().tmrAutoSend->isActive());
    FPty->CloseMaster(); // the device end hangs up; the next write fails
    FPty->CloseSlave();

    Send().tmrAutoSendTimer();
    // The write fails on the sender thread; its end comes back to the window.
    ASSERT_TRUE(PumpUntil([&] { return !FDialogs->Shown().empty(); }, 5000));
    ASSERT_TRUE(SendsDone());
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_TRUE(FDialogs->Shown()[0].Text.startsWith(QStringLiteral("Send failed: ")))
        << FDialogs->Shown()[0].Text.toStdString();
    EXPECT_GT(FDialogs->Shown()[0].Text.size(), QStringLiteral("Send failed: ").size()) << "with the system's reason";
    EXPECT_FALSE(Send().AutoSendActive());
    EXPECT_EQ(Receive().TxBytes(), 0);
    EXPECT_TRUE(StoredTx().empty()) << "nothing recorded for a failed write";
#endif
}

// ---- auto send

struct TIntervalCase {
    const char *Typed;
    // Interval expected on the QTimer, in milliseconds.
    int Interval;
    // Text expected in the box once auto send is on; it differs from Typed only where the value
    // was corrected.
    const char *BoxAfter;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it in failure output; the
// quotes make leading and trailing blanks visible.
void PrintTo(const TIntervalCase &c, std::ostream *os)
{
    *os << '"' << c.Typed << '"';
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from SendFormTest.
class AutoSendIntervalTest : public SendFormTest, public ::testing::WithParamInterface<TIntervalCase> {};

TEST_P(AutoSendIntervalTest, SwitchingOnReadsTheBoxAndSendsNothingYet)
{
    OpenPort();
    Send().memoSend->setPlainText(QStringLiteral("X"));
    Send().edtInterval->setText(QString::fromLatin1(GetParam().Typed));
    Send().chkAutoSend->setChecked(true);
    EXPECT_TRUE(Send().tmrAutoSend->isActive());
    EXPECT_EQ(Send().tmrAutoSend->interval(), GetParam().Interval);
    EXPECT_EQ(Send().edtInterval->text(), QString::fromLatin1(GetParam().BoxAfter));
    // The box is locked while the timer runs, so the shown interval cannot drift from the one in
    // use.
    EXPECT_FALSE(Send().edtInterval->isEnabled());
    EXPECT_EQ(Send().lblAutoSendCount->text(), QStringLiteral("Sent: 0 times"));
    EXPECT_EQ(Receive().TxBytes(), 0) << "the first send comes one interval later";

    Send().chkAutoSend->setChecked(false);
    EXPECT_FALSE(Send().tmrAutoSend->isActive());
    EXPECT_TRUE(Send().edtInterval->isEnabled());
    EXPECT_EQ(Send().lblAutoSendCount->text(), QString());
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

// Numbers below 1 are raised to 1 and the box is rewritten: "-5" gives 1 and shows "1". Text that
// does not parse, including "500 " with its trailing blank, falls back to 1000 and stays as typed.
// Leading blanks are accepted, so " \t40" gives 40.
INSTANTIATE_TEST_SUITE_P(Interval, AutoSendIntervalTest,
                         ::testing::Values(TIntervalCase{"250", 250, "250"}, TIntervalCase{"0", 1, "1"},
                                           TIntervalCase{"-5", 1, "1"}, TIntervalCase{"abc", 1000, "abc"},
                                           TIntervalCase{"500 ", 1000, "500 "}, TIntervalCase{" \t40", 40, " \t40"}));

TEST_F(SendAreaTest, AutoSendRefusedWithPortClosedOrDuringABatch)
{
    Send().chkAutoSend->setChecked(true);
    EXPECT_FALSE(Send().chkAutoSend->isChecked());
    EXPECT_FALSE(Send().tmrAutoSend->isActive());
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text, QStringLiteral("Serial port is not open"));

    OpenPort();
    SetLibrary({Cmd("a", "A", false, false, true)});
    // Looping keeps the one-command batch from finishing before auto send is tried.
    Panel().chkBatchLoop->setChecked(true);
    Panel().btnBatchStartClick();
    // Without a running batch the refusal below would prove nothing, hence the ASSERT.
    ASSERT_TRUE(Panel().BatchRunning());
    Send().chkAutoSend->setChecked(true);
    EXPECT_FALSE(Send().chkAutoSend->isChecked());
    EXPECT_FALSE(Send().tmrAutoSend->isActive());
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text,
              QStringLiteral("Please disable auto send before starting batch commands"));
    Panel().StopBatch();
}

TEST_F(SendAreaTest, TickCountsEvenWhenNothingIsWritten)
{
    OpenPort();
    Send().chkAutoSend->setChecked(true);
    // The box is still empty, so these two ticks raise the count to 2 while the TX counter stays
    // at 0.
    Send().tmrAutoSendTimer();
    Send().tmrAutoSendTimer();
    EXPECT_EQ(Send().AutoSendCount(), 2);
    EXPECT_EQ(Send().lblAutoSendCount->text(), QStringLiteral("Sent: 2 times"));
    EXPECT_EQ(Receive().TxBytes(), 0);

    // Text is read afresh on every tick.
    Send().memoSend->setPlainText(QStringLiteral("Z"));
    Send().tmrAutoSendTimer();
    EXPECT_EQ(PeerRead(2, 200), BytesOf("Z"));
    EXPECT_EQ(Send().AutoSendCount(), 3);
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
    Send().chkAutoSend->setChecked(false);
}

// Records the auto-send state at the moment a message box appears.
class StateAtMessageDialogs : public TScriptedDialogs {
public:
    // Optional hook; while it is empty, messages are just recorded.
    std::function<void()> OnMessage;
    void ShowMessage(QWidget *parent, const QString &text, const QString &title = {}) override
    {
        // Calling an empty std::function throws, and messages may arrive before the test has set
        // the hook. The hook runs before the base class records the message, so it sees the state
        // at the moment the box appears.
        if (OnMessage)
            OnMessage();
        TScriptedDialogs::ShowMessage(parent, text, title);
    }
};

TEST(SendAreaAutoSend, FailingTickShowsOneBoxWithAutoSendAlreadyOff)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TAppPaths::SetProgramDir(dir.path().toStdString());
    TAppPaths::SetTempDir(dir.path().toStdString());
    I18n().SetLanguage(lgEnglish, false);
    auto owned = std::make_unique<StateAtMessageDialogs>();
    StateAtMessageDialogs &d = *owned;
    TMainForm window(std::move(owned));
    TSessionTab &form = *window.Tab(0);
    PtyPair pty;
    form.SelectPort(QString::fromStdString(pty.SlavePath()));
    ClickConnect(form);
    ASSERT_TRUE(form.IsPortOpen());
    d.Clear();

    TSendArea &send = form.SendArea();
    send.chkHexSend->setChecked(true);
    send.memoSend->setPlainText(QStringLiteral("zz"));
    send.chkAutoSend->setChecked(true);
    ASSERT_TRUE(send.tmrAutoSend->isActive());

    bool timerWasActive = true, boxWasChecked = true;
    d.OnMessage = [&] {
        timerWasActive = send.tmrAutoSend->isActive();
        boxWasChecked = send.chkAutoSend->isChecked();
    };
    send.tmrAutoSendTimer();
    EXPECT_FALSE(timerWasActive);
    EXPECT_FALSE(boxWasChecked);
    ASSERT_EQ(d.Shown().size(), 1u);
    EXPECT_EQ(d.Shown()[0].Text, QStringLiteral("Invalid HEX byte: \"zz\""));
    EXPECT_TRUE(send.edtInterval->isEnabled());
    EXPECT_EQ(send.lblAutoSendCount->text(), QString());

    // Even with real timers running, no second box follows.
    PumpEvents(100);
    EXPECT_EQ(d.Shown().size(), 1u);
    ClickConnect(form);
    TAppPaths::Reset();
}

TEST_F(SendAreaTest, TickWithPortClosedSwitchesOffSilently)
{
    OpenPort();
    Send().edtInterval->setText(QStringLiteral("300"));
    Send().chkAutoSend->setChecked(true);
    Send().tmrAutoSendTimer();
    // The count must be above zero here, or the reset to 0 checked below would show nothing.
    ASSERT_EQ(Send().AutoSendCount(), 1);
    // Only the engine is closed, so that the tick itself has to cope with a closed port.
    FForm->Engine()->Close(); // lost under the area's feet
    Send().tmrAutoSendTimer();
    EXPECT_FALSE(Send().tmrAutoSend->isActive());
    EXPECT_FALSE(Send().chkAutoSend->isChecked());
    EXPECT_TRUE(Send().edtInterval->isEnabled());
    EXPECT_EQ(Send().AutoSendCount(), 0);
    EXPECT_EQ(Send().lblAutoSendCount->text(), QString());
    // No message here, unlike switching auto send on with the port closed, which does show one.
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(SendAreaTest, ClosingThePortSwitchesAutoSendOff)
{
    OpenPort();
    Send().chkAutoSend->setChecked(true);
    ASSERT_TRUE(Send().AutoSendActive());
    ClosePort();
    // No tick is triggered in between: closing the port has to switch auto send off by itself.
    EXPECT_FALSE(Send().AutoSendActive());
    EXPECT_TRUE(Send().edtInterval->isEnabled());
}

// ---- CRC button

struct TCrcCase {
    // Becomes the suffix of the test name, so it must be unique within the suite and consist of
    // letters, digits or underscores.
    const char *Name;
    const char *Text;
    // The complete box text afterwards: the input rewritten as spaced upper-case byte pairs,
    // followed by the two CRC bytes.
    const char *Result;
};

void PrintTo(const TCrcCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CrcButtonTest : public SendFormTest, public ::testing::WithParamInterface<TCrcCase> {};

TEST_P(CrcButtonTest, AppendsTheCrcLowByteFirstAndSendsNothing)
{
    // HEX mode is set first, so the button has no reason to ask for the switch; the port stays
    // closed, since the calculation does not need it.
    Send().chkHexSend->setChecked(true);
    Send().memoSend->setPlainText(QString::fromUtf8(GetParam().Text));
    Send().btnCalcCRCClick();
    EXPECT_EQ(Send().memoSend->toPlainText(), QString::fromLatin1(GetParam().Result));
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
    EXPECT_EQ(Receive().TxBytes(), 0);
}

// "1 2 3" is joined to the odd-length "123", padded to "0123" and split into 01 23. For the read
// request the CRC is 0xCDC5, appended as C5 CD. Commas, semicolons and dashes vanish, so the last
// case gives the same bytes as the second.
INSTANTIATE_TEST_SUITE_P(Crc, CrcButtonTest,
                         ::testing::Values(TCrcCase{"DigitsPairedFromTheLeftWithLeadingZero", "1 2 3", "01 23 41 F9"},
                                           TCrcCase{"ModbusReadRequest", "01 03 00 00 00 0A", "01 03 00 00 00 0A C5 CD"},
                                           TCrcCase{"OneRegister", "\n 01 03 00 00 00 01 \n", "01 03 00 00 00 01 84 0A"},
                                           TCrcCase{"NonDigitsDropped", "01,03;00 00-00 0a", "01 03 00 00 00 0A C5 CD"}),
                         [](const ::testing::TestParamInfo<TCrcCase> &i) { return std::string(i.param.Name); });

// A frame that already ends in its CRC is told so and left as it is, in
// both languages; a second press on the button's own result is the usual way there.
struct TCrcPresentCase {
    const char *Name;
    TLanguage Language;
    const char *Text;
    const char *Message;
};

void PrintTo(const TCrcPresentCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CrcPresentTest : public SendFormTest, public ::testing::WithParamInterface<TCrcPresentCase> {};

TEST_P(CrcPresentTest, SaysTheFrameEndsInItsCrcAndAppendsNothing)
{
    const TCrcPresentCase &c = GetParam();
    I18n().SetLanguage(c.Language, false);
    Send().chkHexSend->setChecked(true);
    Send().memoSend->setPlainText(QString::fromUtf8(c.Text));
    Send().btnCalcCRCClick();
    EXPECT_EQ(Send().memoSend->toPlainText(), QString::fromUtf8(c.Text));
    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text, QString::fromUtf8(c.Message));
    EXPECT_EQ(FDialogs->Count(TDialogKind::Error), 0);
    EXPECT_EQ(Receive().TxBytes(), 0);
    I18n().SetLanguage(lgEnglish, false);
}

INSTANTIATE_TEST_SUITE_P(
    Crc, CrcPresentTest,
    ::testing::Values(
        TCrcPresentCase{"ReadRequestEnglish", lgEnglish, "01 03 00 00 00 0A C5 CD",
                        "The frame already ends in its Modbus CRC (C5 CD); nothing was appended."},
        TCrcPresentCase{"ReadRequestChinese", lgChinese, "01 03 00 00 00 0A C5 CD",
                        "\xE8\xAF\xA5\xE5\xB8\xA7\xE6\x9C\xAB\xE5\xB0\xBE\xE5\xB7\xB2\xE6\x98\xAF"
                        "\xE5\xAE\x83\xE7\x9A\x84 Modbus CRC (C5 CD)\xEF\xBC\x8C\xE6\x9C\xAA\xE5\x86\x8D"
                        "\xE8\xBF\xBD\xE5\x8A\xA0\xE3\x80\x82"},
        TCrcPresentCase{"DigitsAsTyped", lgEnglish, "0123 41f9",
                        "The frame already ends in its Modbus CRC (41 F9); nothing was appended."}),
    [](const ::testing::TestParamInfo<TCrcPresentCase> &i) { return std::string(i.param.Name); });

TEST_F(SendAreaTest, CrcPressedTwiceAppendsOnce)
{
    Send().chkHexSend->setChecked(true);
    Send().memoSend->setPlainText(QStringLiteral("01 03 00 00 00 01"));
    Send().btnCalcCRCClick();
    ASSERT_EQ(Send().memoSend->toPlainText(), QStringLiteral("01 03 00 00 00 01 84 0A"));
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
    Send().btnCalcCRCClick();
    EXPECT_EQ(Send().memoSend->toPlainText(), QStringLiteral("01 03 00 00 00 01 84 0A"));
    EXPECT_EQ(FDialogs->Count(TDialogKind::Message), 1);
}

TEST_F(SendAreaTest, CrcInTextModeAsksToSwitchToHex)
{
    Send().chkSendNewLine->setChecked(true);
    Send().memoSend->setPlainText(QStringLiteral("01 03 00 00 00 0A"));

    // The answer has to be queued before the click, because the question is asked and answered
    // inside it.
    FDialogs->QueueConfirm(false);
    Send().btnCalcCRCClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Confirm), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Confirm)->Text,
              QStringLiteral("CRC calculation is usually used for HEX protocols. Switch to HEX send mode and continue?"));
    // Declining must leave everything as it was, including the new-line option that a switch to
    // HEX would have cleared.
    EXPECT_FALSE(Send().chkHexSend->isChecked());
    EXPECT_TRUE(Send().chkSendNewLine->isChecked());
    EXPECT_EQ(Send().memoSend->toPlainText(), QStringLiteral("01 03 00 00 00 0A"));

    FDialogs->QueueConfirm(true);
    Send().btnCalcCRCClick();
    EXPECT_TRUE(Send().chkHexSend->isChecked());
    // Accepting goes through the same rule as ticking HEX by hand: the new-line option is cleared
    // and locked.
    EXPECT_FALSE(Send().chkSendNewLine->isChecked());
    EXPECT_FALSE(Send().chkSendNewLine->isEnabled());
    EXPECT_EQ(Send().memoSend->toPlainText(), QStringLiteral("01 03 00 00 00 0A C5 CD"));
}

TEST_F(SendAreaTest, CrcWithoutDigitsOrTextLeavesTheBoxAlone)
{
    Send().memoSend->setPlainText(QStringLiteral(" \n\t "));
    Send().btnCalcCRCClick();
    EXPECT_EQ(FDialogs->Shown().size(), 0u) << "blank text: nothing asked, nothing shown";

    // Separators are not bad characters, so this text gets past the refusal of invalid tokens and
    // the question is asked; only afterwards does it turn out that no digits are left.
    Send().memoSend->setPlainText(QStringLiteral(", ;"));
    FDialogs->QueueConfirm(true);
    Send().btnCalcCRCClick();
    ASSERT_EQ(FDialogs->Count(TDialogKind::Error), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Error)->Text, QStringLiteral("Please enter a valid hexadecimal string"));
    EXPECT_EQ(Send().memoSend->toPlainText(), QStringLiteral(", ;"));
    EXPECT_TRUE(Send().chkHexSend->isChecked()) << "the switch to HEX has already happened";
}

// Text with characters that are not hex digits is refused before anything
// changes: no question, HEX mode as it was, the text as typed.
struct TCrcBadCase {
    const char *Name;
    const char *Text;
    // HEX mode before the click, which must be the same afterwards.
    bool Hex;
    // The first offending token as the message quotes it, whole and not just the bad character.
    const char *Token;
};

void PrintTo(const TCrcBadCase &c, std::ostream *os)
{
    *os << c.Name;
}

class CrcRefusesTest : public SendFormTest, public ::testing::WithParamInterface<TCrcBadCase> {};

TEST_P(CrcRefusesTest, NamesTheFirstBadTokenAndChangesNothing)
{
    const TCrcBadCase &c = GetParam();
    Send().chkHexSend->setChecked(c.Hex);
    Send().memoSend->setPlainText(QString::fromUtf8(c.Text));
    Send().btnCalcCRCClick();
    // Checked even for the cases that start in text mode: the bad token must be found before the
    // question about switching is asked.
    EXPECT_EQ(FDialogs->Count(TDialogKind::Confirm), 0);
    ASSERT_EQ(FDialogs->Count(TDialogKind::Error), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Error)->Text,
              QStringLiteral("Invalid HEX byte: \"%1\"").arg(QString::fromUtf8(c.Token)));
    EXPECT_EQ(Send().memoSend->toPlainText(), QString::fromUtf8(c.Text));
    EXPECT_EQ(Send().chkHexSend->isChecked(), c.Hex);
}

// With two bad tokens only the first is named: "01 0G 02 zz" reports "0G". A prefix is no
// exception, so "0x01" is refused as a whole although "01" alone would pass.
INSTANTIATE_TEST_SUITE_P(Crc, CrcRefusesTest,
                         ::testing::Values(TCrcBadCase{"TextModeWord", "hello", false, "hello"},
                                           TCrcBadCase{"HexModeLetterBeyondF", "01 0G 02 zz", true, "0G"},
                                           TCrcBadCase{"NonAsciiCharacter", "01 \xE4\xB8\xAD", true, "\xE4\xB8\xAD"},
                                           TCrcBadCase{"PrefixedByte", "0x01 03", false, "0x01"}),
                         [](const ::testing::TestParamInfo<TCrcBadCase> &i) { return std::string(i.param.Name); });

TEST_F(SendAreaTest, ControlsCarryTheirNamesAndCaptions)
{
    // findChild() matches the Qt object name, so renaming a control's objectName breaks this
    // lookup even if the member keeps its name.
    for (const char *name : {"lblSend", "memoSend", "chkHexSend", "chkSendNewLine", "chkAutoSend", "edtInterval", "lblMs",
                             "lblAutoSendCount", "btnCalcCRC", "btnSend"})
        EXPECT_NE(FForm->findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
    EXPECT_EQ(Send().btnSend->text(), QStringLiteral("Send"));
    EXPECT_EQ(Send().edtInterval->text(), QStringLiteral("1000"));
    // The form already exists, so its captions must be updated in place when the language changes.
    I18n().SetLanguage(lgChinese, false);
    EXPECT_EQ(Send().lblMs->text(), QString::fromStdString(I18n().Lookup("UNIT_MS", lgChinese)));
    EXPECT_NE(Send().btnSend->text(), QStringLiteral("Send"));
    // The language object is shared by the whole process, so English is restored here; this also
    // shows that the captions change back.
    I18n().SetLanguage(lgEnglish, false);
    EXPECT_EQ(Send().btnSend->text(), QStringLiteral("Send"));
}

} // namespace
