#pragma once
// Puts the start options into the active terminal tab of a freshly created
// main window (the first terminal tab when another kind is in front): the
// port is selected (or typed as a device path), the line settings go into their
// boxes, and --connect presses Open once the event loop runs, with the same
// messages on failure as the button.
#include <QString>

#include <string>

class TMainForm;
struct TCmdLineOptions;

class TStartOptions {
public:
    // demoPortPath: the demo device's port, listed first with its friendly
    // name; empty when no demo device runs.
    static void Apply(TMainForm &window, const TCmdLineOptions &opts, const std::string &demoPortPath = {});
};
