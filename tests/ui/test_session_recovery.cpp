// At start-up the window offers what a session that died left in the store
// folders, once: Export writes it through the receive export and removes
// it, Discard removes it, Cancel keeps it for the next start. A store a
// live session holds is never offered.
#include "test_main_form_fixture.h"

#include <QFile>
#include <QTimer>

#include <condition_variable>
#include <mutex>

#include "uCurveForm.h"
#include "uFileStore.h"
#include "uReceiveArea.h"

namespace fs = std::filesystem;
using namespace mftest;

namespace {

class SessionRecoveryTest : public MainFormTest {
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        RemoveStores();
        FOut = ProcessDir() / "recovered.txt";
        std::error_code ec;
        fs::remove(FOut, ec);
    }
    void TearDown() override
    {
        MainFormTest::TearDown();
        RemoveStores();
    }
    static fs::path Tmp() { return ProcessDir() / "tmp"; }
    static void RemoveStores()
    {
        std::error_code ec;
        for (fs::directory_iterator it(Tmp(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".logstore")
                fs::remove(it->path(), ec);
    }
    // What a killed session leaves: its records, the file, no lock.
    static fs::path DeadStore(const std::string &name)
    {
        const fs::path path = Tmp() / name;
        TFileStore store(path.string());
        const std::string rx = "hello world\r\n", more = "more data", tx = "AT\r\n";
        store.Append(1000, ddRX, reinterpret_cast<const uint8_t *>(rx.data()), int32_t(rx.size()));
        store.Append(1100, ddTX, reinterpret_cast<const uint8_t *>(tx.data()), int32_t(tx.size()));
        store.Append(1200, ddRX, reinterpret_cast<const uint8_t *>(more.data()), int32_t(more.size()));
        return path;
    }
    void Start()
    {
        CreateForm();
        Window().show();
        Offer();
    }
    // Starts the scan and lets the window run until its offer is over.
    void Offer()
    {
        Window().OfferRecovery();
        ASSERT_TRUE(PumpUntil([&] { return !Window().RecoveryPending(); }, 20000));
    }
    std::string ReadOut() const
    {
        std::ifstream in(FOut, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::path FOut;
};

// Chart stores and import copies hold nothing to offer: those a crash left
// go without a question, the one the running curve window holds stays.
TEST_F(SessionRecoveryTest, LeftOverChartStoresGoAtStartWithoutAQuestion)
{
    const fs::path chart = DeadStore("tarvi_chart_20250301_142530.logstore");
    const fs::path copy = Tmp() / "tarvi_chart_20250301_142530_2.logstore";
    { TFileStore empty(copy.string()); }
    CreateForm();
    Form().btnOpenCurveClick();
    const fs::path live = Form().CurveForm()->ChartStore()->FileName();
    Window().show();
    Offer();
    EXPECT_FALSE(fs::exists(chart));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 0);
}

TEST_F(SessionRecoveryTest, ExportWritesTheReceivedTextAndRemovesTheStore)
{
    const fs::path dead = DeadStore("tarvi_session_20250301_142530.logstore");
    auto dialogs = std::make_unique<TScriptedDialogs>();
    FDialogs = dialogs.get();
    Dialogs().QueueChoice(0);
    Dialogs().QueueExportOptions(TExportOptions{});
    Dialogs().QueueSaveFile(QString::fromStdString(FOut.string()));
    FForm = std::make_unique<TMainForm>(std::move(dialogs));
    Window().show();
    Offer();

    ASSERT_EQ(Dialogs().Count(TDialogKind::Choose), 1);
    const TShownDialog *offer = Dialogs().Last(TDialogKind::Choose);
    EXPECT_EQ(offer->Text, QStringLiteral("The previous session ended unexpectedly; 22 bytes were received."));
    EXPECT_EQ(offer->Detail, QStringLiteral("Export|Discard"));
    EXPECT_EQ(Dialogs().UnscriptedCount(), 0);
    const std::string text = ReadOut();
    EXPECT_NE(text.find("hello world"), std::string::npos) << text;
    EXPECT_NE(text.find("more data"), std::string::npos) << text;
    EXPECT_NE(text.find("AT"), std::string::npos) << "sent records are part of the export, as in the receive export";
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_EQ(Dialogs().Count(TDialogKind::Error), 0);

    // Once: neither a second call nor the next start offers it again.
    Offer();
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 1);
    FForm.reset();
    Start();
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 0);
}

TEST_F(SessionRecoveryTest, DiscardRemovesTheStoreWithoutWritingAnything)
{
    const fs::path dead = DeadStore("tarvi_session_20250301_142531.logstore");
    auto dialogs = std::make_unique<TScriptedDialogs>();
    FDialogs = dialogs.get();
    Dialogs().QueueChoice(1);
    FForm = std::make_unique<TMainForm>(std::move(dialogs));
    Window().show();
    Offer();
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 1);
    EXPECT_EQ(Dialogs().Count(TDialogKind::SaveFile), 0);
    EXPECT_FALSE(fs::exists(dead));
}

