#pragma once
// What the main window remembers between runs: the line settings, the
// receive and send options and the window's place. Kept in the settings
// file as the member "session" (an object); every member of it is optional,
// so files written before it existed, or by older versions, load with the
// defaults for what they lack. The file's other members are kept on rewrite.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct TSessionSettings {
    std::optional<std::string> Port;
    std::optional<std::string> Baud; // as typed
    std::optional<int32_t> DataBits;
    std::optional<std::string> Parity; // "None", "Odd", ...
    std::optional<int32_t> StopBits;     // 1 or 2 (what older versions read)
    std::optional<std::string> StopBitsText; // "1", "1.5" or "2"
    std::optional<std::string> FlowControl;  // "None", "RTS/CTS" or "XON/XOFF"
    std::optional<bool> Reconnect;
    std::optional<bool> RecvHex;
    std::optional<bool> Timestamps;
    std::optional<std::string> Encoding;
    std::optional<bool> SendHex;
    std::optional<bool> SendNewLine;
    std::optional<std::string> NewLine; // "CRLF", "LF" or "CR"
    std::optional<std::string> AutoSendInterval;
    std::optional<int32_t> WindowX, WindowY, WindowWidth, WindowHeight;
    std::optional<int32_t> RightPanelWidth;
    // Frames: the framing rule's text form (TFramingRule), Modbus decoding,
    // the time since the frame before in the stamps, the logging panel's
    // extra files and the export's form.
    std::optional<std::string> Framing;
    std::optional<bool> ModbusDecode;
    std::optional<bool> FrameDelta;
    std::optional<bool> FrameLog;
    std::optional<bool> RawLog;
    std::optional<bool> ExportAsShown;
    // The batch run's wait for replies: 0 the interval, 1 the next frame,
    // 2 a frame matching BatchExpect; its time-out, whether the first
    // time-out stops the run, and the rounds of a looping run (0 endless).
    std::optional<int32_t> BatchWait;
    std::optional<std::string> BatchExpect;
    std::optional<int32_t> BatchTimeoutMs;
    std::optional<bool> BatchStopOnTimeout;
    std::optional<int32_t> BatchRounds;
    // Bytes per row of the receive view's hex dump; 0 follows the width.
    std::optional<int32_t> HexRowBytes;

    static constexpr const char *Member = "session";

    // The same members as one object of JSON (a tab's remembered state):
    // members of the wrong type are left out, unknown ones ignored.
    static TSessionSettings FromJson(const nlohmann::json &member);
    nlohmann::json ToJson() const;
    // The member's value as the file holds it (the fields that are set).
    std::string MemberText() const;

    // Whatever of the member can be read; members of the wrong type are
    // left out. A missing or unreadable file gives all-empty settings.
    static TSessionSettings Read(const std::filesystem::path &settingsFile);
    // Writes the member (only the fields that are set). False when the file
    // could not be written or is unreadable (it then stays as it was).
    bool Write(const std::filesystem::path &settingsFile) const;

private:
    template <class J>
    static void FromObject(const J &o, TSessionSettings &s);
    template <class S, class F>
    static void ForEachMember(S &s, F &&f);
    template <class J>
    static void ToObject(const TSessionSettings &s, J &o);
};
