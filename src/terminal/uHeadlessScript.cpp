#include "uHeadlessScript.h"

#include <exception>
#include <filesystem>
#include <memory>

#include "uAppPaths.h"
#include "uHeadlessRun.h"
#include "uLogManager.h"
#include "uScriptEngine.h"
#include "uTerminalSession.h"

namespace {

// How often the run looks at the stop flag while the script runs.
constexpr int32_t kStepMs = 20;

} // namespace

int THeadlessScript::Run(const THeadlessScriptOptions &options, std::FILE *out, std::FILE *err)
{
    THeadlessRun::TStopSignals signals;
    std::string source, error;
    if (!TScriptEngine::ReadFile(std::filesystem::u8path(options.ScriptPath), source, error)) {
        std::fprintf(err, "tarvi: --script: %s\n", error.c_str());
        return 2;
    }

    std::unique_ptr<TTerminalSession> session;
    try {
        session = std::make_unique<TTerminalSession>(TAppPaths::StoreDirs());
    } catch (const std::exception &e) {
        std::fprintf(err, "tarvi: %s\n", e.what());
        return 1;
    }
    // Without a poster the script's thread makes the session calls itself:
    // this thread leaves the session alone until the script has ended.
    TScriptEngine engine(*session);
    const std::string port = options.Config.PortName;
    if (!session->Open(options.Config, error)) {
        std::fprintf(err, "tarvi: %s: %s\n", port.c_str(), error.c_str());
        return 1;
    }
    if (!options.LogFolder.empty()) {
        TLogManager &log = session->LogManager();
        if (!log.Start(std::filesystem::u8path(options.LogFolder), TLogManager::FilePortName(port))) {
            std::fprintf(err, "tarvi: %s: the log files cannot be created\n", options.LogFolder.c_str());
            session->Close();
            return 1;
        }
    }
    if (options.HaveRule)
        engine.SetFramingRule(options.Rule, 0);
    engine.SetOutput([out](const std::string &line) {
        std::fwrite(line.data(), 1, line.size(), out);
        std::fputc('\n', out);
        std::fflush(out);
    });
    // Errors name the script as it was given ("tests/poll.lua:12: ...").
    const std::string &name = options.ScriptPath;
    engine.Start(source, name);
    bool stopAsked = false;
    while (!engine.WaitFinished(kStepMs)) {
        if (THeadlessRun::StopRequested() && !stopAsked) {
            engine.Stop();
            stopAsked = true;
        }
    }
    engine.Join();
    const TScriptResult result = engine.Result();
    if (session->LogManager().Active())
        session->LogManager().Stop();
    session->Close();
    switch (result.End) {
    case TScriptEnd::Finished:
        return 0;
    case TScriptEnd::Exited:
        return result.ExitCode;
    case TScriptEnd::Stopped:
        std::fprintf(err, "tarvi: %s: stopped\n", name.c_str());
        return ExitStopped;
    case TScriptEnd::Error:
        break;
    }
    std::fprintf(err, "tarvi: %s\n", result.Error.c_str());
    return 1;
}
