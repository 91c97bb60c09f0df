#include "uScriptEngine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "uCaptureClock.h"
#include "uI18nManager.h"
#include "uMessageQueue.h"
#include "uModbusDecoder.h"
#include "uRegularFile.h"
#include "uSendGrammar.h"
#include "uThreadName.h"
#include "uTerminalSession.h"
#include "uToolkit.h"

namespace {

// The error value that ends a script for Stop and exit(): not a string, so
// no message is made of it, and raised again by the hook should the script
// catch it with pcall.
char StopSentinel;

constexpr const char *StringMatchRef = "tarvi.string.find";

uint64_t NowUs() { return TCaptureClock::Now().TickUs; }

uint64_t DeadlineAfter(lua_Integer ms)
{
    if (ms < 0)
        ms = 0;
    return NowUs() + static_cast<uint64_t>(ms) * 1000u;
}

std::string Lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The error texts scripts compare against stay the same in either language.
std::string ExceptionText(uint8_t code)
{
    std::string text = "exception " + std::to_string(code);
    const std::string key = TModbusDecoder::ExceptionKey(code);
    if (!key.empty())
        text += " (" + Lower(I18n().Lookup(key, lgEnglish)) + ")";
    return text;
}

} // namespace

// The Lua side: C functions that find their engine in the state's extra space.
struct TScriptApi {
    static TScriptEngine &Engine(lua_State *L) { return **static_cast<TScriptEngine **>(lua_getextraspace(L)); }

    [[noreturn]] static void RaiseStop(lua_State *L)
    {
        lua_pushlightuserdata(L, &StopSentinel);
        lua_error(L);
        std::abort(); // lua_error does not return
    }

    static void CheckStop(lua_State *L)
    {
        if (Engine(L).Stopping())
            RaiseStop(L);
    }

    static void Hook(lua_State *L, lua_Debug *)
    {
        CheckStop(L);
    }

    static void *Alloc(void *ud, void *ptr, size_t osize, size_t nsize)
    {
        auto *engine = static_cast<TScriptEngine *>(ud);
        const size_t old = ptr ? osize : 0;
        if (nsize == 0) {
            engine->FAllocated -= old;
            std::free(ptr);
            return nullptr;
        }
        if (nsize > old && engine->FAllocated - old + nsize > TScriptEngine::MemoryLimit)
            return nullptr;
        void *p = std::realloc(ptr, nsize);
        if (p)
            engine->FAllocated = engine->FAllocated - old + nsize;
        return p;
    }

