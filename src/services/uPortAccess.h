#pragma once
// What to tell a user who may not open a serial device: on Linux a device
// node belongs to a group (dialout, uucp, ...) whose members may open it,
// and adding the user to that group is the fix. Nothing to say on Windows.
#include <cstdint>
#include <string>

struct TPortAccessAdvice {
    std::string Device; // the device node (links resolved)
    std::string Group;  // its group's name
    std::string User;   // the user running the program
};

class TPortAccess {
public:
    // True, with the advice, when code (the open's system error) says
    // permission was denied and device is a node whose group is known.
    static bool Advise(int32_t code, const std::string &device, TPortAccessAdvice &advice);
    // Name of the group owning path (links followed); empty when unknown.
    static std::string GroupOf(const std::string &path);
};
