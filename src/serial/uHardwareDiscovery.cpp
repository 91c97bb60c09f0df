#include "uHardwareDiscovery.h"

#include <utility>

namespace {

unsigned char UpperAscii(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
}

} // namespace

int THardwareDiscovery::ComparePortNames(const std::string &a, const std::string &b)
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = UpperAscii(a[i]);
        const unsigned char cb = UpperAscii(b[i]);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

void THardwareDiscovery::SortPorts(TSerialPortList &ports)
{
    // A plain exchange sort: lists hold a handful of ports, and equal names
    // keep the order this gives on every platform.
    const size_t n = ports.size();
    for (size_t i = 0; i + 1 < n; ++i)
        for (size_t j = i + 1; j < n; ++j)
            if (ComparePortNames(ports[i].PortName, ports[j].PortName) > 0)
                std::swap(ports[i], ports[j]);
}
