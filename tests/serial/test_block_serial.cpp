// Port object on real pseudo-terminals: open/configure/close, bytes both
// ways, the line buffer, the error vocabulary and per-thread error state.
#include "PtyPair.h"
#include "uBlockSerial.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

#ifdef _WIN32
constexpr int32_t kInvalidParameter = ERROR_INVALID_PARAMETER;
constexpr int32_t kFileNotFound = ERROR_FILE_NOT_FOUND;
int CurrentPid() { return static_cast<int>(GetCurrentProcessId()); }
#else
constexpr int32_t kInvalidParameter = EINVAL;
constexpr int32_t kFileNotFound = ENOENT;
int CurrentPid() { return static_cast<int>(::getpid()); }

// The kernel's termios2, to read back arbitrary baud rates (glibc's
// <termios.h> has no such type, so this does not clash).
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};
constexpr unsigned long kTCGETS2 = _IOR('T', 0x2A, KernelTermios2);

KernelTermios2 ReadSettings(int fd)
{
    KernelTermios2 t {};
    EXPECT_EQ(::ioctl(fd, kTCGETS2, &t), 0) << std::strerror(errno);
    return t;
}
#endif

std::vector<uint8_t> Bytes(const std::string &s) { return {s.begin(), s.end()}; }

class BlockSerialPty : public ::testing::Test {
protected:
    void Open()
    {
        port.OpenDevice(pty.SlavePath());
        ASSERT_EQ(port.LastErrorCode(), 0) << port.LastErrorText();
        ASSERT_TRUE(port.IsActive());
    }
    PtyPair pty;
    TBlockSerial port;
};

} // namespace

TEST_F(BlockSerialPty, ConfigureAppliesEveryLineSetting)
{
    struct Case {
        int32_t baud, bits;
        char parity;
        int32_t stop;
        unsigned parityKind; // 1 odd, 2 mark/space stick parity, as bits below
        bool twoStop;
    };
    const Case cases[] = {
        {9600, 8, 'N', 0, 0, false},
        {115200, 7, 'E', 0, 0, false},
        {250000, 8, 'e', 2, 0, true},          // lower case, odd rate
        {1234567, 6, 'O', 2, 1, true},
        {300, 5, 'M', 1, 1 | 2, true},         // 1.5 stop bits
        {57600, 8, 's', 0, 2, false},
    };
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << c.bits << c.parity << c.stop);
        port.Configure(c.baud, c.bits, c.parity, c.stop, false, false);
#ifdef _WIN32
        // Wine sets rates outside the classic table through the UART's
        // divisor, which a pseudo-terminal does not have.
        if (PtyPair::UnderWine() && (c.baud == 250000 || c.baud == 1234567) &&
            port.LastErrorCode() == ERROR_NOT_SUPPORTED)
            continue;
#endif
        ASSERT_EQ(port.LastErrorCode(), 0) << port.LastErrorText();
#ifndef _WIN32
        // A pty forces eight data bits and clears PARENB whatever it is told,
        // so data bits cannot be observed here; the parity kind (PARODD,
        // CMSPAR), parity checking, stop bits and the rate can.
        const KernelTermios2 t = ReadSettings(pty.Slave());
        const tcflag_t kind = ((c.parityKind & 1) ? PARODD : 0) | ((c.parityKind & 2) ? CMSPAR : 0);
        EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(c.baud));
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), kind);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 'N') << "parity checking follows parity";
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "binary mode";
        EXPECT_EQ(t.c_oflag & OPOST, 0u) << "binary mode";
#endif
    }
    if (PtyPair::UnderWine())
        GTEST_SKIP() << "Wine cannot set non-standard baud rates on a pseudo-terminal, nor reapply "
                        "the stick parity it reads back from one (the other settings passed)";
    // Another letter keeps the parity kind the device already has (space, from the last case).
    port.Configure(9600, 8, 'X', 0, false, false);
    ASSERT_EQ(port.LastErrorCode(), 0);