// Whatever stops short of a written file keeps the store for the next start.
struct TKeepCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *Name;
    // Checked first; when true, CancelOptions is not read. With both flags false the cancel falls
    // on the file name dialog.
    bool CancelChoice;
    bool CancelOptions;
};

class SessionRecoveryKeepTest : public SessionRecoveryTest, public ::testing::WithParamInterface<TKeepCase> {};

TEST_P(SessionRecoveryKeepTest, TheStoreStaysAndIsOfferedAtTheNextStart)
{
    const TKeepCase c = GetParam();
    const fs::path dead = DeadStore("tarvi_session_20250301_142532.logstore");
    auto dialogs = std::make_unique<TScriptedDialogs>();
    FDialogs = dialogs.get();
    if (c.CancelChoice) {
        Dialogs().QueueCancel(TDialogKind::Choose);
    } else {
        Dialogs().QueueChoice(0);
        if (c.CancelOptions) {
            Dialogs().QueueCancel(TDialogKind::ExportOptions);
        } else {
            Dialogs().QueueExportOptions(TExportOptions{});
            Dialogs().QueueCancel(TDialogKind::SaveFile);
        }
    }
    FForm = std::make_unique<TMainForm>(std::move(dialogs));
    Window().show();
    Offer();
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 1);
    EXPECT_EQ(Dialogs().UnscriptedCount(), 0);
    EXPECT_TRUE(fs::exists(dead));
    EXPECT_FALSE(fs::exists(FOut));

    FForm.reset();
    auto next = std::make_unique<TScriptedDialogs>();
    FDialogs = next.get();
    Dialogs().QueueChoice(1);
    FForm = std::make_unique<TMainForm>(std::move(next));
    Window().show();
    Offer();
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 1);
    EXPECT_FALSE(fs::exists(dead));
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionRecoveryKeepTest,
                         ::testing::Values(TKeepCase{"CancelledOffer", true, false},
                                           TKeepCase{"CancelledOptions", false, true},
                                           TKeepCase{"CancelledFileName", false, false}),
                         [](const ::testing::TestParamInfo<TKeepCase> &i) { return std::string(i.param.Name); });

TEST_F(SessionRecoveryTest, AStoreALiveSessionHoldsIsLeftAlone)
{
    // Another session of this user runs: its store is open and locked.
    TFileStore live((Tmp() / "tarvi_session_20250301_142533.logstore").string());
    const uint8_t b[4] = {1, 2, 3, 4};
    // With received bytes inside, the absence of an offer cannot be put down to an empty store.
    live.Append(1, ddRX, b, 4);
    Start();
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 0);
    EXPECT_TRUE(fs::exists(live.FileName()));
    // And this window's own store is no dead session's either.
    EXPECT_TRUE(fs::exists(fs::u8path(Form().Store()->FileName())));
}

