// Lua scripts against real peers: the demo device, a pymodbus RTU slave
// behind a socat pty pair, and a raw peer on a pty that answers what each
// case asks (a bad CRC, a reply in two pieces).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeSerialBinding.h"
#include "PtyPair.h"
#include "WaitFor.h"
#include "uAppPaths.h"
#include "uDemoDevice.h"
#include "uI18nManager.h"
#include "uScriptEngine.h"
#include "uTerminalSession.h"
#include "uToolkit.h"

#ifndef _WIN32
extern char **environ;
#endif

namespace fs = std::filesystem;

namespace {


#ifndef _WIN32
// A child process with its standard output on a pipe; killed and reaped
// when it goes out of scope.
class TChild {
public:
    explicit TChild(const std::vector<std::string> &argv)
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&FPid, args[0], &actions, nullptr, args.data(), environ) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FOut = out[0];
    }
    ~TChild()
    {
        if (FPid > 0) {
            kill(FPid, SIGTERM);
            waitpid(FPid, nullptr, 0);
        }
        if (FOut >= 0)
            close(FOut);
    }
    bool Running() const { return FPid > 0 && waitpid(FPid, nullptr, WNOHANG) == 0; }
    // Reads its output until text appears or timeoutMs passes.
    bool WaitOutput(const std::string &text, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (FText.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{FOut, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buf[256];
            const ssize_t n = read(FOut, buf, sizeof buf);
            if (n <= 0)
                return false;
            FText.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    const std::string &Output() const { return FText; }

private:
    pid_t FPid = -1;
    int FOut = -1;
    std::string FText;
};
#endif

class ScriptEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDir = fs::temp_directory_path() /
               ("tarvi_script_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(FDir / "prog");
        fs::create_directories(FDir / "tmp");
        TAppPaths::SetProgramDir(FDir / "prog");
        TAppPaths::SetTempDir(FDir / "tmp");
        I18n().SetLanguage(lgEnglish, false);
        FSession = std::make_unique<TTerminalSession>(FDir / "tmp");
        MakeEngine({});
    }

    void TearDown() override
    {
        FEngine.reset();
        FSession.reset();
        FPty.reset();
        TAppPaths::Reset();
        std::error_code ec;
        fs::remove_all(FDir, ec);
    }

    void MakeEngine(TScriptEngine::TPoster poster)
    {
        FEngine.reset();
        FEngine = std::make_unique<TScriptEngine>(*FSession, std::move(poster));
        FEngine->SetOutput([this](const std::string &line) {
            std::lock_guard<std::mutex> guard(FOutLock);
            FOut.push_back(line);
        });
    }

    void OpenPort(const std::string &path)
    {
        TSerialConfig c;
        c.PortName = path;
        c.BaudRate = 115200;
        std::string error;
        ASSERT_TRUE(FSession->Open(c, error)) << error;
    }

    void OpenPty()
    {
        FPty = std::make_unique<PtyPair>();
        OpenPort(FPty->SlavePath());
    }

    TScriptResult Run(const std::string &source, int timeoutMs = 20000)
    {
        EXPECT_TRUE(FEngine->Start(source, "test.lua"));
        EXPECT_TRUE(FEngine->WaitFinished(timeoutMs)) << "the script did not end";
        FEngine->Join();
        return FEngine->Result();
    }

    std::vector<std::string> Output()
    {
        std::lock_guard<std::mutex> guard(FOutLock);
        return FOut;
    }

    fs::path FDir;
    std::unique_ptr<PtyPair> FPty;
    std::unique_ptr<TTerminalSession> FSession;
    std::unique_ptr<TScriptEngine> FEngine;
    std::mutex FOutLock;
    std::vector<std::string> FOut;
};

std::string Describe(const TScriptResult &r)
{
    return "end " + std::to_string(static_cast<int>(r.End)) + " code " + std::to_string(r.ExitCode) + " error '" +
           r.Error + "' line " + std::to_string(r.Line);
}

} // namespace

