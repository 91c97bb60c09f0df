// The production dialogs (filter conversion, default extension, the export
// options dialog, message boxes, prompts, file dialogs driven for real) and
// the scripted test double.
#include "uCommandManager.h"
#include "uI18nManager.h"
#include "uModalDriver.h"
#include "uQtDialogs.h"
#include "uScriptedDialogs.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

// ---- filters and extensions -------------------------------------------------

TEST(QtDialogsFilter, TableFiltersInBothLanguages)
{
    // Each row holds a string-table key and the name filters expected from it in both languages,
    // one list entry per caption and pattern pair. CURVE_IMPORT_FILTER packs three pairs into one
    // string, so its lists have three entries.
    struct Case {
        const char *key;
        QStringList zh, en;
    };
    const std::vector<Case> cases = {
        {"CMD_JSON_FILTER", {"命令库JSON文件 (*.json)"}, {"Command library JSON files (*.json)"}},
        {"CURVE_CSV_FILTER", {"CSV文件 (*.csv)"}, {"CSV files (*.csv)"}},
        {"CURVE_IMAGE_FILTER", {"PNG图片 (*.png)"}, {"PNG image (*.png)"}},
        {"CURVE_IMPORT_FILTER",
         {"曲线文件 (*.csv *.txt)", "CSV文件 (*.csv)", "文本文件 (*.txt)"},
         {"Curve files (*.csv *.txt)", "CSV files (*.csv)", "Text files (*.txt)"}},
        {"EXPORT_RECV_FILTER", {"文本文件 (*.txt)"}, {"Text files (*.txt)"}},
    };
    // Lookup is given the language as an argument, so the results do not hang on the current
    // language, and the shared I18n() is left as it was.
    TI18nManager m(std::filesystem::path("/nonexistent/settings.json"));
    for (const Case &c : cases) {
        // The loop checks many rows with the same two lines, so the key is added to a failure
        // message to tell which row broke.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(TQtDialogs::ConvertFilter(QString::fromStdString(m.Lookup(c.key, lgChinese))), c.zh);
        EXPECT_EQ(TQtDialogs::ConvertFilter(QString::fromStdString(m.Lookup(c.key, lgEnglish))), c.en);
    }
}

