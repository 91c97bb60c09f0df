#pragma once
// A capture without a window: the same session core the window drives
// opens the port, stores what arrives, cuts it into frames and prints each
// frame on one line of standard output as the renderer writes it, until
// the duration is over or the process is asked to stop (SIGINT, SIGTERM).
// Nothing here needs a display.
//
// With a rule file the run also answers received frames by its rules, as
// the Responses tab does, and tells each rule's hits on standard error at
// the end.
//
// Exit status: 0 at the end of the duration or on a stop request; 1 when
// the port cannot be opened, a file cannot be written or the port is lost
// (the reason on standard error); 2 for a rule file that cannot be used.
#include <cstdint>
#include <cstdio>
#include <string>

#include "uFramePipeline.h"
#include "uFrameRenderer.h"
#include "uFramer.h"
#include "uSerialEngine.h"

struct THeadlessOptions {
    TSerialConfig Config;
    // A link monitor (THeadlessMonitor): Config is port A, ConfigB port B.
    bool Monitor = false;
    TSerialConfig ConfigB;
    TFramingRule Rule;              // read chunks unless chosen
    TFrameRenderOptions Render;     // OneLine is set by the run
    double DurationS = 0;           // 0: until stopped
    std::string LogFolder;          // the session logs and the frame log, when not empty
    std::string RawFile;            // the received bytes exactly, when not empty
    std::string ResponsesFile;      // a rule file whose rules answer frames, when not empty
    // Both or neither: received frames parsed with this curve settings file
    // (text or binary frames) and written as CSV rows with a time column.
    std::string CurveConfig;
    std::string CurveCsv;
};

class THeadlessRun {
public:
    static int Run(const THeadlessOptions &options, std::FILE *out = stdout, std::FILE *err = stderr);
    // What SIGINT and SIGTERM do: the run ends at its next step. Safe in a
    // signal handler.
    static void RequestStop();
    // Whether a stop was asked since the stop handlers were installed.
    static bool StopRequested();

    // The line settings as the start notice gives them: "9600 8N1".
    static std::string LineText(const TSerialConfig &config);
    // A frame sink that writes each entry on one line of out; once a write
    // fails (the reader went away) it writes no more and sets gone.
    static TFramePipeline::TSink LinePrinter(std::FILE *out, bool &gone);

    // Installs the stop handlers (SIGINT, SIGTERM: RequestStop; SIGPIPE
    // ignored, a reader gone is a failed write) for its life and puts the
    // earlier ones back. Every run without a window holds one.
    class TStopSignals {
    public:
        TStopSignals();
        ~TStopSignals();
        TStopSignals(const TStopSignals &) = delete;
        TStopSignals &operator=(const TStopSignals &) = delete;

    private:
        void (*FInt)(int) = nullptr;
        void (*FTerm)(int) = nullptr;
        void (*FPipe)(int) = nullptr;
    };
};