// ---------------------------------------------------------------------------
// The language and its limits

TEST_F(ScriptEngineTest, ConversionsAndSandbox)
{
    // Each line asserts one fact; the run ends normally only if all hold.
    const TScriptResult r = Run(R"(
assert(crc16(unhex("01 03 00 00 00 0A")) == unhex("C5 CD"))
assert(hex("\1\3\255") == "01 03 FF")
assert(unhex("7e 00") == "\126\0")
local bad, why = unhex("01 zz")
assert(bad == nil and why:find("zz"))
assert(tarvi.hex == hex and tarvi.modbus == modbus and type(modbus.read_holding) == "function")
assert(io == nil and package == nil and require == nil and debug == nil)
assert(os.execute == nil and os.getenv == nil and os.remove == nil and os.exit == nil)
assert(type(os.time()) == "number" and type(os.clock()) == "number")
assert(dofile == nil and loadfile == nil)
local ok, err = load(string.dump(function() end))
assert(ok == nil and err:find("binary"))
assert(load("return 1 + 1")() == 2)
local t0 = now(); sleep(5); assert(now() - t0 >= 0.004)
)");
    EXPECT_EQ(r.End, TScriptEnd::Finished) << Describe(r);
}

TEST_F(ScriptEngineTest, PrintAndExitCodes)
{
    struct TCase {
        const char *Source;
        TScriptEnd End;
        int32_t Code;
    };
    const TCase cases[] = {
        {"print('a', 1, nil, true)", TScriptEnd::Finished, 0},
        {"print('a', 1, nil, true) exit(3) print('never')", TScriptEnd::Exited, 3},
        {"print('a', 1, nil, true) exit() print('never')", TScriptEnd::Exited, 0},
        // exit is not caught by the script's own pcall.
        {"print('a', 1, nil, true) pcall(exit, 7) print('never')", TScriptEnd::Exited, 7},
    };
    for (const TCase &c : cases) {
        FOut.clear();
        const TScriptResult r = Run(c.Source);
        EXPECT_EQ(r.End, c.End) << c.Source << ": " << Describe(r);
        EXPECT_EQ(r.ExitCode, c.Code) << c.Source;
        EXPECT_EQ(Output(), std::vector<std::string>{"a\t1\tnil\ttrue"}) << c.Source;
    }
}

TEST_F(ScriptEngineTest, ErrorsGiveTheScriptsLine)
{
    struct TCase {
        const char *Source;
        int32_t Line;
        const char *Text; // in the message
    };
    const TCase cases[] = {
        {"local a = 1\nlocal b = 2\nerror('boom')\n", 3, "test.lua:3: boom"},
        {"local a = 1\nlocal b = = 2\n", 2, "test.lua:2:"},
        {"\n\n\nsendhex('01 zz')\n", 4, "test.lua:4: sendhex: not hexadecimal: zz"},
        {"local t = nil\nlocal function f() return t.x end\n\nf()\n", 2, "test.lua:2: attempt to index"},
        {"\nframing('bogus')\n", 2, "test.lua:2: framing:"},
        // A stop-through pcall still hands other errors to the script.
        {"local ok, e = pcall(error, 'inner')\nerror('outer ' .. e)\n", 2, "test.lua:2: outer inner"},
        {"\n\nmodbus.read_holding(0, 0, 1)\n", 3, "test.lua:3: slave out of range"},
    };
    OpenPty();
    for (const TCase &c : cases) {
        const TScriptResult r = Run(c.Source);
        EXPECT_EQ(r.End, TScriptEnd::Error) << c.Source;
        EXPECT_EQ(r.ExitCode, 1) << c.Source;
        EXPECT_EQ(r.Line, c.Line) << c.Source << ": " << Describe(r);
        EXPECT_NE(r.Error.find(c.Text), std::string::npos) << c.Source << ": " << Describe(r);
    }
}