TEST(QtDialogsFilter, EdgeCases)
{
    struct Case {
        QString filter;
        QStringList expected;
    };
    // The input alternates caption and pattern, split at the bars: "A|*.a|B" gives the pair A and
    // *.a, then a lone B that matches everything. Semicolons turn into single spaces, and blanks
    // and empty pieces between them vanish, so "*.a; *.b ;;*.c" becomes "*.a *.b *.c". A bracketed
    // part of the caption is dropped when it holds patterns, as in "Logs (*.txt)", but kept when
    // it holds words, as in "Data (v2)". With an empty caption the pattern stands alone, without
    // brackets.
    const std::vector<Case> cases = {
        {"", {}},
        {"   ", {}},
        {"Logs|*.log", {"Logs (*.log)"}},
        {"Logs (*.txt)|*.log", {"Logs (*.log)"}},            // the real patterns win
        {"Mixed|*.a; *.b ;;*.c", {"Mixed (*.a *.b *.c)"}},
        {"Everything", {"Everything (*)"}},                    // no pattern part
        {"All|", {"All (*)"}},
        {"|*.bin", {"*.bin"}},
        {"A|*.a|B", {"A (*.a)", "B (*)"}},
        {"Data (v2)|*.dat", {"Data (v2) (*.dat)"}},   // words in brackets stay
        {"Notes (draft) files|*.md", {"Notes (draft) files (*.md)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter.toStdString());
        EXPECT_EQ(TQtDialogs::ConvertFilter(c.filter), c.expected);
    }
}

TEST(QtDialogsFilter, DefaultExtension)
{
    struct Case {
        QString name, ext, expected;
    };
    // The extension may come with no dot, one or several: "txt", ".txt" and "..png" each add
    // exactly one dot, and a lone "." counts as no extension. A trailing dot in the name is
    // reused, so "/tmp/out." becomes "/tmp/out.txt". The leading dot of ".hidden" belongs to the
    // name and does not count as an extension. A backslash ends a folder just as a slash does. An
    // empty name or a bare folder has no file name to extend and comes back unchanged.
    const std::vector<Case> cases = {
        {"/tmp/20250301_142530", ".txt", "/tmp/20250301_142530.txt"},
        {"/tmp/out", "txt", "/tmp/out.txt"},
        {"/tmp/out.txt", ".txt", "/tmp/out.txt"},
        {"/tmp/out.csv", ".txt", "/tmp/out.csv"},            // a chosen extension is kept
        {"/tmp/out.", ".txt", "/tmp/out.txt"},
        {"/tmp/my.dir/out", ".txt", "/tmp/my.dir/out.txt"},  // dots in folders do not count
        {"C:\\data.d\\out", ".csv", "C:\\data.d\\out.csv"},
        {"/tmp/.hidden", ".txt", "/tmp/.hidden.txt"},
        {"/tmp/out", "", "/tmp/out"},
        {"/tmp/out", ".", "/tmp/out"},
        {"", ".txt", ""},
        {"/tmp/", ".txt", "/tmp/"},
        {"curve", "..png", "curve.png"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.name + " + " + c.ext).toStdString());
        EXPECT_EQ(TQtDialogs::ApplyDefaultExt(c.name, c.ext), c.expected);
    }
}

// ---- the export options dialog ---------------------------------------------

TEST(QtDialogsExportOptions, LayoutCaptionsAndStates)
{
    I18n().SetLanguage(lgEnglish, false);
    for (const TExportOptions initial : {TExportOptions{false, true}, TExportOptions{true, false}}) {
        auto dlg = TQtDialogs::CreateExportOptionsDialog(nullptr, initial);
        // Grown by one row for the "as shown" choice.
        EXPECT_EQ(dlg->size(), QSize(280, 180));
        EXPECT_EQ(dlg->windowTitle(), QStringLiteral("Export Options"));
        auto *ts = dlg->findChild<QCheckBox *>(QStringLiteral("chkExportTimestamp"));
        auto *hex = dlg->findChild<QCheckBox *>(QStringLiteral("chkExportHex"));
        auto *ok = dlg->findChild<QPushButton *>(QStringLiteral("btnExportOK"));
        auto *cancel = dlg->findChild<QPushButton *>(QStringLiteral("btnExportCancel"));
        ASSERT_TRUE(ts && hex && ok && cancel);
        EXPECT_EQ(ts->geometry().topLeft(), QPoint(20, 20));
        EXPECT_EQ(ts->width(), 240);
        EXPECT_EQ(hex->geometry().topLeft(), QPoint(20, 50));
        EXPECT_EQ(hex->width(), 240);
        // The raw choice sits under the other two; the buttons below it.
        auto *raw = dlg->findChild<QCheckBox *>(QStringLiteral("chkExportRaw"));
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->geometry().topLeft(), QPoint(20, 80));
        EXPECT_EQ(raw->text(), QStringLiteral("Raw bytes (received only)"));
        EXPECT_FALSE(raw->isChecked());
        auto *shown = dlg->findChild<QCheckBox *>(QStringLiteral("chkExportAsShown"));
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->geometry().topLeft(), QPoint(20, 110));
        EXPECT_EQ(shown->width(), 240);
        EXPECT_EQ(shown->text(), QStringLiteral("As shown (one entry per frame)"));
        EXPECT_FALSE(shown->isChecked());
        EXPECT_LE(cancel->geometry().bottom(), dlg->height() - 1);
        EXPECT_EQ(ok->geometry().topLeft(), QPoint(60, 142));
        EXPECT_EQ(ok->width(), 75);
        EXPECT_EQ(cancel->geometry().topLeft(), QPoint(145, 142));
        EXPECT_EQ(cancel->width(), 75);
        EXPECT_TRUE(ok->isDefault());
        EXPECT_EQ(ts->text(), QStringLiteral("Include timestamps"));
        EXPECT_EQ(hex->text(), QStringLiteral("Export as HEX"));
        EXPECT_EQ(ok->text(), QStringLiteral("OK"));
        EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
        EXPECT_EQ(ts->isChecked(), initial.IncludeTimestamps);
        EXPECT_EQ(hex->isChecked(), initial.Hex);
        ts->toggle();
        TExportOptions read = TQtDialogs::ReadExportOptions(*dlg);
        EXPECT_EQ(read.IncludeTimestamps, !initial.IncludeTimestamps);
        EXPECT_EQ(read.Hex, initial.Hex);
    }
    I18n().SetLanguage(lgChinese, false);
    auto zh = TQtDialogs::CreateExportOptionsDialog(nullptr, {});
    EXPECT_EQ(zh->windowTitle(), QStringLiteral("导出选项"));
    EXPECT_EQ(zh->findChild<QCheckBox *>(QStringLiteral("chkExportHex"))->text(), QStringLiteral("HEX格式导出"));
}