    static std::vector<uint8_t> Bytes(lua_State *L, int index)
    {
        size_t n = 0;
        const char *s = luaL_checklstring(L, index, &n);
        return std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(s), reinterpret_cast<const uint8_t *>(s) + n);
    }

    static void PushBytes(lua_State *L, const std::vector<uint8_t> &bytes)
    {
        lua_pushlstring(L, reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }

    static void SendOrRaise(lua_State *L, const std::vector<uint8_t> &bytes)
    {
        TScriptEngine &e = Engine(L);
        TSendResult r;
        if (!e.SendOnSession(bytes, r))
            RaiseStop(L);
        if (!r.Ok)
            luaL_error(L, "send: %s", r.Error.c_str());
    }

    static int Send(lua_State *L)
    {
        CheckStop(L);
        SendOrRaise(L, Bytes(L, 1));
        return 0;
    }

    static bool ParseHex(const char *text, size_t n, std::vector<uint8_t> &bytes, std::string &error)
    {
        std::string bad;
        if (TSendGrammar::ParseHexText(std::string_view(text, n), bytes, bad))
            return true;
        error = "not hexadecimal: " + bad;
        return false;
    }

    static int SendHex(lua_State *L)
    {
        CheckStop(L);
        size_t n = 0;
        const char *text = luaL_checklstring(L, 1, &n);
        std::vector<uint8_t> bytes;
        std::string error;
        if (!ParseHex(text, n, bytes, error))
            luaL_error(L, "sendhex: %s", error.c_str());
        SendOrRaise(L, bytes);
        return 0;
    }

    static lua_Integer TimeoutArg(lua_State *L, int index, lua_Integer fallback)
    {
        return luaL_optinteger(L, index, fallback);
    }

    static int Read(lua_State *L)
    {
        CheckStop(L);
        TScriptEngine &e = Engine(L);
        std::vector<uint8_t> frame;
        const uint64_t deadline = DeadlineAfter(TimeoutArg(L, 1, TScriptEngine::DefaultReadTimeoutMs));
        if (e.NextFrame(deadline, frame)) {
            PushBytes(L, frame);
            return 1;
        }
        CheckStop(L);
        lua_pushnil(L);
        return 1;
    }

    static int Expect(lua_State *L)
    {
        CheckStop(L);
        TScriptEngine &e = Engine(L);
        luaL_checkstring(L, 1);
        const uint64_t deadline = DeadlineAfter(TimeoutArg(L, 2, TScriptEngine::DefaultReadTimeoutMs));
        std::vector<uint8_t> frame;
        while (e.NextFrame(deadline, frame)) {
            const int base = lua_gettop(L);
            lua_getfield(L, LUA_REGISTRYINDEX, StringMatchRef);
            PushBytes(L, frame);
            lua_pushvalue(L, 1);
            lua_call(L, 2, LUA_MULTRET);
            const int results = lua_gettop(L) - base;
            if (results >= 1 && !lua_isnil(L, base + 1)) {
                if (results > 2)
                    return results - 2; // the captures
                lua_settop(L, base);
                PushBytes(L, frame);
                return 1;
            }
            lua_settop(L, base);
        }
        CheckStop(L);
        lua_pushnil(L);
        return 1;
    }

    static int Crc16(lua_State *L)
    {
        const std::vector<uint8_t> bytes = Bytes(L, 1);
        const uint16_t crc = TToolkit::ModbusCRC16(bytes);
        const char out[2] = {static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)};
        lua_pushlstring(L, out, 2);
        return 1;
    }

    static int Hex(lua_State *L)
    {
        const std::string text = TToolkit::BytesToHex(Bytes(L, 1));
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    }

    static int Unhex(lua_State *L)
    {
        size_t n = 0;
        const char *text = luaL_checklstring(L, 1, &n);
        std::vector<uint8_t> bytes;
        std::string error;
        if (!ParseHex(text, n, bytes, error)) {
            lua_pushnil(L);
            lua_pushstring(L, error.c_str());
            return 2;
        }
        PushBytes(L, bytes);
        return 1;
    }

    static int Sleep(lua_State *L)
    {
        CheckStop(L);
        const lua_Integer ms = luaL_checkinteger(L, 1);
        if (!Engine(L).SleepUntil(DeadlineAfter(ms)))
            RaiseStop(L);
        return 0;
    }

    static int Now(lua_State *L)
    {
        lua_pushnumber(L, static_cast<lua_Number>(NowUs()) / 1e6);
        return 1;
    }

    static int Dtr(lua_State *L)
    {
        CheckStop(L);
        const bool on = lua_toboolean(L, 1);
        TScriptEngine &e = Engine(L);
        if (!e.OnSessionThread([&] { e.FSession.SetDtr(on); }))
            RaiseStop(L);
        return 0;
    }

    static int Rts(lua_State *L)
    {
        CheckStop(L);
        const bool on = lua_toboolean(L, 1);
        TScriptEngine &e = Engine(L);
        if (!e.OnSessionThread([&] { e.FSession.SetRts(on); }))
            RaiseStop(L);
        return 0;
    }

    static int Brk(lua_State *L)
    {
        CheckStop(L);
        const lua_Integer ms = luaL_optinteger(L, 1, TTerminalSession::DefaultBreakMs);
        TScriptEngine &e = Engine(L);
        bool started = false;
        if (!e.OnSessionThread([&] { started = e.FSession.StartBreak(); }))
            RaiseStop(L);
        if (!started) {
            lua_pushboolean(L, 0);
            return 1;
        }
        const bool slept = e.SleepUntil(DeadlineAfter(ms));
        if (!e.OnSessionThread([&] { e.FSession.EndBreak(); })) {
            // Stopped before the call ran: the line must not stay in break.
            if (e.FPoster) {
                TTerminalSession *session = &e.FSession;
                e.FPoster([session] { session->EndBreak(); });
            }
        }
        if (!slept)
            RaiseStop(L);
        lua_pushboolean(L, 1);
        return 1;
    }

    static int Print(lua_State *L)
    {
        const int n = lua_gettop(L);
        std::string line;
        for (int i = 1; i <= n; ++i) {
            size_t len = 0;
            const char *s = luaL_tolstring(L, i, &len);
            if (i > 1)
                line += '\t';
            line.append(s, len);
            lua_pop(L, 1);
        }
        TScriptEngine &e = Engine(L);
        if (e.FOutput)
            e.FOutput(line);
        return 0;
    }

    static int Exit(lua_State *L)
    {
        TScriptEngine &e = Engine(L);
        lua_Integer code = 0;
        if (lua_isboolean(L, 1))
            code = lua_toboolean(L, 1) ? 0 : 1;
        else
            code = luaL_optinteger(L, 1, 0);
        e.FExitCode = static_cast<int32_t>(std::clamp<lua_Integer>(code, 0, 255));
        e.FExitAsked.store(true, std::memory_order_release);
        e.FStop.store(true, std::memory_order_release);
        RaiseStop(L);
    }

    static int Framing(lua_State *L)
    {
        TScriptEngine &e = Engine(L);
        const char *text = luaL_checkstring(L, 1);
        TFramingRule rule;
        std::string error;
        if (!TFramingRule::Parse(text, rule, error))
            luaL_error(L, "framing: %s", error.c_str());
        e.FFramer.SetRule(rule, e.FFramer.CharTime());
        e.FFrames.clear();
        return 0;
    }

    // ---- Modbus RTU ----

    static int CheckRange(lua_State *L, int index, lua_Integer lo, lua_Integer hi, const char *what)
    {
        const lua_Integer v = luaL_checkinteger(L, index);
        if (v < lo || v > hi)
            luaL_error(L, "%s out of range (%d..%d): %d", what, static_cast<int>(lo), static_cast<int>(hi),
                       static_cast<int>(v));
        return static_cast<int>(v);
    }

    static void Put16(std::vector<uint8_t> &b, int v)
    {
        b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        b.push_back(static_cast<uint8_t>(v & 0xFF));
    }

    static int RegisterValue(lua_State *L, int index)
    {
        // Negative values are taken as their 16-bit two's complement.
        const int v = CheckRange(L, index, -32768, 65535, "value");
        return v & 0xFFFF;
    }

    // Sends the request (CRC appended) and waits for its response: true with
    // the response's bytes, or false with the error text.
    static bool Exchange(lua_State *L, std::vector<uint8_t> request, const uint64_t deadline,
                         std::vector<uint8_t> &response, std::string &error)
    {
        TScriptEngine &e = Engine(L);
        const uint8_t slave = request[0];
        const uint8_t fn = request[1];
        const uint16_t crc = TToolkit::ModbusCRC16(request);
        request.push_back(static_cast<uint8_t>(crc & 0xFF));
        request.push_back(static_cast<uint8_t>(crc >> 8));
        // A late answer to an earlier request must not pass for this one's.
        e.TakeQueued(NowUs());
        e.FFrames.clear();
        e.FFramer.Reset();
        SendOrRaise(L, request);

        // Completed frames in order; the frame under way follows them (a gap
        // rule closes it only after the silence, but the answer may be whole
        // before that). skip: leading bytes that cannot begin the answer
        // (another slave's frame, a text line).
        std::vector<uint8_t> buffer;
        size_t skip = 0;
        // How many bytes b needs from at on to be whole; 0 while it cannot be told.
        auto wanted = [&](const std::vector<uint8_t> &b, size_t at) -> size_t {
            if (b.size() < at + 2)
                return 0;
            if (b[at + 1] == (fn | 0x80))
                return 5;
            if (fn == 0x03 || fn == 0x04)
                return b.size() < at + 3 ? 0 : 5u + b[at + 2];
            return 8;
        };
        auto canStart = [&](const std::vector<uint8_t> &b, size_t at) {
            return b[at] == slave && (b.size() < at + 2 || b[at + 1] == fn || b[at + 1] == (fn | 0x80));
        };
        auto whole = [&](const std::vector<uint8_t> &b, size_t at) {
            const size_t need = wanted(b, at);
            return need > 0 && b.size() >= at + need &&
                   TToolkit::ModbusCRC16(b.data() + at, need) == 0;
        };
        // One more look once the time is up: what the framer holds may be whole.
        bool last = false;
        for (;;) {
            std::vector<uint8_t> seen = buffer;
            if (const TFrame *pending = e.FFramer.Pending())
                seen.insert(seen.end(), pending->Data.begin(), pending->Data.end());
            while (skip < seen.size() && !canStart(seen, skip))
                ++skip;
            const size_t need = skip < seen.size() ? wanted(seen, skip) : 0;
            if (need > 0 && seen.size() >= skip + need) {
                size_t at = skip;
                if (!whole(seen, at)) {
                    // A false start inside other bytes, or the answer hurt on
                    // the line: a sound answer further on decides.
                    size_t next = at + 1;
                    while (next < seen.size() && !(canStart(seen, next) && whole(seen, next)))
                        ++next;
                    if (next < seen.size())
                        at = next;
                }
                const size_t n = wanted(seen, at);
                e.FFramer.Reset();
                response.assign(seen.begin() + static_cast<std::ptrdiff_t>(at),
                                seen.begin() + static_cast<std::ptrdiff_t>(at + n));
                if (TToolkit::ModbusCRC16(response) != 0) {
                    error = "crc";
                    return false;
                }
                if (response[1] & 0x80) {
                    error = ExceptionText(response[2]);
                    return false;
                }
                return true;
            }
            if (last) {
                error = "timeout";
                return false;
            }
            std::vector<uint8_t> frame;
            if (!e.NextFrame(deadline, frame)) {
                if (e.Stopping())
                    RaiseStop(L);
                last = true;
                continue;
            }
            buffer.insert(buffer.end(), frame.begin(), frame.end());
        }
    }

    static int PushError(lua_State *L, const std::string &error)
    {
        lua_pushnil(L);
        lua_pushlstring(L, error.data(), error.size());
        return 2;
    }

    static int ReadRegisters(lua_State *L, uint8_t fn)
    {
        CheckStop(L);
        const int slave = CheckRange(L, 1, 1, 247, "slave");
        const int address = CheckRange(L, 2, 0, 65535, "address");
        const int count = CheckRange(L, 3, 1, 125, "count");
        const uint64_t deadline = DeadlineAfter(TimeoutArg(L, 4, TScriptEngine::DefaultModbusTimeoutMs));
        std::vector<uint8_t> request{static_cast<uint8_t>(slave), fn};
        Put16(request, address);
        Put16(request, count);
        std::vector<uint8_t> response;
        std::string error;
        if (!Exchange(L, request, deadline, response, error))
            return PushError(L, error);
        if (response[2] != count * 2)
            return PushError(L, "bad response: " + std::to_string(response[2]) + " bytes for " +
                                    std::to_string(count) + " registers");
        lua_createtable(L, count, 0);
        for (int i = 0; i < count; ++i) {
            const int v = (response[3 + 2 * i] << 8) | response[4 + 2 * i];
            lua_pushinteger(L, v);
            lua_rawseti(L, -2, i + 1);
        }
        return 1;
    }

    static int ReadHolding(lua_State *L) { return ReadRegisters(L, 0x03); }
    static int ReadInput(lua_State *L) { return ReadRegisters(L, 0x04); }

    static int WriteRegister(lua_State *L)
    {
        CheckStop(L);
        const int slave = CheckRange(L, 1, 1, 247, "slave");
        const int address = CheckRange(L, 2, 0, 65535, "address");
        const int value = RegisterValue(L, 3);
        const uint64_t deadline = DeadlineAfter(TimeoutArg(L, 4, TScriptEngine::DefaultModbusTimeoutMs));
        std::vector<uint8_t> request{static_cast<uint8_t>(slave), 0x06};
        Put16(request, address);
        Put16(request, value);
        std::vector<uint8_t> response;
        std::string error;
        if (!Exchange(L, request, deadline, response, error))
            return PushError(L, error);
        if (!std::equal(request.begin(), request.end(), response.begin()))
            return PushError(L, "bad response: not the request's echo");
        lua_pushboolean(L, 1);
        return 1;
    }

    static int WriteRegisters(lua_State *L)
    {
        CheckStop(L);
        const int slave = CheckRange(L, 1, 1, 247, "slave");
        const int address = CheckRange(L, 2, 0, 65535, "address");
        luaL_checktype(L, 3, LUA_TTABLE);
        const lua_Integer count = luaL_len(L, 3);
        if (count < 1 || count > 123)
            luaL_error(L, "write_registers: 1 to 123 values, not %d", static_cast<int>(count));
        const uint64_t deadline = DeadlineAfter(TimeoutArg(L, 4, TScriptEngine::DefaultModbusTimeoutMs));
        std::vector<uint8_t> request{static_cast<uint8_t>(slave), 0x10};
        Put16(request, address);
        Put16(request, static_cast<int>(count));
        request.push_back(static_cast<uint8_t>(count * 2));
        for (lua_Integer i = 1; i <= count; ++i) {
            lua_geti(L, 3, i);
            Put16(request, RegisterValue(L, -1));
            lua_pop(L, 1);
        }
        std::vector<uint8_t> response;
        std::string error;
        if (!Exchange(L, request, deadline, response, error))
            return PushError(L, error);
        if (!std::equal(request.begin(), request.begin() + 6, response.begin()))
            return PushError(L, "bad response: not the request's address and quantity");
        lua_pushboolean(L, 1);
        return 1;
    }

    // load() reads text only: a binary chunk can break the interpreter.
    static int SafeLoad(lua_State *L)
    {
        const int n = lua_gettop(L);
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_pushvalue(L, 1);
        if (n >= 2)
            lua_pushvalue(L, 2);
        else
            lua_pushnil(L);
        lua_pushliteral(L, "t");
        int args = 3;
        if (n >= 4) {
            lua_pushvalue(L, 4);
            ++args;
        }
        lua_call(L, args, LUA_MULTRET);
        return lua_gettop(L) - n;
    }

    // pcall, xpcall and coroutine.resume as the library has them, except
    // that a stop (or exit) goes through them: a script cannot catch it.
    static int StopThrough(lua_State *L)
    {
        const int n = lua_gettop(L);
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_insert(L, 1);
        lua_call(L, n, LUA_MULTRET);
        CheckStop(L);
        return lua_gettop(L);
    }

    static void WrapStopThrough(lua_State *L, const char *table, const char *name)
    {
        if (table)
            lua_getglobal(L, table);
        else
            lua_pushglobaltable(L);
        lua_getfield(L, -1, name);
        lua_pushcclosure(L, StopThrough, 1);
        lua_setfield(L, -2, name);
        lua_pop(L, 1);
    }

    static void OpenSandbox(lua_State *L)
    {
        static const luaL_Reg libs[] = {
            {LUA_GNAME, luaopen_base},         {LUA_COLIBNAME, luaopen_coroutine},
            {LUA_TABLIBNAME, luaopen_table},   {LUA_STRLIBNAME, luaopen_string},
            {LUA_MATHLIBNAME, luaopen_math},   {LUA_UTF8LIBNAME, luaopen_utf8},
            {LUA_OSLIBNAME, luaopen_os},
        };
        for (const luaL_Reg &lib : libs) {
            luaL_requiref(L, lib.name, lib.func, 1);
            lua_pop(L, 1);
        }
        // os keeps only its clocks and dates.
        lua_getglobal(L, LUA_OSLIBNAME);
        for (const char *name : {"execute", "exit", "getenv", "remove", "rename", "setlocale", "tmpname"}) {
            lua_pushnil(L);
            lua_setfield(L, -2, name);
        }
        lua_pop(L, 1);
        for (const char *name : {"dofile", "loadfile", "require"}) {
            lua_pushnil(L);
            lua_setglobal(L, name);
        }
        WrapStopThrough(L, nullptr, "pcall");
        WrapStopThrough(L, nullptr, "xpcall");
        WrapStopThrough(L, LUA_COLIBNAME, "resume");
        lua_getglobal(L, "load");
        lua_pushcclosure(L, SafeLoad, 1);
        lua_setglobal(L, "load");
        // expect() matches with the library's own find, whatever the script
        // does to the string table.
        lua_getglobal(L, LUA_STRLIBNAME);
        lua_getfield(L, -1, "find");
        lua_setfield(L, LUA_REGISTRYINDEX, StringMatchRef);
        lua_pop(L, 1);
    }

    static void OpenApi(lua_State *L)
    {
        static const luaL_Reg api[] = {
            {"send", Send},   {"sendhex", SendHex}, {"read", Read},   {"expect", Expect},   {"crc16", Crc16},
            {"hex", Hex},     {"unhex", Unhex},     {"sleep", Sleep}, {"now", Now},         {"dtr", Dtr},
            {"rts", Rts},     {"brk", Brk},         {"print", Print}, {"exit", Exit},       {"framing", Framing},
            {nullptr, nullptr},
        };
        static const luaL_Reg modbus[] = {
            {"read_holding", ReadHolding},     {"read_input", ReadInput},
            {"write_register", WriteRegister}, {"write_registers", WriteRegisters},
            {nullptr, nullptr},
        };
        luaL_newlib(L, api);
        luaL_newlib(L, modbus);
        lua_pushvalue(L, -1);
        lua_setglobal(L, "modbus");
        lua_setfield(L, -2, "modbus");
        for (const luaL_Reg *r = api; r->name; ++r) {
            lua_getfield(L, -1, r->name);
            lua_setglobal(L, r->name);
        }
        lua_setglobal(L, "tarvi");
    }

    // The message handler: the error's text with its place in the script.
    static int MessageHandler(lua_State *L)
    {
        if (lua_touserdata(L, 1) == &StopSentinel)
            return 1;
        const char *chunk = lua_tostring(L, lua_upvalueindex(1));
        int line = 0;
        lua_Debug ar;
        for (int level = 1; lua_getstack(L, level, &ar); ++level) {
            lua_getinfo(L, "Sl", &ar);
            if (ar.currentline > 0 && ar.source[0] == '@' && std::strcmp(ar.source + 1, chunk) == 0) {
                line = ar.currentline;
                break;
            }
        }
        std::string msg;
        if (const char *s = lua_tostring(L, 1))
            msg = s;
        else
            msg = std::string("(error object is a ") + luaL_typename(L, 1) + " value)";
        const std::string prefix = std::string(chunk) + ":";
        if (line > 0 && msg.compare(0, prefix.size(), prefix) != 0)
            msg = prefix + std::to_string(line) + ": " + msg;
        lua_pushstring(L, msg.c_str());
        lua_pushinteger(L, line);
        lua_setfield(L, LUA_REGISTRYINDEX, "tarvi.error.line");
        return 1;
    }
};