TEST_F(ScriptEngineTest, SendFailsClearlyOnAClosedPort)
{
    const TScriptResult r = Run("\nsend('x')\n");
    EXPECT_EQ(r.End, TScriptEnd::Error);
    EXPECT_EQ(r.Line, 2);
    EXPECT_NE(r.Error.find(Translate("MSG_PORT_NOT_OPEN")), std::string::npos) << r.Error;
}

// ---------------------------------------------------------------------------
// Stop

TEST_F(ScriptEngineTest, StopEndsWhateverTheScriptIsDoing)
{
    OpenPty();
    const char *cases[] = {
        "while true do end",
        "local n = 0 while true do n = n + 1 end",
        // The stop is raised again should the script catch it.
        "while true do pcall(function() while true do end end) end",
        "while true do xpcall(function() while true do end end, function(e) return e end) end",
        "while true do coroutine.resume(coroutine.create(function() while true do end end)) end",
        "sleep(1000000)",
        "read(1000000)",
        "expect('never', 1000000)",
        "while true do modbus.read_holding(1, 0, 1, 1000000) end",
        "local s = string.rep('x', 1000) while true do s:find('y') end",
    };
    for (const char *source : cases) {
        ASSERT_TRUE(FEngine->Start(std::string("print('up')\n") + source, "test.lua"));
        ASSERT_TRUE(WaitFor([&] { return !Output().empty(); }, 10000)) << source;
        FEngine->Stop();
        ASSERT_TRUE(FEngine->WaitFinished(10000)) << source;
        FEngine->Join();
        EXPECT_EQ(FEngine->Result().End, TScriptEnd::Stopped) << source << ": " << Describe(FEngine->Result());
        FOut.clear();
    }
}

// A call handed to the session's thread that never runs it (the window
// busy) does not hold the script past Stop, and is not made afterwards.
TEST_F(ScriptEngineTest, StopDoesNotWaitForTheSessionThread)
{
    std::vector<std::function<void()>> parked;
    std::mutex lock;
    MakeEngine([&](std::function<void()> call) {
        std::lock_guard<std::mutex> guard(lock);
        parked.push_back(std::move(call));
    });
    OpenPty();
    ASSERT_TRUE(FEngine->Start("send('never')", "test.lua"));
    ASSERT_TRUE(WaitFor([&] { std::lock_guard<std::mutex> g(lock); return !parked.empty(); }, 10000));
    FEngine->Stop();
    ASSERT_TRUE(FEngine->WaitFinished(10000));
    EXPECT_EQ(FEngine->Result().End, TScriptEnd::Stopped);
    // The owner's thread comes round to the call at last: it does nothing.
    for (auto &call : parked)
        call();
    EXPECT_EQ(FSession->TxBytes(), 0);
    EXPECT_TRUE(FPty->DrainMaster(50).empty());
}

// ---------------------------------------------------------------------------
// Sending and reading frames on a pty

TEST_F(ScriptEngineTest, SendGoesTheSessionsWayAndThroughThePoster)
{
    // The owner's thread: runs what is posted, in order, as the window's loop does.
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::function<void()>> calls;
    bool quit = false;
    std::thread::id ownerId;
    std::thread owner([&] {
        ownerId = std::this_thread::get_id();
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            wake.wait(l, [&] { return quit || !calls.empty(); });
            if (calls.empty() && quit)
                return;
            auto call = std::move(calls.front());
            calls.erase(calls.begin());
            l.unlock();
            call();
            l.lock();
        }
    });
    std::thread::id sentOn;
    FSession->Events().OnSent = [&](int64_t) { sentOn = std::this_thread::get_id(); };
    MakeEngine([&](std::function<void()> call) {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(std::move(call));
        wake.notify_all();
    });
    OpenPty();
    const TScriptResult r = Run("send('hello ') sendhex('01 02 ff')");
    {
        std::lock_guard<std::mutex> guard(lock);
        quit = true;
        wake.notify_all();
    }
    owner.join();
    EXPECT_EQ(r.End, TScriptEnd::Finished) << Describe(r);
    const std::vector<uint8_t> want{'h', 'e', 'l', 'l', 'o', ' ', 0x01, 0x02, 0xFF};
    EXPECT_EQ(FPty->ReadMaster(want.size(), 5000), want);
    EXPECT_EQ(FSession->TxBytes(), 9);
    EXPECT_EQ(sentOn, ownerId);
}

