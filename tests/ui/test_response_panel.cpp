// The responses tab: rules edited in place and saved at once, rules that
// cannot work refused with the reason, the check mark, import and export
// through the dialogs, and Start and Stop answering a real pseudo-terminal
// with the hits shown.
#include "test_send_fixture.h"
#include "uResponder.h"
#include "uResponsePanel.h"
#include "uResponseRules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>

namespace {

class ResponsePanelTest : public SendFormTest {
protected:
    TResponsePanel &Rsp() { return FForm->ResponsePanel(); }
    std::filesystem::path RulesFile() const { return TAppPaths::ConfigDir() / "responses.json"; }
    TResponseRuleList OnDisk()
    {
        TResponseRules r(RulesFile().string());
        return r.Load() ? r.Rules() : TResponseRuleList{};
    }
    void Type(const char *name, const char *match, int matchKind, const char *reply, int replyKind,
              bool newLine = false)
    {
        Rsp().edtRspName->setText(QString::fromUtf8(name));
        Rsp().cmbRspMatchKind->setCurrentIndex(matchKind);
        Rsp().edtRspMatch->setText(QString::fromUtf8(match));
        Rsp().cmbRspReplyKind->setCurrentIndex(replyKind);
        Rsp().edtRspReply->setText(QString::fromUtf8(reply));
        Rsp().chkRspNewLine->setChecked(newLine);
    }
};

TEST_F(ResponsePanelTest, TheTabSitsBesideCommandsAndLogs)
{
    QTabWidget *pages = FForm->pgcRight;
    ASSERT_NE(FForm->tabResponses, nullptr);
    EXPECT_EQ(FForm->tabResponses->objectName(), QStringLiteral("tabResponses"));
    EXPECT_EQ(pages->indexOf(FForm->tabResponses), pages->indexOf(FForm->tabLog) + 1);
    EXPECT_EQ(pages->tabText(pages->indexOf(FForm->tabResponses)), QStringLiteral("Responses"));
    EXPECT_EQ(Rsp().btnResponsesStart->objectName(), QStringLiteral("btnResponsesStart"));
    EXPECT_EQ(Rsp().btnResponsesStop->objectName(), QStringLiteral("btnResponsesStop"));
    EXPECT_FALSE(Rsp().btnResponsesStart->isEnabled()) << "no rules yet";
    EXPECT_FALSE(Rsp().btnResponsesStop->isEnabled());
    I18n().SetLanguage(lgChinese, false);
    EXPECT_EQ(pages->tabText(pages->indexOf(FForm->tabResponses)), QStringLiteral("自动应答"));
    EXPECT_EQ(Rsp().btnResponsesStart->text(), QStringLiteral("启动应答"));
    I18n().SetLanguage(lgEnglish, false);
}

TEST_F(ResponsePanelTest, AddUpdateAndDeleteAreSavedAtOnce)
{
    Type("ping", "ping", 0, "pong", 0, true);
    Rsp().btnRspAddClick();
    ASSERT_EQ(Rsp().lvResponses->topLevelItemCount(), 1);
    EXPECT_EQ(Rsp().lvResponses->topLevelItem(0)->text(1), QStringLiteral("ping"));
    ASSERT_EQ(OnDisk().size(), 1u);
    EXPECT_EQ(OnDisk()[0].reply, "pong");
    EXPECT_TRUE(OnDisk()[0].newLine);
    EXPECT_EQ(Rsp().SelectedRuleIndex(), 0);

    Type("read", "01 03 00 00", 1, "01 03 02 00 2A", 1);
    Rsp().chkRspCrc->setChecked(true);
    Rsp().spnRspDelay->setValue(25);
    Rsp().btnRspUpdateClick();
    ASSERT_EQ(OnDisk().size(), 1u);
    const TResponseRule saved = OnDisk()[0];
    EXPECT_EQ(saved.matchKind, TMatchKind::Hex);
    EXPECT_EQ(saved.replyKind, TReplyKind::Hex);
    EXPECT_TRUE(saved.appendCrc);
    EXPECT_FALSE(saved.newLine) << "a hex reply takes no line end";
    EXPECT_EQ(saved.delayMs, 25);

    // The check mark switches the rule off and is saved.
    Rsp().lvResponses->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_FALSE(OnDisk()[0].enabled);

    FDialogs->QueueConfirm(true);
    Rsp().SelectRuleIndex(0);
    Rsp().btnRspDeleteClick();
    EXPECT_EQ(Rsp().lvResponses->topLevelItemCount(), 0);
    EXPECT_TRUE(OnDisk().empty());
    ASSERT_FALSE(FDialogs->Shown().empty());
    EXPECT_EQ(FDialogs->Shown().back().Text, QStringLiteral("Delete rule \"read\"?"));
}

TEST_F(ResponsePanelTest, ARuleThatCannotWorkIsRefusedWithItsReason)
{
    const struct {
        const char *Match;
        int MatchKind;
        const char *Reply;
        int ReplyKind;
        const char *Says;
    } cases[] = {
        {"", 0, "x", 0, "The match must not be empty"},
        {"(open", 2, "x", 0, "Invalid regular expression"},
        {"01 XZ", 1, "x", 0, "Invalid HEX byte: \"XZ\""},
        {"a", 0, "", 2, "Please give the name of a library command"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Says);
        FDialogs->Clear();
        Type("bad", c.Match, c.MatchKind, c.Reply, c.ReplyKind);
        Rsp().btnRspAddClick();
        ASSERT_EQ(FDialogs->Shown().size(), 1u);
        EXPECT_EQ(FDialogs->Shown()[0].Kind, TDialogKind::Error);
        EXPECT_TRUE(FDialogs->Shown()[0].Text.contains(QString::fromUtf8(c.Says))) << FDialogs->Shown()[0].Text.toStdString();
        EXPECT_EQ(Rsp().lvResponses->topLevelItemCount(), 0);
        EXPECT_FALSE(std::filesystem::exists(RulesFile()));
    }
    // A framing that cannot be read is put back and told.
    FDialogs->Clear();
    Rsp().edtRspFraming->setText(QStringLiteral("gap:soon"));
    Rsp().edtRspFramingDone();
    EXPECT_EQ(Rsp().edtRspFraming->text(), QStringLiteral("line"));
    ASSERT_EQ(FDialogs->Shown().size(), 1u);
    EXPECT_TRUE(FDialogs->Shown()[0].Text.contains(QStringLiteral("gap:soon")));
}

TEST_F(ResponsePanelTest, StartAnswersTheLineAndTheTableShowsTheHits)
{
    OpenPort();
    Type("ping", "ping", 0, "pong", 0, true);
    Rsp().btnRspAddClick();
    Type("other", "nothing here", 0, "x", 0);
    Rsp().btnRspAddClick();
    Rsp().btnResponsesStartClick();
    ASSERT_TRUE(FForm->Responder().Running());
    EXPECT_FALSE(Rsp().btnResponsesStart->isEnabled());
    EXPECT_TRUE(Rsp().btnResponsesStop->isEnabled());
    EXPECT_FALSE(Rsp().btnRspAdd->isEnabled()) << "the running set is the one started";
    EXPECT_FALSE(Rsp().edtRspFraming->isEnabled());

    ASSERT_TRUE(FPty->WriteMaster(std::string("ping\nping\n")));
    ASSERT_TRUE(PumpUntil([&] { return FForm->Responder().Replies() == 2; }, 10000));
    EXPECT_EQ(PeerRead(12, 5000), BytesOf("pong\r\npong\r\n"));
    Rsp().UpdateStatus();
    EXPECT_EQ(Rsp().lvResponses->topLevelItem(0)->text(5), QStringLiteral("2"));
    EXPECT_EQ(Rsp().lvResponses->topLevelItem(1)->text(5), QStringLiteral("0"));
    EXPECT_EQ(Rsp().lblRspStatus->text(), QStringLiteral("Responses: running, 2 frames, 2 replies"));
    // Replies are sends like any other: stored as sent.
    ASSERT_TRUE(PumpUntil([&] { return StoredTx().size() == 2; }, 10000));
    EXPECT_EQ(StoredTx()[0], BytesOf("pong\r\n"));

    // A check mark cannot change the running set.
    Rsp().lvResponses->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(Rsp().lvResponses->topLevelItem(0)->checkState(0), Qt::Checked);
    EXPECT_TRUE(OnDisk()[0].enabled);

    Rsp().btnResponsesStopClick();
    EXPECT_FALSE(FForm->Responder().Running());
    EXPECT_TRUE(Rsp().btnResponsesStart->isEnabled());
    EXPECT_EQ(Rsp().lvResponses->topLevelItem(0)->text(5), QStringLiteral("2")) << "the last run's hits stay";
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(ResponsePanelTest, ExportThenImportGivesTheRulesBackAndABadFileChangesNothing)
{
    Type("ping", "ping", 0, "pong", 0, true);
    Rsp().btnRspAddClick();
    Rsp().edtRspFraming->setText(QStringLiteral("gap:3.5c"));
    Rsp().edtRspFramingDone();
    const TResponseRuleList before = OnDisk();
    const QString out = FDir.filePath(QStringLiteral("exported.json"));
    FDialogs->QueueSaveFile(out);
    Rsp().btnRspExportClick();
    ASSERT_TRUE(std::filesystem::exists(out.toStdString()));

    FDialogs->QueueConfirm(true);
    Rsp().SelectRuleIndex(0);
    Rsp().btnRspDeleteClick();
    Rsp().edtRspFraming->setText(QStringLiteral("line"));
    Rsp().edtRspFramingDone();
    ASSERT_TRUE(OnDisk().empty());

    FDialogs->QueueOpenFile(out);
    Rsp().btnRspImportClick();
    EXPECT_EQ(OnDisk(), before);
    EXPECT_EQ(Rsp().edtRspFraming->text(), QStringLiteral("gap:3.5c"));
    EXPECT_EQ(Rsp().lvResponses->topLevelItemCount(), 1);

    const QString bad = FDir.filePath(QStringLiteral("bad.json"));
    {
        std::ofstream(bad.toStdString()) << "[1, 2]";
    }
    FDialogs->Clear();
    FDialogs->QueueOpenFile(bad);
    Rsp().btnRspImportClick();
    ASSERT_EQ(FDialogs->Shown().size(), 2u); // the open dialog, then the error
    EXPECT_EQ(FDialogs->Shown()[1].Text,
              QStringLiteral("Failed to import response rules. Please check the JSON file format."));
    EXPECT_EQ(OnDisk(), before);
}

} // namespace
