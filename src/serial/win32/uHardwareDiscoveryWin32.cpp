// Port discovery from the device manager: the present devices of the ports
// setup class, each one's "PortName" from its hardware registry key and five
// device properties.
#include "uHardwareDiscovery.h"

#include <windows.h>
#include <setupapi.h>

namespace {

// The device setup class of ports (serial and parallel).
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Text up to the first NUL of a UTF-16 buffer of at most maxChars
// characters, as UTF-8.
std::string Utf8Until(const wchar_t *text, size_t maxChars)
{
    size_t n = 0;
    while (n < maxChars && text[n] != L'\0')
        ++n;
    if (n == 0)
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string PortNameOf(HDEVINFO set, SP_DEVINFO_DATA &device)
{
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return {};
    wchar_t buffer[64] = {}; // 128 bytes
    DWORD size = sizeof buffer;
    DWORD type = 0;
    std::string name;
    // A value that does not fit fails the query and gives no name.
    if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size) ==
        ERROR_SUCCESS)
        name = Utf8Until(buffer, 64);
    RegCloseKey(key);
    return name;
}

std::string PropertyOf(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property)
{
    wchar_t buffer[512] = {}; // 1024 bytes
    DWORD type = 0;
    DWORD size = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type,
                                           reinterpret_cast<BYTE *>(buffer), sizeof buffer, &size))
        return {};
    // Up to the first NUL: for the multi-string hardware IDs the first entry.
    return Utf8Until(buffer, 512);
}

} // namespace

TSerialPortList THardwareDiscovery::EnumeratePorts()
{
    TSerialPortList ports;
    HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return ports;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device {};
        device.cbSize = sizeof device;
        if (!SetupDiEnumDeviceInfo(set, index, &device))
            break;
        TSerialPortInfo info;
        info.PortName = PortNameOf(set, device);
        if (info.PortName.empty())
            continue;
        info.FriendlyName = PropertyOf(set, device, SPDRP_FRIENDLYNAME);
        if (info.FriendlyName.empty())
            info.FriendlyName = PropertyOf(set, device, SPDRP_DEVICEDESC);
        info.Manufacturer = PropertyOf(set, device, SPDRP_MFG);
        info.HardwareId = PropertyOf(set, device, SPDRP_HARDWAREID);
        info.Driver = PropertyOf(set, device, SPDRP_DRIVER);
        ports.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
    SortPorts(ports);
    return ports;
}
