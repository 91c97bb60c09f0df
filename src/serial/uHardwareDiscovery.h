#pragma once
// Lists the serial ports present on the machine with the details shown next
// to the port name, sorted by port name. Keeps no state between calls.
#include <string>
#include <vector>

struct TSerialPortInfo {
    std::string PortName;     // name used to open the port; never empty in a returned list
    std::string FriendlyName; // what the system calls the device
    std::string Manufacturer;
    std::string HardwareId;
    std::string Driver;
    // A name that stays the same across plugging (Linux: the link under
    // /dev/serial/by-id that points at the port); empty when there is none.
    std::string StableName;
};

using TSerialPortList = std::vector<TSerialPortInfo>;

class THardwareDiscovery {
public:
    // The ports present now; empty when none is found or the query fails.
    static TSerialPortList EnumeratePorts();
#ifndef _WIN32
    // As EnumeratePorts, reading the device tree under sysfsRoot (normally
    // "/sys") and device nodes under devRoot (normally "/dev").
    static TSerialPortList EnumeratePorts(const std::string &sysfsRoot, const std::string &devRoot);
#endif

    // Orders names as text without regard to ASCII letter case, character
    // codes deciding: COM1, COM10, COM2. Negative, zero or positive.
    static int ComparePortNames(const std::string &a, const std::string &b);
    static void SortPorts(TSerialPortList &ports);

    // Longest port name and longest other field that are reported; longer
    // values count as unreadable.
    static constexpr size_t MaxPortNameLength = 64;
    static constexpr size_t MaxFieldLength = 512;
};