TEST_F(ScriptEngineTest, ExpectTakesAFrameSplitAcrossReads)
{
    OpenPty();
    ASSERT_TRUE(FEngine->Start(R"LUA(
framing("line")
print(expect("^OK (%d+)", 20000))
print(expect("ready", 20000))
print(read(20000))
)LUA",
                               "test.lua"));
    // A line that does not match is passed over; the matching one comes in
    // two reads, the second only once the engine has taken the first.
    ASSERT_TRUE(FPty->WriteMaster(std::string("noise\r\nOK 4")));
    ASSERT_TRUE(WaitFor([&] { return FEngine->ReceivedBytes() >= 11; }, 10000));
    ASSERT_TRUE(FPty->WriteMaster(std::string("2\r\n")));
    ASSERT_TRUE(WaitFor([&] { return Output().size() >= 1; }, 10000));
    ASSERT_TRUE(FPty->WriteMaster(std::string("all ready\r\nnext\r\n")));
    ASSERT_TRUE(FEngine->WaitFinished(20000));
    const TScriptResult r = FEngine->Result();
    EXPECT_EQ(r.End, TScriptEnd::Finished) << Describe(r);
    EXPECT_EQ(Output(), (std::vector<std::string>{"42", "all ready\r\n", "next\r\n"}));
}

// An engine made while the port is already open still hears the line.
TEST_F(ScriptEngineTest, EngineMadeAfterTheOpenReadsToo)
{
    OpenPty();
    MakeEngine({});
    ASSERT_TRUE(FEngine->Start("framing('line') print(read(20000))", "test.lua"));
    ASSERT_TRUE(FPty->WriteMaster(std::string("late\n")));
    ASSERT_TRUE(FEngine->WaitFinished(20000));
    EXPECT_EQ(Output(), std::vector<std::string>{"late\n"});
}

// A sleeping script still takes what arrives, so the receive queue never
// fills and counts losses while the script does not read; the frames wait.
TEST_F(ScriptEngineTest, SleepingScriptLosesNothing)
{
    OpenPty();
    ASSERT_TRUE(FEngine->Start("framing('chunk') print('up') sleep(1000000)", "test.lua"));
    ASSERT_TRUE(WaitFor([&] { return !Output().empty(); }, 10000));
    int64_t sent = 0;
    for (int batch = 0; batch < 4; ++batch) {
        // Half the queue at a time: more than it holds in all.
        for (int i = 0; i < TScriptEngine::QueueSlots / 2; ++i)
            FSession->Dispatcher().Broadcast("x", 1, ddRX);
        sent += TScriptEngine::QueueSlots / 2;
        ASSERT_TRUE(WaitFor([&] { return FEngine->ReceivedBytes() == sent; }, 10000)) << "batch " << batch;
    }
    EXPECT_EQ(FSession->Dropped().Consumers, 0);
    FEngine->Stop();
    ASSERT_TRUE(FEngine->WaitFinished(10000));
}

TEST_F(ScriptEngineTest, ReadAndExpectTimeOut)
{
    OpenPty();
    const TScriptResult r = Run("print(read(30), expect('x', 30))");
    EXPECT_EQ(r.End, TScriptEnd::Finished) << Describe(r);
    EXPECT_EQ(Output(), std::vector<std::string>{"nil\tnil"});
}