// ---------------------------------------------------------------------------

TScriptEngine::TScriptEngine(TTerminalSession &session, TPoster poster)
    : FSession(session), FPoster(std::move(poster)), FMessage(std::make_unique<TQueueMessage>()),
      FRule(DefaultFramingRule())
{
    FQueue.Shutdown(); // opened by each run
    FSession.AddConsumer(&FQueue);
    // Consumers join at the start of reception: one that is already under
    // way takes the queue now.
    if (FSession.HasCommThread())
        FSession.Dispatcher().Subscribe(&FQueue);
}

TScriptEngine::~TScriptEngine()
{
    Stop();
    if (FThread.joinable())
        FThread.join();
    FSession.RemoveConsumer(&FQueue);
}

TFramingRule TScriptEngine::DefaultFramingRule()
{
    TFramingRule rule;
    rule.Kind = TFrameKind::Gap;
    rule.GapChars = 3.5;
    return rule;
}

void TScriptEngine::SetFramingRule(const TFramingRule &rule, double charTimeUs)
{
    FRule = rule;
    FCharUs = charTimeUs;
}

bool TScriptEngine::ReadFile(const std::filesystem::path &path, std::string &source, std::string &error)
{
    source.clear();
    const std::u8string u8 = path.u8string();
    const std::string name(u8.begin(), u8.end());
    TRegularFile file;
    if (!file.Open(path)) {
        error = TranslateFmt("MSG_SCRIPT_READ_FAIL", name);
        return false;
    }
    if (file.Size() > MaxScriptBytes) {
        error = TranslateFmt("MSG_SCRIPT_TOO_LARGE", name, static_cast<int>(MaxScriptBytes / (1024 * 1024)));
        return false;
    }
    char buf[65536];
    for (;;) {
        const int64_t n = file.Read(buf, sizeof buf);
        if (n < 0) {
            error = TranslateFmt("MSG_SCRIPT_READ_FAIL", name);
            return false;
        }
        if (n == 0)
            break;
        source.append(buf, static_cast<size_t>(n));
        if (static_cast<int64_t>(source.size()) > MaxScriptBytes) {
            error = TranslateFmt("MSG_SCRIPT_TOO_LARGE", name, static_cast<int>(MaxScriptBytes / (1024 * 1024)));
            return false;
        }
    }
    return true;
}

