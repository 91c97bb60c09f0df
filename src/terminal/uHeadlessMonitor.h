#pragma once
// The link monitor without a window (tarvi --headless --monitor --port A
// --port B): both ports listen, their records are joined by capture stamp
// (TLinkMonitor), cut into frames and printed one a line as the renderer
// writes them, "[A→B] ..." for what A sees and "[B→A] ..." for B, until
// the duration is over or the process is asked to stop.
//
// Exit status as THeadlessRun's: 0 at the end or on a stop request; 1 when
// a port cannot be opened or is lost (which one on standard error), or a
// log file cannot be written.
#include <cstdio>

#include "uHeadlessRun.h"

class THeadlessMonitor {
public:
    THeadlessMonitor() = delete;
    // options.Config is side A, options.ConfigB side B.
    static int Run(const THeadlessOptions &options, std::FILE *out = stdout, std::FILE *err = stderr);
};