// A raw peer answers a read of two holding registers as each case says.
TEST_F(ScriptEngineTest, ModbusRepliesAsTheLineBringsThem)
{
    auto withCrc = [](std::vector<uint8_t> b) {
        const uint16_t crc = TToolkit::ModbusCRC16(b);
        b.push_back(static_cast<uint8_t>(crc & 0xFF));
        b.push_back(static_cast<uint8_t>(crc >> 8));
        return b;
    };
    const std::vector<uint8_t> good = withCrc({0x01, 0x03, 0x04, 0x00, 0x07, 0x12, 0x34});
    std::vector<uint8_t> corrupt = good;
    corrupt[4] ^= 0x01; // a bit flipped on the line
    struct TCase {
        const char *Name;
        std::vector<uint8_t> First, Second; // Second after the engine took First
        const char *Printed;
    };
    const std::vector<TCase> cases = {
        {"whole", good, {}, "7\t4660"},
        {"corrupted", corrupt, {}, "nil\tcrc"},
        {"exception", withCrc({0x01, 0x83, 0x02}), {}, "nil\texception 2 (illegal data address)"},
        {"other slave first", withCrc({0x05, 0x03, 0x02, 0x00, 0x01}), good, "7\t4660"},
        {"in two pieces", std::vector<uint8_t>(good.begin(), good.begin() + 4),
         std::vector<uint8_t>(good.begin() + 4, good.end()), "7\t4660"},
        {"silent", {}, {}, "nil\ttimeout"},
    };
    OpenPty();
    for (const TCase &c : cases) {
        FOut.clear();
        // A long time-out for the answers, a short one where none comes.
        const std::string timeout = c.First.empty() ? "200" : "20000";
        ASSERT_TRUE(FEngine->Start("local v, err = modbus.read_holding(1, 0x0010, 2, " + timeout +
                                       ")\nif v then print(v[1], v[2]) else print(v, err) end",
                                   "test.lua"));
        const std::vector<uint8_t> request = FPty->ReadMaster(8, 10000);
        ASSERT_EQ(request, withCrc({0x01, 0x03, 0x00, 0x10, 0x00, 0x02})) << c.Name;
        if (!c.First.empty()) {
            ASSERT_TRUE(FPty->WriteMaster(c.First));
        }
        if (!c.Second.empty()) {
            ASSERT_TRUE(WaitFor([&] { return FEngine->ReceivedBytes() >= static_cast<int64_t>(c.First.size()); },
                                10000));
            ASSERT_TRUE(FPty->WriteMaster(c.Second));
        }
        ASSERT_TRUE(FEngine->WaitFinished(20000)) << c.Name;
        FEngine->Join();
        EXPECT_EQ(FEngine->Result().End, TScriptEnd::Finished) << c.Name << ": " << Describe(FEngine->Result());
        EXPECT_EQ(Output(), std::vector<std::string>{c.Printed}) << c.Name;
    }
}

// Control lines and break: what a pseudo-terminal cannot show, on a
// scripted binding that traces the calls reaching the device.
TEST_F(ScriptEngineTest, ControlLinesAndBreakReachTheDevice)
{
    struct TCase {
        bool ModemLines;
        const char *Printed;
        std::vector<std::string> Calls;
    };
    const TCase cases[] = {
        {true, "true", {"dtr=0", "rts=0", "break=1", "break=0", "dtr=1"}},
        // A device that cannot break says so; the lines are left as they are.
        {false, "false", {}},
    };
    for (const TCase &c : cases) {
        auto state = std::make_shared<FakeSerialBinding::TState>();
        state->ModemLines = c.ModemLines;
        FEngine.reset();
        FSession = std::make_unique<TTerminalSession>(
            FDir / "tmp", std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(state)));
        MakeEngine({});
        OpenPort("fake0");
        {
            std::lock_guard<std::mutex> g(state->Lock);
            state->ControlCalls.clear();
        }
        FOut.clear();
        const TScriptResult r = Run("dtr(false) rts(false) print(brk(30)) dtr(true)");
        EXPECT_EQ(r.End, TScriptEnd::Finished) << Describe(r);
        EXPECT_EQ(Output(), std::vector<std::string>{c.Printed});
        std::lock_guard<std::mutex> g(state->Lock);
        EXPECT_EQ(state->ControlCalls, c.Calls) << c.ModemLines;
        EXPECT_FALSE(state->BreakOn);
    }
}