bool TScriptEngine::Start(const std::string &source, const std::string &chunkName)
{
    if (Running())
        return false;
    Join();
    FStop.store(false, std::memory_order_release);
    FExitAsked.store(false, std::memory_order_release);
    FExitCode = 0;
    FReceivedBytes.store(0, std::memory_order_release);
    FFrames.clear();
    // Character times from the line as it is set, unless the caller said.
    const TSerialConfig &line = FSession.Engine().Config();
    const double charUs =
        FCharUs > 0 ? FCharUs : TFramer::CharTimeUs(line.BaudRate, line.DataBits, line.Parity, line.StopBits);
    FFramer.SetRule(FRule, charUs);
    FQueue.Clear(); // reopens it: the script sees what arrives from now on
    {
        std::lock_guard<std::mutex> guard(FLock);
        FEnded = false;
        FResult = {};
    }
    FRunning.store(true, std::memory_order_release);
    FThread = std::thread(&TScriptEngine::Run, this, source, chunkName);
    return true;
}

void TScriptEngine::Stop()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStop.store(true, std::memory_order_release);
    }
    FWake.notify_all();
    FQueue.Shutdown(); // wakes a read
}

bool TScriptEngine::WaitFinished(int32_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(FLock);
    return FWake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return FEnded; });
}