#ifndef _WIN32
    EXPECT_EQ(ReadSettings(pty.Slave()).c_cflag & (PARODD | CMSPAR), static_cast<tcflag_t>(CMSPAR));
#endif
}

TEST_F(BlockSerialPty, ConfigureRejectsSettingsNoLineCanHave)
{
    struct Case { int32_t baud, bits, stop; };
    const Case cases[] = {{0, 8, 0}, {-9600, 8, 0}, {9600, 4, 0}, {9600, 9, 0}, {9600, 8, 3}, {9600, 8, -1}};
    Open();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << "/" << c.bits << "/" << c.stop);
        port.Configure(c.baud, c.bits, 'N', c.stop, false, false);
        EXPECT_EQ(port.LastErrorCode(), kInvalidParameter);
        EXPECT_EQ(port.LastErrorText(), TBlockSerial::GetErrorDesc(kInvalidParameter));
        EXPECT_NE(port.LastErrorText(), "");
    }
}

TEST_F(BlockSerialPty, BytesTravelUnchangedBothWays)
{
    Open();
    port.Configure(115200, 8, 'N', 0, false, false);
    // Every byte value, including the ones a cooked terminal would eat or translate.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);

    EXPECT_EQ(port.SendBytes(all.data(), 256), 256);
    EXPECT_EQ(port.LastErrorCode(), 0);
    EXPECT_EQ(pty.ReadMaster(256, 2000), all);

    ASSERT_TRUE(pty.WriteMaster(all));
    std::vector<uint8_t> got(256);
    EXPECT_EQ(port.ReceiveBytes(got.data(), 256, 1000), 256);
    EXPECT_EQ(port.LastErrorCode(), 0);
    EXPECT_EQ(got, all);

    EXPECT_EQ(port.SendBytes(all.data(), 0), 0) << "an empty write sends nothing";
    EXPECT_EQ(port.LastErrorCode(), 0);
    EXPECT_TRUE(pty.DrainMaster(50).empty());
}

TEST_F(BlockSerialPty, ReceiveBytesKeepsTheSurplusInTheLineBuffer)
{
    Open();
    ASSERT_TRUE(pty.WriteMaster(std::string("0123456789")));
    ASSERT_TRUE(port.WaitForData(1000));
    // Let the whole write arrive so one packet carries all ten bytes.
    for (int i = 0; i < 100 && port.QueuedBytes() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    uint8_t buf[16] = {};
    EXPECT_EQ(port.ReceiveBytes(buf, 4, 200), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "0123");
    EXPECT_EQ(port.LineBuffer(), Bytes("456789"));
    EXPECT_EQ(port.AvailableBytes(), 6);
    EXPECT_EQ(port.QueuedBytes(), 0) << "the surplus was taken from the driver";

    EXPECT_EQ(port.ReceiveBytes(buf, 2, 200), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 2), "45");
    EXPECT_EQ(port.ReadPacket(200), Bytes("6789"));
    EXPECT_TRUE(port.LineBuffer().empty());
    EXPECT_EQ(port.AvailableBytes(), 0);
}

TEST_F(BlockSerialPty, ReadPacketWithNothingArrivingTimesOut)
{
    Open();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(port.ReadPacket(80).empty());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(port.LastErrorCode(), ErrTimeout);
    EXPECT_EQ(port.LastErrorText(), "Timeout during operation");
    EXPECT_GE(waited, 75) << "the wait must last the timeout, not return early";

    uint8_t buf[4];
    EXPECT_EQ(port.ReceiveBytes(buf, 4, 30), 0);
    EXPECT_EQ(port.LastErrorCode(), ErrTimeout);
}

TEST_F(BlockSerialPty, OpenOnAnActiveObjectIsRefusedAndLeavesTheDeviceAlone)
{
    Open();
    const std::string device = port.Device();
    PtyPair other;
    port.OpenDevice(other.SlavePath());
    EXPECT_EQ(port.LastErrorCode(), ErrAlreadyInUse);
    EXPECT_EQ(port.LastErrorText(), "Instance already in use");
    EXPECT_EQ(port.Device(), device);
    // Still connected to the first device.
    EXPECT_EQ(port.SendBytes("ok", 2), 2);
    EXPECT_EQ(pty.ReadMaster(2, 1000), Bytes("ok"));
}

