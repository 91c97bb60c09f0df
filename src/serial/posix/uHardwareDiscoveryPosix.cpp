// Port discovery from the kernel's device tree: every tty under
// <sysfs>/class/tty that has a device behind it and a node under <dev>.
// Legacy UART slots that the kernel registers without hardware (port type 0)
// are left out.
#include "uHardwareDiscovery.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// First line of a small attribute file, trailing white space removed;
// empty when it cannot be read or is longer than limit.
std::string ReadAttribute(const fs::path &file, size_t limit = THardwareDiscovery::MaxFieldLength)
{
    std::ifstream in(file);
    if (!in)
        return {};
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t'))
        line.pop_back();
    if (line.size() > limit)
        return {};
    return line;
}

fs::path Resolve(const fs::path &p)
{
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? fs::path() : r;
}

// Name of the target of a link such as "driver" or "subsystem".
std::string LinkName(const fs::path &link)
{
    const fs::path target = Resolve(link);
    return target.empty() ? std::string() : target.filename().string();
}

bool IsFile(const fs::path &p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The links under <dev>/serial/by-id by the node they point at; of several
// links to one node, the first by name.
std::map<fs::path, fs::path> StableNames(const fs::path &devRoot)
{
    std::map<fs::path, fs::path> out;
    std::vector<fs::path> links;
    std::error_code ec;
    fs::directory_iterator it(devRoot / "serial" / "by-id", ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_symlink(ec))
            links.push_back(it->path());
    }
    std::sort(links.begin(), links.end());
    for (const fs::path &link : links) {
        const fs::path target = Resolve(link);
        if (!target.empty() && link.string().size() <= THardwareDiscovery::MaxFieldLength)
            out.emplace(target, link);
    }
    return out;
}

} // namespace

TSerialPortList THardwareDiscovery::EnumeratePorts()
{
    return EnumeratePorts("/sys", "/dev");
}

TSerialPortList THardwareDiscovery::EnumeratePorts(const std::string &sysfsRoot,
                                                   const std::string &devRoot)
{
    TSerialPortList ports;
    const fs::path classDir = fs::path(sysfsRoot) / "class" / "tty";
    const fs::path root = Resolve(sysfsRoot);
    std::error_code ec;
    fs::directory_iterator it(classDir, ec);
    if (ec)
        return ports;
    const std::map<fs::path, fs::path> stable = StableNames(devRoot);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        const fs::path ttyDir = it->path();
        fs::path device = Resolve(ttyDir / "device");
        if (device.empty())
            continue; // virtual terminals, pseudo-terminals, consoles
        const std::string type = ReadAttribute(ttyDir / "type");
        if (type == "0")
            continue; // a UART slot with no hardware behind it
        if (name.size() > MaxPortNameLength)
            continue;
        const fs::path node = fs::path(devRoot) / name;
        if (!fs::exists(node, ec))
            continue;

        // Newer kernels put serial-core port objects between the tty and
        // the hardware: step over them.
        std::string driver = LinkName(device / "driver");
        while (LinkName(device / "subsystem") == "serial-base" && device.has_parent_path() &&
               device != root) {
            device = device.parent_path();
            driver = LinkName(device / "driver");
        }

        TSerialPortInfo info;
        info.PortName = node.string();
        if (auto s = stable.find(Resolve(node)); s != stable.end())
            info.StableName = s->second.string();
        // Driver: the nearest one bound on the way up (the USB-serial
        // converter, cdc_acm, the platform UART driver ...).
        fs::path usb;
        for (fs::path p = device; !p.empty() && p != root && p.has_relative_path();
             p = p.parent_path()) {
            if (driver.empty())
                driver = LinkName(p / "driver");
            if (IsFile(p / "idVendor")) {
                usb = p;
                break;
            }
        }
        if (!usb.empty()) {
            info.FriendlyName = ReadAttribute(usb / "product");
            info.Manufacturer = ReadAttribute(usb / "manufacturer");
            const std::string vid = ReadAttribute(usb / "idVendor");
            const std::string pid = ReadAttribute(usb / "idProduct");
            if (!vid.empty() && !pid.empty())
                info.HardwareId = vid + ":" + pid;
        } else {
            info.HardwareId = ReadAttribute(device / "modalias");
            if (info.HardwareId.empty())
                info.HardwareId = ReadAttribute(device / "id");
        }
        if (driver.size() > MaxFieldLength)
            driver.clear();
        info.Driver = driver;
        // Without a product name the driver is the best description there is.
        if (info.FriendlyName.empty())
            info.FriendlyName = driver;
        ports.push_back(std::move(info));
    }
    SortPorts(ports);
    return ports;
}
