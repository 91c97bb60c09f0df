#pragma once
// A Lua script run without a window: the same session core the window
// drives opens the port, the script engine runs the script against it, what
// the script prints goes to standard output, one line a print, and the
// process ends with the script's result. Nothing here needs a display.
//
// Exit status: 0 when the script ends or calls exit(0), n for exit(n), 1 on
// a Lua error (the message, with the file and line, on standard error) or
// when the port cannot be opened, 2 when the script file cannot be read
// (a bad option), 130 when SIGINT or SIGTERM stopped the script.
#include <cstdio>
#include <string>

#include "uFramer.h"
#include "uSerialEngine.h"

struct THeadlessScriptOptions {
    TSerialConfig Config;
    std::string ScriptPath;   // UTF-8
    // Frames the script reads; the engine's default (a Modbus RTU gap)
    // unless given.
    bool HaveRule = false;
    TFramingRule Rule;
    std::string LogFolder;    // the session logs, when not empty (UTF-8)
};

class THeadlessScript {
public:
    static constexpr int ExitStopped = 130;

    // SIGINT and SIGTERM stop the script (the stop handlers of THeadlessRun).
    static int Run(const THeadlessScriptOptions &options, std::FILE *out = stdout, std::FILE *err = stderr);
};