TEST_F(BlockSerialPty, DeviceIsHeldExclusivelyUntilClosed)
{
    if (PtyPair::UnderWine())
        GTEST_SKIP() << "Wine lets a second handle open a COM port that is already open";
    Open();
    TBlockSerial second;
    second.OpenDevice(pty.SlavePath());
#ifdef _WIN32
    // Share mode 0: access denied on Windows, a sharing violation under Wine.
    EXPECT_TRUE(second.LastErrorCode() == ERROR_ACCESS_DENIED ||
                second.LastErrorCode() == ERROR_SHARING_VIOLATION)
        << second.LastErrorCode();
#else
    EXPECT_EQ(second.LastErrorCode(), EBUSY);
#endif
    EXPECT_EQ(second.LastErrorText(), TBlockSerial::GetErrorDesc(second.LastErrorCode()));
    EXPECT_FALSE(second.IsActive());

    port.ClosePort();
    second.OpenDevice(pty.SlavePath());
    EXPECT_EQ(second.LastErrorCode(), 0) << second.LastErrorText();
    EXPECT_TRUE(second.IsActive());
}

TEST_F(BlockSerialPty, CloseTwiceLeavesOkAndInactive)
{
    Open();
    port.ReadPacket(1); // leave a 9997 behind
    for (int i = 0; i < 2; ++i) {
        port.ClosePort();
        EXPECT_FALSE(port.IsActive());
        EXPECT_EQ(port.LastErrorCode(), 0);
        EXPECT_EQ(port.LastErrorText(), "OK");
        EXPECT_EQ(port.ComNumber(), -1);
    }
    // And it can be opened again.
    Open();
}

TEST(BlockSerial, InactiveObjectRefusesEveryTransfer)
{
    TBlockSerial port;
    uint8_t buf[8] = {1, 2, 3};
    struct Op { const char *name; std::function<int32_t()> run; };
    const Op ops[] = {
        {"SendBytes", [&] { return port.SendBytes(buf, 3); }},
        {"ReadBytes", [&] { return port.ReadBytes(buf, 8); }},
        {"ReceiveBytes", [&] { return port.ReceiveBytes(buf, 8, 10); }},
        {"ReadPacket", [&] { return static_cast<int32_t>(port.ReadPacket(10).size()); }},
        {"QueuedBytes", [&] { return port.QueuedBytes(); }},
        {"WaitForData", [&] { return static_cast<int32_t>(port.WaitForData(10)); }},
    };
    for (const Op &op : ops) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.run(), 0);
        EXPECT_EQ(port.LastErrorCode(), ErrPortNotOpen);
        EXPECT_EQ(port.LastErrorText(), "Instance not yet connected");
    }
}

TEST(BlockSerial, OpenFailuresCarryTheSystemErrorAndLeaveTheObjectInactive)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tarvi_bs_" + std::to_string(CurrentPid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plain") << "not a terminal";

    TBlockSerial port;
    port.OpenDevice((dir / "missing").string());
    EXPECT_EQ(port.LastErrorCode(), kFileNotFound);
    EXPECT_EQ(port.LastErrorText(), TBlockSerial::GetErrorDesc(kFileNotFound));
    EXPECT_FALSE(port.IsActive());

    // A file that exists but is no serial device is refused as well.
    port.OpenDevice((dir / "plain").string());
    EXPECT_NE(port.LastErrorCode(), 0);
#ifndef _WIN32
    EXPECT_EQ(port.LastErrorCode(), ENOTTY);
#endif
    EXPECT_EQ(port.LastErrorText(), TBlockSerial::GetErrorDesc(port.LastErrorCode()));
    EXPECT_FALSE(port.IsActive());
    port.ClosePort();
    std::filesystem::remove_all(dir);
}