TEST_F(SessionRecoveryTest, EachDeadStoreIsOfferedWithItsOwnCount)
{
    const fs::path a = DeadStore("tarvi_session_20250301_142534.logstore");
    {
        TFileStore s((Tmp() / "tarvi_session_20250301_142535.logstore").string());
        const std::string rx(5000, 'z');
        s.Append(1, ddRX, reinterpret_cast<const uint8_t *>(rx.data()), 5000);
    }
    auto dialogs = std::make_unique<TScriptedDialogs>();
    FDialogs = dialogs.get();
    Dialogs().QueueChoice(1);
    Dialogs().QueueChoice(1);
    FForm = std::make_unique<TMainForm>(std::move(dialogs));
    Window().show();
    Offer();
    ASSERT_EQ(Dialogs().Count(TDialogKind::Choose), 2);
    std::vector<QString> texts;
    for (const TShownDialog &d : Dialogs().Shown())
        if (d.Kind == TDialogKind::Choose)
            texts.push_back(d.Text);
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        QStringLiteral("The previous session ended unexpectedly; 22 bytes were received.")),
              texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        QStringLiteral("The previous session ended unexpectedly; 5000 bytes were received.")),
              texts.end());
    EXPECT_FALSE(fs::exists(a));
}

// A scan the test holds on its worker: released by Open(), or at the end.
class TScanGate {
public:
    ~TScanGate() { Open(); }
    std::function<void()> Hook()
    {
        return [this] {
            std::unique_lock<std::mutex> g(FLock);
            FEntered = true;
            FCv.notify_all();
            FCv.wait(g, [this] { return FOpen; });
        };
    }
    bool Entered()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FEntered;
    }
    void Open()
    {
        std::lock_guard<std::mutex> g(FLock);
        FOpen = true;
        FCv.notify_all();
    }

private:
    std::mutex FLock;
    std::condition_variable FCv;
    bool FEntered = false;
    bool FOpen = false;
};

TEST_F(SessionRecoveryTest, TheWindowRunsWhileTheScanDoesAndTheOfferFollowsIt)
{
    const fs::path dead = DeadStore("tarvi_session_20250301_142536.logstore");
    auto dialogs = std::make_unique<TScriptedDialogs>();
    FDialogs = dialogs.get();
    Dialogs().QueueChoice(1);
    FForm = std::make_unique<TMainForm>(std::move(dialogs));
    Window().show();
    TScanGate gate;
    Window().RecoveryScanHook = gate.Hook();
    // Returns with the scan held on its worker: it never ran on this thread.
    Window().OfferRecovery();
    ASSERT_TRUE(PumpUntil([&] { return gate.Entered(); }, 20000));
    bool ticked = false;
    QTimer::singleShot(0, &Form(), [&] { ticked = true; });
    ASSERT_TRUE(PumpUntil([&] { return ticked; }, 20000)) << "the window's events wait for the scan";
    EXPECT_TRUE(Window().RecoveryPending());
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 0);
    gate.Open();
    ASSERT_TRUE(PumpUntil([&] { return !Window().RecoveryPending(); }, 20000));
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 1);
    EXPECT_FALSE(fs::exists(dead));
}

TEST_F(SessionRecoveryTest, AWindowClosedDuringTheScanOffersNothingAndKeepsTheStore)
{
    const fs::path dead = DeadStore("tarvi_session_20250301_142537.logstore");
    {
        TScanGate gate;
        CreateForm();
        Window().show();
        Window().RecoveryScanHook = gate.Hook();
        Window().OfferRecovery();
        ASSERT_TRUE(PumpUntil([&] { return gate.Entered(); }, 20000));
        EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 0);
        gate.Open();
        FForm.reset();
        FDialogs = nullptr;
    }
    // Whatever the scan found is dropped with the window.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fs::exists(dead));
    // Offered at the next start.
    auto next = std::make_unique<TScriptedDialogs>();
    FDialogs = next.get();
    Dialogs().QueueChoice(1);
    FForm = std::make_unique<TMainForm>(std::move(next));
    Window().show();
    Offer();
    EXPECT_EQ(Dialogs().Count(TDialogKind::Choose), 1);
    EXPECT_FALSE(fs::exists(dead));
}

} // namespace