void TScriptEngine::Join()
{
    if (FThread.joinable() && !Running())
        FThread.join();
}

TScriptResult TScriptEngine::Result() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FResult;
}

void TScriptEngine::Run(std::string source, std::string chunkName)
{
    TThreadName::SetCurrent("tarvi-script");
    TScriptResult result;
    FAllocated = 0;
    lua_State *L = lua_newstate(&TScriptApi::Alloc, this);
    if (!L) {
        result.End = TScriptEnd::Error;
        result.ExitCode = 1;
        result.Error = chunkName + ": not enough memory";
        Finish(result);
        return;
    }
    *static_cast<TScriptEngine **>(lua_getextraspace(L)) = this;
    TScriptApi::OpenSandbox(L);
    TScriptApi::OpenApi(L);
    lua_sethook(L, &TScriptApi::Hook, LUA_MASKCOUNT, HookInstructions);

    lua_pushstring(L, chunkName.c_str());
    lua_pushcclosure(L, &TScriptApi::MessageHandler, 1);
    const int handler = lua_gettop(L);
    const std::string name = "@" + chunkName;
    int status = luaL_loadbufferx(L, source.data(), source.size(), name.c_str(), "t");
    if (status == LUA_OK)
        status = lua_pcall(L, 0, 0, handler);

    if (FExitAsked.load(std::memory_order_acquire)) {
        result.End = TScriptEnd::Exited;
        result.ExitCode = FExitCode;
    } else if (status == LUA_OK) {
        result.End = TScriptEnd::Finished;
    } else if (Stopping() && lua_touserdata(L, -1) == &StopSentinel) {
        result.End = TScriptEnd::Stopped;
    } else {
        result.End = TScriptEnd::Error;
        result.ExitCode = 1;
        const char *msg = lua_tostring(L, -1);
        result.Error = msg ? msg : "(error object is not a string)";
        lua_getfield(L, LUA_REGISTRYINDEX, "tarvi.error.line");
        result.Line = static_cast<int32_t>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        if (result.Line == 0) {
            // A syntax error: "chunk:12: ..." as the parser wrote it.
            const std::string prefix = chunkName + ":";
            if (result.Error.compare(0, prefix.size(), prefix) == 0)
                result.Line = std::atoi(result.Error.c_str() + prefix.size());
        }
    }
    lua_close(L);
    Finish(result);
}