TEST(BlockSerial, ErrorTextsAndLineErrorPrecedence)
{
    struct Desc { int32_t code; const char *text; };
    const Desc texts[] = {
        {0, "OK"}, {9991, "Port owned by other process"}, {9992, "Instance already in use"},
        {9993, "Wrong parameter at call"}, {9994, "Instance not yet connected"},
        {9995, "No device answer detected"}, {9996, "Maximal buffer length exceeded"},
        {9997, "Timeout during operation"}, {9998, "Reading of data failed"},
        {9999, "Receive framing error"}, {10000, "Receive Overrun Error"},
        {10001, "Receive Queue overflow"}, {10002, "Receive Parity Error"},
        {10003, "Tranceive Queue is full"},
    };
    for (const Desc &d : texts)
        EXPECT_EQ(TBlockSerial::GetErrorDesc(d.code), d.text) << d.code;
    // System codes get the system's message without a line break.
#ifdef _WIN32
    for (int32_t code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER}) {
#else
    EXPECT_EQ(TBlockSerial::GetErrorDesc(EACCES), std::strerror(EACCES));
    for (int32_t code : {ENOENT, EACCES, EIO}) {
#endif
        const std::string text = TBlockSerial::GetErrorDesc(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code;
    }

    struct Flags { uint32_t flags; int32_t code; };
    const Flags flags[] = {
        {0, 0},
        {leFraming, 9999}, {leOverrun, 10000}, {leRxOverflow, 10001}, {leParity, 10002},
        {leTxFull, 10003},
        {leFraming | leParity, 10002}, {leFraming | leOverrun, 10000},
        {leOverrun | leRxOverflow, 10001}, {leFraming | leTxFull, 10003},
        {leFraming | leOverrun | leRxOverflow | leParity | leTxFull, 10003},
    };
    for (const Flags &f : flags)
        EXPECT_EQ(TBlockSerial::DecodeLineErrorFlags(f.flags), f.code) << f.flags;
}

TEST(BlockSerial, PortNamesMapToThisPlatformsDevices)
{
    struct Case { const char *name; int32_t comNumber; const char *device; };
#ifdef _WIN32
    const Case cases[] = {
        {"COM1", 0, "\\\\.\\COM1"},
        {"com3", 2, "\\\\.\\COM3"},
        {"\\\\.\\COM12", -1, "\\\\.\\COM12"},
        {"COM0", -1, "COM0"},
        {"/dev/ttyS4", 4, "\\\\.\\COM5"},
        {"/dev/ttySx", -2, "\\\\.\\COM-1"},
        {"LPT1", -1, "LPT1"},
    };
#else
    const Case cases[] = {
        {"COM1", 0, "/dev/ttyS0"},
        {"com3", 2, "/dev/ttyS2"},
        {"\\\\.\\COM12", -1, "/dev/ttyS11"},
        {"COM0", -1, "COM0"},
        {"COMx", -1, "COMx"},
        {"/dev/ttyUSB0", -1, "/dev/ttyUSB0"},
        {"/dev/ttyS4", 4, "/dev/ttyS4"},
        {"/tmp/dir/COM5", -1, "/tmp/dir/COM5"},
    };
#endif
    auto binding = CreateSerialBinding();
    for (const Case &c : cases)
        EXPECT_EQ(binding->DeviceName(c.name, c.comNumber), c.device) << c.name;

    // The object parses the number from the name as it opens it (names
    // chosen so that no real device is touched).
    struct Parse { const char *name; int32_t comNumber; };
    const Parse parses[] = {{"/dev/ttyS987", 987}, {"/dev/ttySxyz", -2}, {"/dev/null-COM3", -1},
                            {"COM987", 986}};
    for (const Parse &p : parses) {
        TBlockSerial port;
        port.OpenDevice(p.name);
        if (port.LastErrorCode() == 0)
            continue; // such a device exists here after all
        EXPECT_EQ(port.ComNumber(), p.comNumber) << p.name;
        EXPECT_EQ(port.Device(), binding->DeviceName(p.name, p.comNumber));
        EXPECT_FALSE(port.IsActive());
    }
}

TEST_F(BlockSerialPty, EachThreadSeesTheOutcomeOfItsOwnOperations)
{
    Open();
    // The other thread records a timeout; this thread's write must still read as success.
    int32_t otherCode = -1;
    std::string otherText;
    std::thread reader([&] {
        port.ReadPacket(20);
        otherCode = port.LastErrorCode();
        otherText = port.LastErrorText();
    });
    reader.join();
    EXPECT_EQ(otherCode, ErrTimeout);
    EXPECT_EQ(otherText, "Timeout during operation");
    EXPECT_EQ(port.LastErrorCode(), 0);
    EXPECT_EQ(port.SendBytes("x", 1), 1);
    EXPECT_EQ(port.LastErrorText(), "OK");
}

TEST_F(BlockSerialPty, HangUpIsNoticedWithoutWaitingOutTheTimeout)
{
    if (!PtyPair::HasHangUp)
        GTEST_SKIP() << "the null-modem link under Wine keeps the line up: no hang-up to detect";
    Open();
    pty.CloseMaster();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(port.WaitForData(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(port.DeviceLost());
    // Writes fail with the system's error rather than pretending to succeed.
    EXPECT_EQ(port.SendBytes("x", 1), 0);
    EXPECT_NE(port.LastErrorCode(), 0);
    port.ClosePort();
    EXPECT_EQ(port.LastErrorCode(), 0);
}

#ifdef __linux__
#include <fcntl.h>
#include <linux/serial.h>

namespace {

// The driver's low-latency flag of a device, through a descriptor of our own.
bool LowLatency(const char *device, bool &flag)
{
    const int fd = ::open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct serial_struct ss {};
    const bool ok = ::ioctl(fd, TIOCGSERIAL, &ss) == 0;
    flag = (ss.flags & ASYNC_LOW_LATENCY) != 0;
    ::close(fd);
    return ok;
}

bool SetLowLatency(const char *device, bool on)
{
    const int fd = ::open(device, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct serial_struct ss {};
    bool ok = ::ioctl(fd, TIOCGSERIAL, &ss) == 0;
    if (ok) {
        ss.flags = on ? (ss.flags | ASYNC_LOW_LATENCY) : (ss.flags & ~ASYNC_LOW_LATENCY);
        ok = ::ioctl(fd, TIOCSSERIAL, &ss) == 0;
    }
    ::close(fd);
    return ok;
}

TEST(SerialBindingLowLatency, ANativeUartIsAskedForLowLatencyWhileOpenAndLeftAsItWas)
{
    // A native UART of this machine, where there is one we may use.
    const char *device = "/dev/ttyS0";
    bool before = false;
    if (!LowLatency(device, before) || !SetLowLatency(device, false))
        GTEST_SKIP() << device << " cannot be used here";
    for (const bool setBefore : {false, true}) {
        SCOPED_TRACE(setBefore ? "already on" : "off before");
        ASSERT_TRUE(SetLowLatency(device, setBefore));
        std::unique_ptr<TSerialBinding> binding = CreateSerialBinding();
        const int32_t rc = binding->Open(device, TControlLines{});
        if (rc == EBUSY) {
            SetLowLatency(device, before);
            GTEST_SKIP() << device << " is in use";
        }
        ASSERT_EQ(rc, 0);
        bool on = false;
        ASSERT_TRUE(LowLatency(device, on));
        EXPECT_TRUE(on) << "while open";
        binding->Close();
        ASSERT_TRUE(LowLatency(device, on));
        EXPECT_EQ(on, setBefore) << "after close";
    }
    SetLowLatency(device, before);
}

TEST(SerialBindingLowLatency, APseudoTerminalWithoutTheSettingStillOpens)
{
    PtyPair pty;
    std::unique_ptr<TSerialBinding> binding = CreateSerialBinding();
    ASSERT_EQ(binding->Open(pty.SlavePath(), TControlLines{}), 0);
    bool flag = false;
    EXPECT_FALSE(LowLatency(pty.SlavePath().c_str(), flag)) << "a pty has no such setting";
    binding->Close();
}

} // namespace
#endif
