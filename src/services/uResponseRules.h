#pragma once
// The auto-response rules: what a received frame must hold and what goes
// back, kept in list order with the framing rule that cuts the received
// stream into the frames they see, and read from and written to a JSON
// file of the program's own (the rules file, or an import or export file
// of the same format). Used on the UI thread only; a responder works on a
// copy.
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

enum class TMatchKind : uint8_t {
    Text,  // the frame holds the text (in the session's encoding)
    Hex,   // the frame holds the bytes
    Regex, // a regular expression finds a match in the frame's text
};

enum class TReplyKind : uint8_t {
    Text,    // the text in the session's encoding (new line on request)
    Hex,     // the bytes
    Command, // the library command of that name, as a send of it would go
};

struct TResponseRule {
    // Longest wait before a reply goes out: an hour.
    static constexpr int32_t MaxDelayMs = 3600 * 1000;

    std::string name;
    bool enabled = true;
    TMatchKind matchKind = TMatchKind::Text;
    std::string match;
    TReplyKind replyKind = TReplyKind::Text;
    std::string reply;
    bool newLine = false;   // text reply: the session's line end follows
    bool appendCrc = false; // the reply's Modbus CRC follows, low byte first
    int32_t delayMs = 0;

    bool operator==(const TResponseRule &) const = default;
};

using TResponseRuleList = std::vector<TResponseRule>;

class TResponseRules {
public:
    // The framing of a new rule set: one line is one frame.
    static constexpr const char *DefaultFraming = "line";

    // Remembers the rules file; reads nothing yet.
    explicit TResponseRules(std::string fileName);

    bool Load() { return LoadFromFile(FFileName); }
    // The rules file no longer holds what this instance last read or wrote:
    // another instance saved it since.
    bool ChangedOnDisk() const;
    // Reads the rules again when they changed on disk; true when they did.
    bool ReloadIfChanged();
    // Writes the rules; a rules file that exists but cannot be read or
    // parsed is first set aside (see ConfigFile::KeepUnusable), never lost.
    bool Save() const;
    // Replaces rules and framing from the file; false (all unchanged) when
    // the file is missing, not a regular file, too large, unreadable, not
    // JSON, nested too deep, not an object with a "rules" array, or names a
    // framing that cannot be read.
    bool LoadFromFile(const std::string &path);
    // The old file is replaced only once the new content is on disk.
    bool SaveToFile(const std::string &path) const;
    bool ImportFromFile(const std::string &path) { return LoadFromFile(path); }
    bool ExportToFile(const std::string &path) const { return SaveToFile(path); }

    const TResponseRuleList &Rules() const { return FRules; }
    void ReplaceAll(TResponseRuleList rules) { FRules = std::move(rules); }
    int Count() const { return static_cast<int>(FRules.size()); }
    // A copy, or a default rule when index is out of range.
    TResponseRule Get(int index) const;
    void Add(const TResponseRule &rule) { FRules.push_back(rule); }
    void Update(int index, const TResponseRule &rule);
    void Delete(int index);

    // Text form of the framing rule (see TFramingRule::Parse).
    const std::string &Framing() const { return FFraming; }
    void SetFraming(const std::string &framing) { FFraming = framing; }

    const std::string &FileName() const { return FFileName; }

    // A rule that can work: its match is not empty and parses (hex bytes, a
    // regular expression), its hex reply parses and its delay is within
    // 0..MaxDelayMs. False with the user's text.
    static bool Validate(const TResponseRule &rule, std::string &error);
    // A rule's regular expression (ECMAScript), compiled so that matching
    // takes time linear in the text whatever the pattern; no
    // back-references. Throws std::regex_error on a bad pattern.
    static std::regex CompilePattern(const std::string &pattern);

    static std::string FormatJson(const std::string &framing, const TResponseRuleList &rules);
    static bool Parse(const std::string &text, std::string &framing, TResponseRuleList &rules);

    static const char *MatchKindName(TMatchKind kind);
    static const char *ReplyKindName(TReplyKind kind);

private:
    TResponseRuleList FRules;
    std::string FFraming = DefaultFraming;
    std::string FFileName;
    // The rules file's text as last read or written here.
    mutable std::string FSynced;
};
