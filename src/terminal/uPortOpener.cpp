#include "uPortOpener.h"

#include <cctype>

#include "uI18nManager.h"

TPortOpener::TPortOpener(std::unique_ptr<TSerialEngine> engine)
    : FEngine(std::shared_ptr<TSerialEngine>(std::move(engine))),
      FOpenGeneration(std::make_shared<std::atomic<unsigned>>(0))
{
    if (!FEngine)
        FEngine = std::make_unique<TSerialEngine>();
}

void TPortOpener::Begin(const TSerialConfig &config, int32_t attempt, const TPoster &poster, TFinish finish)
{
    FEngine->AbortOpen(false);
    if (!poster) {
        std::string error;
        const bool ok = FEngine->Open(config, error);
        FOpenAttempt = 0;
        finish(config, attempt, ok, SettingsFailureText(error, FEngine->Substitution()), FEngine->OpenErrorCode());
        return;
    }
    FOpenAttempt = attempt;
    const unsigned generation = FOpenGeneration->fetch_add(1) + 1;
    std::weak_ptr<std::atomic<unsigned>> gen = FOpenGeneration;
    auto job = std::make_shared<TOpenJob>();
    FOpenJob = job;
    // The worker touches only its engine, which nobody else uses while it
    // opens (everything that would waits for or calls off the opening), and
    // never the session itself: a call-off may leave it running after the
    // session has gone. It posts only while it has not been left alone.
    FOpenWorker = std::thread([this, engine = FEngine, job, config, attempt, gen, generation, poster,
                               finish = std::move(finish)] {
        std::string error;
        const bool ok = engine->Open(config, error);
        const int32_t code = engine->OpenErrorCode();
        const TSettingSubstitution substitution = engine->Substitution();
        bool abandoned;
        {
            std::lock_guard<std::mutex> guard(job->Lock);
            job->Done = true;
            abandoned = job->Abandoned;
            if (!abandoned)
                poster([this, gen, generation, config, attempt, ok, error, code, substitution, finish] {
                    auto g = gen.lock();
                    if (!g || g->load() != generation || !FOpenWorker.joinable())
                        return;
                    FOpenWorker.join();
                    FOpenJob.reset();
                    FOpenAttempt = 0;
                    // The text names the setting in the language of the moment.
                    finish(config, attempt, ok, SettingsFailureText(error, substitution), code);
                });
        }
        // Called off while it waited: what opened late is let go here, and
        // the engine goes with this thread.
        if (abandoned)
            engine->Close();
    });
}

void TPortOpener::Cancel()
{
    if (!FOpenWorker.joinable())
        return;
    FOpenGeneration->fetch_add(1);
    FEngine->AbortOpen(true);
    bool done = true;
    if (FOpenJob) {
        std::lock_guard<std::mutex> guard(FOpenJob->Lock);
        done = FOpenJob->Done;
        FOpenJob->Abandoned = !done;
    }
    FOpenJob.reset();
    FOpenAttempt = 0;
    if (done) {
        FOpenWorker.join();
        FEngine->AbortOpen(false);
        // An opening that got through before it noticed the call-off.
        FEngine->Close();
        return;
    }
    // The open is still under way (a driver that does not answer): the
    // worker keeps its engine and the session takes a fresh one.
    FOpenWorker.detach();
    const int32_t deadlock = FEngine->Port().DeadlockTimeout;
    FEngine = FEngineFactory ? std::shared_ptr<TSerialEngine>(FEngineFactory()) : std::make_shared<TSerialEngine>();
    FEngine->Port().DeadlockTimeout = deadlock;
}

std::string TPortOpener::SettingsFailureText(const std::string &portError,
                                             const TSettingSubstitution &substitution)
{
    if (substitution.Fields == 0 && !substitution.Refused)
        return portError;
    auto stop = [](int32_t code) {
        return code == 0 ? std::string("1") : code == 1 ? std::string("1.5") : code == 2 ? std::string("2")
                                                                                        : std::to_string(code);
    };
    auto parity = [](char letter) {
        switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'O': return std::string("Odd");
        case 'E': return std::string("Even");
        case 'M': return std::string("Mark");
        case 'S': return std::string("Space");
        default: return std::string("None");
        }
    };
    const TLineSettings &a = substitution.Asked;
    const TLineSettings &h = substitution.Held;
    if (substitution.Refused) {
        // The settings as engineers write them: 9600 baud, 8-N-1.
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(a.Parity)));
        const std::string line = std::to_string(a.BaudRate) + " baud, " + std::to_string(a.DataBits) + "-" +
                                 std::string(1, letter) + "-" + stop(a.StopBits);
        return TranslateFmt("MSG_SETTINGS_REFUSED", line, portError);
    }
    std::string text;
    auto add = [&](const char *nameKey, const std::string &asked, const std::string &held) {
        if (!text.empty())
            text += "; ";
        text += TranslateFmt("MSG_SETTING_SUBSTITUTED", Translate(nameKey), asked, held);
    };
    if (substitution.Fields & sfBaudRate)
        add("SETTING_BAUD", std::to_string(a.BaudRate), std::to_string(h.BaudRate));
    if (substitution.Fields & sfDataBits)
        add("SETTING_DATABITS", std::to_string(a.DataBits), std::to_string(h.DataBits));
    if (substitution.Fields & sfStopBits)
        add("SETTING_STOPBITS", stop(a.StopBits), stop(h.StopBits));
    if (substitution.Fields & sfParity)
        add("SETTING_PARITY", parity(a.Parity), parity(h.Parity));
    auto flow = [](const TLineSettings &s) {
        return std::string(s.HardFlow ? "RTS/CTS" : s.SoftFlow ? "XON/XOFF" : "None");
    };
    if (substitution.Fields & sfFlow)
        add("SETTING_FLOW", flow(a), flow(h));
    return text;
}
