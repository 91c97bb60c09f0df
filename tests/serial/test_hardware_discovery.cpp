// Port discovery on a small fake device tree laid out as the kernel lays
// out /sys, with a fake /dev beside it.
#include "uHardwareDiscovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FakeTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() /
               ("tarvi_sysfs_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(Sys() / "class" / "tty");
        fs::create_directories(Dev());
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path Sys() const { return root / "sys"; }
    fs::path Dev() const { return root / "dev"; }

    void File(const fs::path &p, const std::string &text)
    {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // A link named link pointing at target (both inside the fake /sys).
    void Link(const fs::path &link, const fs::path &target)
    {
        fs::create_directories(link.parent_path());
        fs::create_directories(target);
        fs::create_symlink(fs::relative(target, link.parent_path()), link);
    }
    void Driver(const fs::path &device, const std::string &bus, const std::string &name)
    {
        Link(device / "driver", Sys() / "bus" / bus / "drivers" / name);
    }
    void Subsystem(const fs::path &device, const std::string &bus)
    {
        Link(device / "subsystem", Sys() / "bus" / bus);
    }
    // /sys/class/tty/<name> -> <device>/tty/<name>, with its "device" link
    // and a /dev node unless told otherwise.
    void Tty(const std::string &name, const fs::path &device, const std::string &type = "",
             bool node = true)
    {
        const fs::path ttyDir = device / "tty" / name;
        fs::create_directories(ttyDir);
        Link(ttyDir / "device", device);
        if (!type.empty())
            File(ttyDir / "type", type + "\n");
        Link(Sys() / "class" / "tty" / name, ttyDir);
        if (node)
            File(Dev() / name, "");
    }
    fs::path UsbDevice(const std::string &path, const std::string &vid, const std::string &pid,
                       const std::string &product, const std::string &maker)
    {
        const fs::path d = Sys() / "devices" / "pci0000:00" / "0000:00:14.0" / path;
        File(d / "idVendor", vid + "\n");
        File(d / "idProduct", pid + "\n");
        if (!product.empty())
            File(d / "product", product + "\n");
        if (!maker.empty())
            File(d / "manufacturer", maker + "\n");
        Subsystem(d, "usb");
        return d;
    }

    TSerialPortList Enumerate() const
    {
        return THardwareDiscovery::EnumeratePorts(Sys().string(), Dev().string());
    }

    fs::path root;
};

} // namespace