// ---------------------------------------------------------------------------
// Real slaves

TEST_F(ScriptEngineTest, DemoDeviceRegistersReadAndWritten)
{
#ifdef _WIN32
    GTEST_SKIP() << "the demo device needs a pseudo-terminal";
#endif
    TDemoDevice demo;
    ASSERT_TRUE(demo.Start()) << demo.LastError();
    OpenPort(demo.PortPath());
    const TScriptResult r = Run(R"(
send("stream off\r\n")
while read(100) do end           -- what was streaming before
assert(modbus.write_register(1, 3, 1234))
assert(modbus.write_register(1, 15, -2))
local v = assert(modbus.read_holding(1, 0, 16))
print(#v, v[4], v[16])
print(modbus.read_holding(1, 16, 1))
print(modbus.read_input(1, 0, 1))
)");
    EXPECT_EQ(r.End, TScriptEnd::Finished) << Describe(r);
    EXPECT_EQ(Output(), (std::vector<std::string>{"16\t1234\t65534", "nil\texception 2 (illegal data address)",
                                                  "nil\texception 1 (illegal function)"}));
}

#ifndef _WIN32
// pymodbus's RTU slave on one end of a socat pty pair, the session on the other.
class ModbusSlaveTest : public ScriptEngineTest {
protected:
    void SetUp() override
    {
        ScriptEngineTest::SetUp();
        const std::string a = (FDir / "a").string();
        const std::string b = (FDir / "b").string();
        FSocat = std::make_unique<TChild>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
        ASSERT_TRUE(WaitFor([&] { return fs::exists(a) && fs::exists(b); }, 10000)) << "socat made no pty pair";
        FSlave = std::make_unique<TChild>(std::vector<std::string>{
            "/usr/bin/python3", std::string(TARVI_TEST_DATA) + "/scripts/modbus_slave.py", b});
        ASSERT_TRUE(FSlave->WaitOutput("ready", 30000)) << "the slave did not start: " << FSlave->Output();
        OpenPort(a);
    }
    void TearDown() override
    {
        FSlave.reset();
        FSocat.reset();
        ScriptEngineTest::TearDown();
    }
    std::unique_ptr<TChild> FSocat;
    std::unique_ptr<TChild> FSlave;
};

TEST_F(ModbusSlaveTest, ReadsWritesExceptionsAndTimeOut)
{
    const TScriptResult r = Run(R"(
local v = assert(modbus.read_holding(1, 0, 4))
print(v[1], v[2], v[3], v[4])
v = assert(modbus.read_input(1, 1, 2))
print(v[1], v[2])
assert(modbus.write_register(1, 2, 0x1234))
assert(modbus.write_registers(1, 5, {7, 8, 65535}))
v = assert(modbus.read_holding(1, 2, 6))
print(v[1], v[2], v[3], v[4], v[5], v[6])
print(modbus.read_holding(1, 40, 2))
print(modbus.write_register(1, 40, 1))
print(modbus.read_holding(2, 0, 1, 300))
)");
    EXPECT_EQ(r.End, TScriptEnd::Finished) << Describe(r);
    EXPECT_EQ(Output(), (std::vector<std::string>{
                            "100\t101\t102\t103",
                            "501\t502",
                            "4660\t103\t104\t7\t8\t65535",
                            "nil\texception 2 (illegal data address)",
                            "nil\texception 2 (illegal data address)",
                            "nil\ttimeout",
                        }));
}
#endif