void TScriptEngine::Finish(const TScriptResult &result)
{
    FQueue.Shutdown();
    {
        std::lock_guard<std::mutex> guard(FLock);
        FResult = result;
        FEnded = true;
    }
    FRunning.store(false, std::memory_order_release);
    FWake.notify_all();
    if (FOnFinished)
        FOnFinished(result);
}

bool TScriptEngine::OnSessionThread(const std::function<void()> &fn)
{
    if (!FPoster) {
        fn();
        return true;
    }
    // The call may run after the script has stopped waiting for it (Stop):
    // then it must not run at all, so it asks its own state first.
    struct TCall {
        std::mutex Lock;
        std::condition_variable Done;
        bool Started = false;
        bool Finished = false;
        bool Cancelled = false;
    };
    auto call = std::make_shared<TCall>();
    FPoster([call, &fn] {
        {
            std::lock_guard<std::mutex> guard(call->Lock);
            if (call->Cancelled)
                return;
            call->Started = true;
        }
        fn();
        {
            std::lock_guard<std::mutex> guard(call->Lock);
            call->Finished = true;
        }
        call->Done.notify_all();
    });
    std::unique_lock<std::mutex> lock(call->Lock);
    for (;;) {
        if (call->Finished)
            return true;
        if (Stopping() && !call->Started) {
            call->Cancelled = true;
            return false;
        }
        // The owner's thread is never blocked by the script, so a started
        // call ends soon; the stop flag is looked at every few milliseconds.
        call->Done.wait_for(lock, std::chrono::milliseconds(5));
    }
}