TEST_F(FakeTree, ListsRealPortsWithTheirDetailsInNameOrder)
{
    // FTDI adapter: tty -> usb-serial port -> interface -> USB device.
    const fs::path ftdi = UsbDevice("usb1/1-1", "0403", "6001", "FT232R USB UART", "FTDI");
    const fs::path ftdiIf = ftdi / "1-1:1.0";
    Driver(ftdiIf, "usb", "ftdi_sio");
    const fs::path ftdiPort = ftdiIf / "ttyUSB0";
    Driver(ftdiPort, "usb-serial", "ftdi_sio");
    Subsystem(ftdiPort, "usb-serial");
    Tty("ttyUSB0", ftdiPort);

    // CDC ACM board: tty -> interface -> USB device.
    const fs::path acm = UsbDevice("usb2/2-1", "2341", "0043", "Arduino Uno", "Arduino (www.arduino.cc)");
    const fs::path acmIf = acm / "2-1:1.0";
    Driver(acmIf, "usb", "cdc_acm");
    Tty("ttyACM0", acmIf);

    // On-board UART behind the serial-core port objects of newer kernels.
    const fs::path pnp = Sys() / "devices" / "pnp0" / "00:01";
    File(pnp / "id", "PNP0501\nPNP0500\n");
    Driver(pnp, "pnp", "serial");
    Subsystem(pnp, "pnp");
    const fs::path ctrl = pnp / "00:01:0";
    Subsystem(ctrl, "serial-base");
    Driver(ctrl, "serial-base", "ctrl");
    const fs::path port = ctrl / "00:01:0.0";
    Subsystem(port, "serial-base");
    Driver(port, "serial-base", "port");
    Tty("ttyS0", port, "4");

    // Device-tree UART identified by its modalias.
    const fs::path amba = Sys() / "devices" / "platform" / "fe201000.serial";
    File(amba / "modalias", "of:NserialT(null)Carm,pl011\n");
    Driver(amba, "amba", "uart-pl011");
    Tty("ttyAMA0", amba);

    const TSerialPortList ports = Enumerate();
    struct Expect { std::string name, friendly, maker, hwid, driver; };
    const Expect expected[] = {
        {"ttyACM0", "Arduino Uno", "Arduino (www.arduino.cc)", "2341:0043", "cdc_acm"},
        {"ttyAMA0", "uart-pl011", "", "of:NserialT(null)Carm,pl011", "uart-pl011"},
        {"ttyS0", "serial", "", "PNP0501", "serial"},
        {"ttyUSB0", "FT232R USB UART", "FTDI", "0403:6001", "ftdi_sio"},
    };
    ASSERT_EQ(ports.size(), std::size(expected));
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(ports[i].PortName, (Dev() / expected[i].name).string());
        EXPECT_EQ(ports[i].FriendlyName, expected[i].friendly);
        EXPECT_EQ(ports[i].Manufacturer, expected[i].maker);
        EXPECT_EQ(ports[i].HardwareId, expected[i].hwid);
        EXPECT_EQ(ports[i].Driver, expected[i].driver);
    }
}

TEST_F(FakeTree, LeavesOutWhatIsNoUsablePort)
{
    // Phantom legacy UART: registered, but port type 0 (no hardware).
    const fs::path phantom = Sys() / "devices" / "platform" / "serial8250" / "serial8250:0";
    Driver(phantom, "platform", "serial8250");
    Tty("ttyS1", phantom, "0");
    // Virtual console: no device behind it.
    fs::create_directories(Sys() / "devices" / "virtual" / "tty" / "tty0");
    Link(Sys() / "class" / "tty" / "tty0", Sys() / "devices" / "virtual" / "tty" / "tty0");
    File(Dev() / "tty0", "");
    // Known to the kernel but without a device node.
    const fs::path gone = UsbDevice("usb1/1-2", "10c4", "ea60", "CP2102", "Silicon Labs");
    Tty("ttyUSB1", gone, "", false);
    // A name longer than a port name may be.
    const fs::path longDev = Sys() / "devices" / "platform" / "long";
    Driver(longDev, "platform", "x");
    Tty("tty" + std::string(70, 'L'), longDev);
    // One real port so the list is not trivially empty.
    const fs::path real = UsbDevice("usb1/1-3", "1a86", "7523", "USB Serial", "QinHeng");
    Tty("ttyUSB2", real);

    const TSerialPortList ports = Enumerate();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].PortName, (Dev() / "ttyUSB2").string());
    EXPECT_EQ(ports[0].HardwareId, "1a86:7523");
    EXPECT_EQ(ports[0].Driver, "") << "no driver bound anywhere on the way up";
}

TEST_F(FakeTree, OverlongFieldsComeBackEmptyNeverCut)
{
    const fs::path usb = UsbDevice("usb1/1-4", "0403", "6015", "FT230X", std::string(600, 'M'));
    const fs::path iface = usb / "1-4:1.0";
    Driver(iface, "usb", "ftdi_sio");
    Tty("ttyUSB3", iface);
    const TSerialPortList ports = Enumerate();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].Manufacturer, "");
    EXPECT_EQ(ports[0].FriendlyName, "FT230X");
}