TEST(QtDialogsExportOptions, RawDisablesStampsAndHexAndIsRead)
{
    I18n().SetLanguage(lgChinese, false);
    auto dlg = TQtDialogs::CreateExportOptionsDialog(nullptr, TExportOptions{true, true, false});
    auto *ts = dlg->findChild<QCheckBox *>(QStringLiteral("chkExportTimestamp"));
    auto *hex = dlg->findChild<QCheckBox *>(QStringLiteral("chkExportHex"));
    auto *raw = dlg->findChild<QCheckBox *>(QStringLiteral("chkExportRaw"));
    ASSERT_TRUE(ts && hex && raw);
    EXPECT_EQ(raw->text(), QStringLiteral("原始字节 (仅接收)"));
    EXPECT_TRUE(ts->isEnabled() && hex->isEnabled());
    raw->setChecked(true);
    EXPECT_FALSE(ts->isEnabled());
    EXPECT_FALSE(hex->isEnabled());
    EXPECT_TRUE(TQtDialogs::ReadExportOptions(*dlg).Raw);
    raw->setChecked(false);
    EXPECT_TRUE(ts->isEnabled() && hex->isEnabled());
    EXPECT_FALSE(TQtDialogs::ReadExportOptions(*dlg).Raw);

    auto preset = TQtDialogs::CreateExportOptionsDialog(nullptr, TExportOptions{false, false, true});
    EXPECT_TRUE(preset->findChild<QCheckBox *>(QStringLiteral("chkExportRaw"))->isChecked());
    EXPECT_FALSE(preset->findChild<QCheckBox *>(QStringLiteral("chkExportHex"))->isEnabled());
    EXPECT_FALSE(preset->findChild<QCheckBox *>(QStringLiteral("chkExportAsShown"))->isEnabled());
}

TEST(QtDialogsExportOptions, AsShownIsPresetAndRead)
{
    I18n().SetLanguage(lgChinese, false);
    auto dlg = TQtDialogs::CreateExportOptionsDialog(nullptr, TExportOptions{false, false, false, true});
    auto *shown = dlg->findChild<QCheckBox *>(QStringLiteral("chkExportAsShown"));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->text(), QStringLiteral("按显示导出 (每帧一条)"));
    EXPECT_TRUE(shown->isChecked());
    EXPECT_TRUE(TQtDialogs::ReadExportOptions(*dlg).AsShown);
    shown->setChecked(false);
    EXPECT_FALSE(TQtDialogs::ReadExportOptions(*dlg).AsShown);
}

TEST(QtDialogsExportOptions, OkReturnsTheBoxesCancelLeavesOptionsAlone)
{
    TQtDialogs d;
    TExportOptions opts{false, false};
    // ExportOptions blocks until the dialog is closed, so the handler that works the dialog has to
    // be armed before the call. Armed afterwards, it would come too late and the call would wait
    // for a user.
    WhenModalShown<QDialog>([](QDialog *dlg) {
        dlg->findChild<QCheckBox *>(QStringLiteral("chkExportHex"))->setChecked(true);
        dlg->findChild<QPushButton *>(QStringLiteral("btnExportOK"))->click();
    });
    EXPECT_TRUE(d.ExportOptions(nullptr, opts));
    EXPECT_FALSE(opts.IncludeTimestamps);
    EXPECT_TRUE(opts.Hex);

    // The handler ticks the timestamp box before it cancels, so there is a change to throw away:
    // opts must still hold false and true, as the first call left them.
    WhenModalShown<QDialog>([](QDialog *dlg) {
        dlg->findChild<QCheckBox *>(QStringLiteral("chkExportTimestamp"))->setChecked(true);
        dlg->findChild<QPushButton *>(QStringLiteral("btnExportCancel"))->click();
    });
    EXPECT_FALSE(d.ExportOptions(nullptr, opts));
    EXPECT_FALSE(opts.IncludeTimestamps);
    EXPECT_TRUE(opts.Hex);
}