bool TScriptEngine::SendOnSession(const std::vector<uint8_t> &bytes, TSendResult &result)
{
    // The send's end may come after the script has stopped waiting for it
    // (Stop): everything the session's thread touches is in this state.
    struct TSendCall {
        std::mutex Lock;
        std::condition_variable Done;
        bool Started = false;
        bool Finished = false;
        bool Cancelled = false;
        bool Busy = false; // another sender's bytes were still going out
        std::vector<uint8_t> Bytes;
        TSendResult Result;
    };
    for (;;) {
        auto call = std::make_shared<TSendCall>();
        call->Bytes = bytes;
        auto complete = [call](const TSendResult &r) {
            {
                std::lock_guard<std::mutex> guard(call->Lock);
                call->Result = r;
                call->Finished = true;
            }
            call->Done.notify_all();
        };
        TTerminalSession *session = &FSession;
        auto run = [call, complete, session] {
            {
                std::lock_guard<std::mutex> guard(call->Lock);
                if (call->Cancelled)
                    return;
                call->Started = true;
            }
            if (session->SendPending()) {
                {
                    std::lock_guard<std::mutex> guard(call->Lock);
                    call->Busy = true;
                    call->Finished = true;
                }
                call->Done.notify_all();
                return;
            }
            // The script's sends go one at a time, as the user's single sends do.
            const TSendResult r = session->SendBytes(call->Bytes, TSender::Manual, complete);
            if (!r.Pending)
                complete(r);
        };
        if (FPoster)
            FPoster(run);
        else
            run();
        std::unique_lock<std::mutex> lock(call->Lock);
        for (;;) {
            if (call->Finished)
                break;
            if (Stopping()) {
                // Not begun: it never will be. Begun: the bytes go out as
                // any send's do, without the script.
                call->Cancelled = !call->Started;
                return false;
            }
            call->Done.wait_for(lock, std::chrono::milliseconds(5));
        }
        if (!call->Busy) {
            result = call->Result;
            return true;
        }
        lock.unlock();
        // The user's command or the last slice of a file is going out: the
        // script's bytes follow it.
        if (!SleepUntil(NowUs() + 2000))
            return false;
    }
}