TEST_F(FakeTree, StableNameIsTheByIdLinkPointingAtTheNode)
{
    const fs::path a = UsbDevice("usb1/1-5", "0403", "6001", "FT232R", "FTDI");
    Tty("ttyUSB0", a);
    const fs::path b = UsbDevice("usb1/1-6", "1a86", "7523", "CH340", "QinHeng");
    Tty("ttyUSB1", b);
    const fs::path c = UsbDevice("usb1/1-7", "2341", "0043", "Uno", "Arduino");
    Tty("ttyACM0", c);
    const fs::path byId = Dev() / "serial" / "by-id";
    fs::create_directories(byId);
    // As udev makes them: relative links back to the node.
    fs::create_symlink("../../ttyUSB0", byId / "usb-FTDI_FT232R_A1B2C3-if00-port0");
    // Two links to one node: the first by name is shown.
    fs::create_symlink("../../ttyACM0", byId / "usb-Arduino_Uno_9-if00");
    fs::create_symlink("../../ttyACM0", byId / "usb-Arduino_Uno_1-if00");
    // A dangling link and a plain file are no names of anything.
    fs::create_symlink("../../ttyUSB9", byId / "usb-gone-if00");
    File(byId / "not-a-link", "");

    const TSerialPortList ports = Enumerate();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].StableName, (byId / "usb-Arduino_Uno_1-if00").string());
    EXPECT_EQ(ports[1].StableName, (byId / "usb-FTDI_FT232R_A1B2C3-if00-port0").string());
    EXPECT_EQ(ports[2].StableName, "") << "ttyUSB1 has no link";
}

TEST_F(FakeTree, NothingPresentGivesAnEmptyList)
{
    EXPECT_TRUE(Enumerate().empty());
    EXPECT_TRUE(THardwareDiscovery::EnumeratePorts((root / "absent").string(), Dev().string()).empty());
}

#endif // !_WIN32

TEST(HardwareDiscovery, PresentPortsComeSortedWithNames)
{
    // Whatever this machine has: never an empty name, always in name order.
    const TSerialPortList ports = THardwareDiscovery::EnumeratePorts();
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_FALSE(ports[i].PortName.empty());
        if (i > 0) {
            EXPECT_LE(THardwareDiscovery::ComparePortNames(ports[i - 1].PortName, ports[i].PortName), 0);
        }
    }
}

TEST(HardwareDiscovery, NamesSortAsCaseBlindTextNotNumbers)
{
    struct Case { std::vector<std::string> in, out; };
    const Case cases[] = {
        {{"COM2", "COM10", "COM1"}, {"COM1", "COM10", "COM2"}},
        {{"COM3", "COM11", "COM2", "COM1"}, {"COM1", "COM11", "COM2", "COM3"}},
        {{"com2", "COM1", "Com3"}, {"COM1", "com2", "Com3"}},
        {{"COM1A", "COM1"}, {"COM1", "COM1A"}},
        {{"/dev/ttyUSB0", "/dev/ttyACM1", "/dev/ttyS0", "LPT1"},
         {"/dev/ttyACM1", "/dev/ttyS0", "/dev/ttyUSB0", "LPT1"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        TSerialPortList ports;
        for (const auto &n : c.in)
            ports.push_back(TSerialPortInfo{n, "", "", "", "", ""});
        THardwareDiscovery::SortPorts(ports);
        std::vector<std::string> names;
        for (const auto &p : ports)
            names.push_back(p.PortName);
        EXPECT_EQ(names, c.out);
    }
    struct Cmp { const char *a, *b; int sign; };
    const Cmp cmps[] = {{"COM3", "com3", 0}, {"COM1", "COM10", -1}, {"COM2", "COM10", 1},
                        {"", "A", -1}, {"_", "a", 1}, {"[", "z", 1}};
    // Letters compare as upper case: 'a' counts as 0x41, below '_' (0x5F);
    // '[' (0x5B) sorts after 'Z' (0x5A), hence after 'z' as well.
    for (const Cmp &c : cmps) {
        const int r = THardwareDiscovery::ComparePortNames(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}
