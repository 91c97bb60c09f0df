#pragma once
// Names the calling thread, so `top -H`, a debugger or a profiler shows
// which of Tarvi's threads is busy. At most 15 characters are kept (the
// Linux limit); failure is ignored, a name is only a help.
#include <string>

class TThreadName {
public:
    static void SetCurrent(const std::string &name);
};