bool TScriptEngine::SleepUntil(uint64_t deadlineUs)
{
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        if (Stopping())
            return false;
        const uint64_t now = NowUs();
        if (now >= deadlineUs)
            return true;
        // What arrives meanwhile is taken into frames as it comes, so that
        // the receive queue does not fill (and count losses) while the
        // script sleeps; the script reads the frames afterwards.
        FWake.wait_for(lock, std::chrono::microseconds(std::min<uint64_t>(deadlineUs - now, SleepTakeUs)));
        lock.unlock();
        TakeQueued(NowUs());
        lock.lock();
    }
}

void TScriptEngine::TakeQueued(uint64_t nowUs)
{
    std::vector<TFrame> out;
    while (FQueue.TryPop(*FMessage) == qrOk) {
        const TQueueMessage &m = *FMessage;
        FFramer.Feed(static_cast<TDataDirection>(m.Direction), m.Stamp.TickUs, m.Stamp.WallUs, m.Data,
                     static_cast<size_t>(m.Length), out);
        FReceivedBytes.fetch_add(m.Length, std::memory_order_acq_rel);
    }
    FFramer.Idle(nowUs, out);
    for (TFrame &f : out)
        FFrames.push_back(std::move(f.Data));
    // A script that never reads keeps only the newest frames.
    while (FFrames.size() > MaxHeldFrames)
        FFrames.pop_front();
}

bool TScriptEngine::NextFrame(uint64_t deadlineUs, std::vector<uint8_t> &frame)
{
    for (;;) {
        TakeQueued(NowUs());
        if (!FFrames.empty()) {
            frame = std::move(FFrames.front());
            FFrames.pop_front();
            return true;
        }
        if (Stopping())
            return false;
        const uint64_t now = NowUs();
        if (now >= deadlineUs)
            return false;
        // The receive thread wakes its takers only once a burst has paused
        // (it spares a flood a wake a chunk), yet the chunks are in the
        // queue at once: looking every PollUs answers a device that quickly.
        // It also lets a frame under way be closed by silence.
        const uint64_t waitUs = std::min<uint64_t>(deadlineUs - now, PollUs);
        const uint32_t waitMs = static_cast<uint32_t>(std::max<uint64_t>(1, (waitUs + 999) / 1000));
        const TQueueResult r = FQueue.WaitReady(waitMs);
        if (r == qrClosed) {
            // Shut by Stop, or by the session's end: nothing more comes.
            if (!SleepUntil(deadlineUs))
                return false;
        }
    }
}
