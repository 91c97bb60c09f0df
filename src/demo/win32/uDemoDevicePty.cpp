#include "uDemoDevicePty.h"

// Windows has no pseudo-terminal that serial programs can open as a COM
// port; the demo device is not offered there.
namespace DemoPty {

bool Open(TPair &pair, const std::string &, std::string &error)
{
    pair = TPair{};
    error = "the demo device needs a pseudo-terminal, which this platform does not offer";
    return false;
}

void Close(TPair &pair)
{
    pair = TPair{};
}

bool Wait(const TPair &, int, bool, bool &readable, bool &writable)
{
    readable = writable = false;
    return false;
}

size_t Read(const TPair &, uint8_t *, size_t)
{
    return 0;
}

size_t Write(const TPair &, const uint8_t *, size_t)
{
    return 0;
}

} // namespace DemoPty