// ---- message boxes, prompt, file dialog, driven for real ---------------------

TEST(QtDialogsModal, MessageBoxesHaveTheirIconsTitlesAndButtons)
{
    TQtDialogs d;
    // The handlers copy what they need while the box is open, so the checks after the call do not
    // touch a box that may be gone by then.
    struct Seen {
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString title, text;
        int buttons = 0;
    } seen;
    auto record = [&seen](QMessageBox *b) {
        seen = {b->icon(), b->windowTitle(), b->text(), static_cast<int>(b->buttons().size())};
    };

    WhenModalShown<QMessageBox>([&](QMessageBox *b) { record(b); b->button(QMessageBox::Ok)->click(); });
    d.ShowMessage(nullptr, QStringLiteral("No data to export"));
    EXPECT_EQ(seen.icon, QMessageBox::Information);
    EXPECT_EQ(seen.title, QStringLiteral("Tarvi"));
    EXPECT_EQ(seen.text, QStringLiteral("No data to export"));
    EXPECT_EQ(seen.buttons, 1);

    WhenModalShown<QMessageBox>([&](QMessageBox *b) { record(b); b->button(QMessageBox::Ok)->click(); });
    // The third argument replaces the title used by default; the message above gave none and got
    // the application's own title.
    d.ShowError(nullptr, QStringLiteral("Send failed: EIO"), QStringLiteral("Port"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.title, QStringLiteral("Port"));

    // Both answers are tried, so a Confirm that returned a constant would fail one round. The two
    // buttons counted are Yes and No.
    for (bool yes : {true, false}) {
        WhenModalShown<QMessageBox>([&, yes](QMessageBox *b) {
            record(b);
            b->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        EXPECT_EQ(d.Confirm(nullptr, QStringLiteral("Delete command \"x\"?")), yes);
        EXPECT_EQ(seen.buttons, 2);
        EXPECT_EQ(seen.title, QStringLiteral("Tarvi"));
    }
    // Closing the box any other way is not a Yes.
    WhenModalShown<QMessageBox>([](QMessageBox *b) { b->reject(); });
    EXPECT_FALSE(d.Confirm(nullptr, QStringLiteral("Continue?")));
}

namespace {

// Pumps events until done() or about five seconds have gone by.
bool PumpUntil(const std::function<bool()> &done)
{
    QElapsedTimer clock;
    clock.start();
    // done() is asked before the first wait, so a condition that already holds costs no time.
    // After the timeout it is asked once more, which catches a condition met in the last pass; a
    // false result makes the caller fail instead of hanging.
    while (!done() && clock.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

// An error while the window is still coming up (a failed --connect runs
// before the window is on the screen) waits for the window: the box is
// shown once the window is shown and exposed, and then stays until answered.
TEST(QtDialogsModal, AnErrorForAWindowNotYetShownWaitsUntilTheWindowIsOnScreen)
{
    TQtDialogs d;
    QWidget window;
    window.resize(400, 300);
    int shown = 0;
    bool windowOnScreen = false;
    QString text;
    // The timer belongs to the window and ticks inside the box's own modal loop too, so it can
    // answer a box whenever one turns up.
    auto *poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box->property("seen").toBool())
            return;
        // The mark is kept on the box itself: a box still visible on the next tick is not counted
        // twice, while a second box would carry no mark and raise the count to 2.
        box->setProperty("seen", true);
        ++shown;
        // This is taken before the click, while the box is up, because it has to tell whether the
        // window was there when the box appeared.
        windowOnScreen = TQtDialogs::IsOnScreen(&window);
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    poll->start(10);

    // ShowError has to return here without blocking, since the window is shown further down by
    // this same function.
    d.ShowError(&window, QStringLiteral("Failed to open port /dev/ttyUSB0: busy"));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(shown, 0) << "no box before the window is up";
    // The two passes above may end before the 10 ms timer has ticked, so a count of 0 alone proves
    // little; asking Qt for the active modal widget does not depend on the timer.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    window.show();
    // The box now comes from the event loop, so the test has to pump until it was answered. The
    // window state and text are set by that same tick, which is why they are checked after this.
    ASSERT_TRUE(PumpUntil([&] { return shown == 1; }));
    EXPECT_TRUE(windowOnScreen);
    EXPECT_EQ(text, QStringLiteral("Failed to open port /dev/ttyUSB0: busy"));
    // Answered once, never again.
    QElapsedTimer settle;
    // 200 ms leaves room for about twenty ticks of the timer, enough for a repeated box to be
    // found and counted.
    settle.start();
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(shown, 1);
}

// A box that something other than the user hides (a timer tick, a focus
// change) comes back; it ends only when answered.
TEST(QtDialogsModal, AnErrorBoxHiddenByATimerComesBackUntilAnswered)
{
    // Errors and plain messages keep the same rule, so both go through the same steps.
    for (const bool error : {true, false}) {
        TQtDialogs d;
        QWidget window;
        window.show();
        // The window must be on screen first. An error for a window that is not up yet is put off,
        // and ShowError would return before the timer had counted anything.
        ASSERT_TRUE(PumpUntil([&] { return TQtDialogs::IsOnScreen(&window); }));
        int appearances = 0;
        QMessageBox *last = nullptr;
        auto *poll = new QTimer(&window);
        QObject::connect(poll, &QTimer::timeout, &window, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || box == last)
                return;
            // The count decides what this tick does to the box: the first two take it away
            // unanswered, the third answers it. During the first two, last stays null, so a box
            // that comes back is counted again even if it is the same object.
            ++appearances;
            if (appearances == 1) {
                box->hide(); // as a timer closing the box would
            } else if (appearances == 2) {
                box->done(QDialog::Rejected); // as a reject from elsewhere would
            } else {
                // Remembering the answered box keeps a later tick from counting it a fourth time
                // while it is closing.
                last = box;
                box->button(QMessageBox::Ok)->click();
                return;
            }
        });
        poll->start(10);
        if (error)
            d.ShowError(&window, QStringLiteral("Port busy"));
        else
            d.ShowMessage(&window, QStringLiteral("Link lost"));
        // Both calls return only once the box is answered, so the count is final here without
        // further pumping.
        EXPECT_EQ(appearances, 3) << "hidden twice, answered the third time";
    }
}

// The three-way question: each button gives its answer; Escape and closing
// the box are Cancel, which is also what a stray Enter presses.
TEST(QtDialogsModal, ChooseAnswersFirstSecondOrCancel)
{
    I18n().SetLanguage(lgEnglish, false);
    TQtDialogs d;
    struct TCase {
        const char *Button;
        int Expected;
    };
    // The first three names are object names of buttons and are clicked. "escape" and "close"
    // match no button; they select the branches below that leave the box without pressing one. The
    // results are 0 for the first choice, 1 for the second and -1 for Cancel.
    for (const TCase c : {TCase{"btnChoiceFirst", 0}, TCase{"btnChoiceSecond", 1}, TCase{"btnChoiceCancel", -1},
                          TCase{"escape", -1}, TCase{"close", -1}}) {
        QStringList texts;
        WhenModalShown<QMessageBox>([&texts, c](QMessageBox *b) {
            for (QAbstractButton *btn : b->buttons())
                texts << btn->text();
            EXPECT_EQ(b->defaultButton()->objectName(), QStringLiteral("btnChoiceCancel"));
            if (QLatin1String(c.Button) == QLatin1String("escape"))
            {
                // sendEvent delivers the key before it returns, so the event can live on the
                // stack; postEvent would need one on the heap.
                QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QApplication::sendEvent(b, &esc);
            }
            else if (QLatin1String(c.Button) == QLatin1String("close"))
                b->close();
            else
                b->findChild<QPushButton *>(QString::fromLatin1(c.Button))->click();
        });
        EXPECT_EQ(d.Choose(nullptr, QStringLiteral("Replace or append?"), QStringLiteral("Replace"),
                           QStringLiteral("Append")),
                  c.Expected)
            << c.Button;
        // The captions are looked up without regard to order, since Qt arranges dialog buttons
        // differently from platform to platform.
        EXPECT_TRUE(texts.contains(QStringLiteral("Replace")) && texts.contains(QStringLiteral("Append")) &&
                    texts.contains(QStringLiteral("Cancel")))
            << texts.join(QLatin1Char(',')).toStdString();
    }
    // The language outlives this test, so it is not left at English for those that follow.
    I18n().SetLanguage(lgChinese, false);
}

TEST(QtDialogsModal, PromptReturnsTheTextOrKeepsThePresetOnCancel)
{
    TQtDialogs d;
    // The string goes both ways: it is the preset shown in the prompt and receives the text on OK.
    // The first call turns CH1 into Temperature, which is then the preset of the second.
    QString value = QStringLiteral("CH1");
    QString seenLabel;
    WhenModalShown<QInputDialog>([&](QInputDialog *in) {
        seenLabel = in->labelText();
        EXPECT_EQ(in->textValue(), QStringLiteral("CH1"));
        in->setTextValue(QStringLiteral("Temperature"));
        in->accept();
    });
    EXPECT_TRUE(d.InputQuery(nullptr, QStringLiteral("Add Channel"), QStringLiteral("Enter channel label:"), value));
    EXPECT_EQ(value, QStringLiteral("Temperature"));
    EXPECT_EQ(seenLabel, QStringLiteral("Enter channel label:"));

    WhenModalShown<QInputDialog>([](QInputDialog *in) {
        // Text is typed before the cancel to show that it is dropped: value must still be
        // Temperature.
        in->setTextValue(QStringLiteral("typed then cancelled"));
        in->reject();
    });
    EXPECT_FALSE(d.InputQuery(nullptr, QStringLiteral("Rename"), QStringLiteral("Name:"), value));
    EXPECT_EQ(value, QStringLiteral("Temperature"));
}

TEST(QtDialogsModal, SaveDialogGetsFolderFiltersProposedNameAndAddsTheExtension)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TQtDialogs d;
    TFileDialogRequest req;
    req.Title = QStringLiteral("Export Options");
    // The caption repeats its patterns with semicolons, which Qt's name filters do not use; the
    // dialog must show them once, separated by spaces.
    req.Filter = QStringLiteral("Curve files (*.csv;*.txt)|*.csv;*.txt|Text files (*.txt)|*.txt");
    req.DefaultExt = QStringLiteral(".txt");
    req.InitialDir = dir.path();
    req.ProposedName = QStringLiteral("20250301_142530.txt");

    QStringList filters;
    QString title, folder, proposed;
    bool askedBeforeOverwrite = false;
    WhenModalShown<QFileDialog>([&](QFileDialog *fd) {
        filters = fd->nameFilters();
        title = fd->windowTitle();
        // canonicalPath resolves symbolic links, so the comparison also holds where the temporary
        // folder is reached through a link.
        folder = QDir(fd->directory()).canonicalPath();
        // value(0) gives an empty string when nothing is selected, so a missing proposal fails the
        // check below instead of reading past the list.
        proposed = fd->selectedFiles().value(0);
        askedBeforeOverwrite = !fd->testOption(QFileDialog::DontConfirmOverwrite);
        // The name is typed without an extension; the .txt in the expected session.txt can come
        // only from DefaultExt.
        fd->selectFile(QStringLiteral("session"));
        // accept() is protected in QFileDialog but public in QDialog, hence the cast; being
        // virtual, it still reaches the file dialog's own version.
        static_cast<QDialog *>(fd)->accept(); // runs QFileDialog::accept
    });
    QString chosen;
    ASSERT_TRUE(d.SaveFile(nullptr, req, chosen));
    EXPECT_EQ(title, req.Title);
    EXPECT_EQ(filters, QStringList({"Curve files (*.csv *.txt)", "Text files (*.txt)"}));
    EXPECT_EQ(folder, QDir(dir.path()).canonicalPath());
    EXPECT_TRUE(proposed.endsWith(QStringLiteral("/20250301_142530.txt"))) << proposed.toStdString();
    EXPECT_EQ(QFileInfo(chosen).fileName(), QStringLiteral("session.txt"));
    EXPECT_EQ(QFileInfo(chosen).absoluteDir().canonicalPath(), QDir(dir.path()).canonicalPath());

    // By default a save dialog asks before replacing a file; a request
    // that forbids the question reaches the dialog.
    EXPECT_TRUE(askedBeforeOverwrite);
    bool askedAgain = false;
    req.ConfirmOverwrite = false;
    WhenModalShown<QFileDialog>([&](QFileDialog *fd) {
        askedAgain = !fd->testOption(QFileDialog::DontConfirmOverwrite);
        fd->reject();
    });
    EXPECT_FALSE(d.SaveFile(nullptr, req, chosen));
    EXPECT_FALSE(askedAgain);

    // The same request serves the open dialog; cancelling it must leave the caller's string as it
    // was.
    WhenModalShown<QFileDialog>([](QFileDialog *fd) { fd->reject(); });
    QString untouched = QStringLiteral("keep");
    EXPECT_FALSE(d.OpenFile(nullptr, req, untouched));
    EXPECT_EQ(untouched, QStringLiteral("keep"));
}

// ---- the scripted double -------------------------------------------------------

TEST(ScriptedDialogs, AnswersInOrderAndLogsWhatWasShown)
{
    TScriptedDialogs d;
    d.QueueConfirm(true);
    d.QueueCancel(TDialogKind::Confirm);
    d.QueueSaveFile(QStringLiteral("/tmp/out"));
    d.QueueCancel(TDialogKind::SaveFile);
    d.QueueInput(QStringLiteral("Voltage"));
    d.QueueColor(QColor(Qt::red));
    d.QueueExportOptions({true, true});
    // A queued cancel counts as an answer: two for Confirm, two for SaveFile and one each for
    // input, colour and export options make 7.
    EXPECT_EQ(d.PendingAnswers(), 7);

    // A message takes no answer from the queue but is logged, so it is entry 0 of Shown() and the
    // first question is entry 1.
    d.ShowMessage(nullptr, QStringLiteral("hello"));
    EXPECT_TRUE(d.Confirm(nullptr, QStringLiteral("first?"), QStringLiteral("T")));
    EXPECT_FALSE(d.Confirm(nullptr, QStringLiteral("second?")));
    // Answers are matched by kind. The ones still queued here are for other dialogs, so this
    // question gets none of them and the save below still receives its own.
    EXPECT_FALSE(d.Confirm(nullptr, QStringLiteral("third?"))) << "nothing queued: No";

    TFileDialogRequest req{QStringLiteral("Save"), QStringLiteral("Text files (*.txt)|*.txt"), QStringLiteral(".txt"),
                           {}, QStringLiteral("20250301_142530.txt")};
    QString name;
    EXPECT_TRUE(d.SaveFile(nullptr, req, name));
    EXPECT_EQ(name, QStringLiteral("/tmp/out.txt")) << "default extension added";
    name = QStringLiteral("unchanged");
    // This uses up the queued cancel, so it does not count as unscripted, unlike the second
    // InputQuery below, for which nothing is left.
    EXPECT_FALSE(d.SaveFile(nullptr, req, name));
    EXPECT_EQ(name, QStringLiteral("unchanged"));

    QString value = QStringLiteral("CH1");
    EXPECT_TRUE(d.InputQuery(nullptr, QStringLiteral("Add"), QStringLiteral("Label:"), value));
    EXPECT_EQ(value, QStringLiteral("Voltage"));
    EXPECT_FALSE(d.InputQuery(nullptr, QStringLiteral("Add"), QStringLiteral("Label:"), value));
    EXPECT_EQ(value, QStringLiteral("Voltage")) << "cancel keeps the preset";

    // Blue is the colour offered. The log must keep it as #0000ff although the variable is red
    // after the call, so the offer has to be recorded before the answer is written back.
    QColor c(Qt::blue);
    EXPECT_TRUE(d.PickColor(nullptr, c));
    EXPECT_EQ(c, QColor(Qt::red));
    TExportOptions o;
    EXPECT_TRUE(d.ExportOptions(nullptr, o));
    EXPECT_TRUE(o.IncludeTimestamps && o.Hex);

    EXPECT_EQ(d.PendingAnswers(), 0);
    EXPECT_EQ(d.Count(TDialogKind::Confirm), 3);
    EXPECT_EQ(d.UnscriptedCount(), 2); // third Confirm, second InputQuery
    ASSERT_NE(d.Last(TDialogKind::Confirm), nullptr);
    EXPECT_EQ(d.Last(TDialogKind::Confirm)->Text, QStringLiteral("third?"));
    EXPECT_TRUE(d.Last(TDialogKind::Confirm)->Unscripted);
    EXPECT_EQ(d.Shown().at(1).Title, QStringLiteral("T"));
    EXPECT_EQ(d.Shown().at(0).Title, QStringLiteral("Tarvi"));
    EXPECT_EQ(d.Last(TDialogKind::SaveFile)->Detail, QStringLiteral("20250301_142530.txt"));
    // The cancelled save is recorded as well as the accepted one.
    EXPECT_EQ(d.FileRequests().size(), 2u);
    EXPECT_EQ(d.Last(TDialogKind::PickColor)->Detail, QStringLiteral("#0000ff"));
    // Last returns null for a kind that was never shown, so the result needs a check before it is
    // used, as done for Confirm above.
    EXPECT_EQ(d.Last(TDialogKind::Error), nullptr);

    d.Clear();
    EXPECT_TRUE(d.Shown().empty());
}

TEST(ScriptedDialogs, EditCommandFollowsTheRealDialogsRules)
{
    TScriptedDialogs d;
    TSerialCommand cmd;
    cmd.name = "Old";
    // This starts as true and the typed command says false, so the value afterwards shows which of
    // the two was kept.
    cmd.batchEnabled = true;

    // Each field tries one rule. The name loses its outer blanks, the content keeps them, and HEX
    // wins over the new line: both are set here, but sendNewLine must come back false.
    TSerialCommand typed;
    typed.name = "  New  ";
    typed.content = " 01 03 ";
    typed.isHex = true;
    typed.sendNewLine = true;
    typed.batchEnabled = false; // the dialog has no batch box: ignored
    d.QueueEditCommand(typed);
    TSerialCommand blank;
    // A name of blanks is empty once trimmed, so the edit is refused and the command stays as it
    // was, just as with a cancel.
    blank.name = "   ";
    d.QueueEditCommand(blank);
    d.QueueCancel(TDialogKind::EditCommand);

    ASSERT_TRUE(d.EditCommand(nullptr, QStringLiteral("Edit Command"), cmd));
    EXPECT_EQ(cmd.name, "New");
    EXPECT_EQ(cmd.content, " 01 03 ");
    EXPECT_TRUE(cmd.isHex);
    EXPECT_FALSE(cmd.sendNewLine);
    EXPECT_TRUE(cmd.batchEnabled);

    // Comparing with a full copy shows that a refused or cancelled edit changes no compared field,
    // not just that the name survived.
    const TSerialCommand before = cmd;
    EXPECT_FALSE(d.EditCommand(nullptr, QStringLiteral("Edit Command"), cmd));
    EXPECT_EQ(cmd, before);
    EXPECT_FALSE(d.EditCommand(nullptr, QStringLiteral("Edit Command"), cmd));
    EXPECT_EQ(cmd, before);
    EXPECT_EQ(d.Count(TDialogKind::EditCommand), 3);
    EXPECT_EQ(d.Last(TDialogKind::EditCommand)->Text, QStringLiteral("New"));
    // The refused blank name was still a scripted answer, so all three calls found one in the
    // queue.
    EXPECT_EQ(d.UnscriptedCount(), 0);
}
