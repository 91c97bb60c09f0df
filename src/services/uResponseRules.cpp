#include "uResponseRules.h"

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "uAtomicFile.h"
#include "uConfigFile.h"
#include "uFramer.h"
#include "uI18nManager.h"
#include "uSendGrammar.h"

namespace {

std::string StringMember(const nlohmann::json &obj, const char *key)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolMember(const nlohmann::json &obj, const char *key, bool fallback)
{
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

int32_t DelayMember(const nlohmann::json &obj)
{
    auto it = obj.find("delayMs");
    if (it == obj.end() || !it->is_number())
        return 0;
    const double v = it->get<double>();
    if (!(v > 0))
        return 0;
    return v > TResponseRule::MaxDelayMs ? TResponseRule::MaxDelayMs : static_cast<int32_t>(v);
}

TMatchKind MatchKindOf(const std::string &s)
{
    if (s == "hex")
        return TMatchKind::Hex;
    if (s == "regex")
        return TMatchKind::Regex;
    return TMatchKind::Text;
}

TReplyKind ReplyKindOf(const std::string &s)
{
    if (s == "hex")
        return TReplyKind::Hex;
    if (s == "command")
        return TReplyKind::Command;
    return TReplyKind::Text;
}

} // namespace

const char *TResponseRules::MatchKindName(TMatchKind kind)
{
    switch (kind) {
    case TMatchKind::Hex:
        return "hex";
    case TMatchKind::Regex:
        return "regex";
    case TMatchKind::Text:
        break;
    }
    return "text";
}

const char *TResponseRules::ReplyKindName(TReplyKind kind)
{
    switch (kind) {
    case TReplyKind::Hex:
        return "hex";
    case TReplyKind::Command:
        return "command";
    case TReplyKind::Text:
        break;
    }
    return "text";
}

TResponseRules::TResponseRules(std::string fileName) : FFileName(std::move(fileName)) {}

TResponseRule TResponseRules::Get(int index) const
{
    return index >= 0 && index < Count() ? FRules[static_cast<size_t>(index)] : TResponseRule{};
}

void TResponseRules::Update(int index, const TResponseRule &rule)
{
    if (index >= 0 && index < Count())
        FRules[static_cast<size_t>(index)] = rule;
}

void TResponseRules::Delete(int index)
{
    if (index >= 0 && index < Count())
        FRules.erase(FRules.begin() + index);
}

bool TResponseRules::Parse(const std::string &text, std::string &framing, TResponseRuleList &rules)
{
    // Nesting is bounded before the parser runs, so a hostile file cannot
    // exhaust the stack.
    if (!ConfigFile::DepthWithin(text))
        return false;
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return false;
    auto list = doc.find("rules");
    if (list == doc.end() || !list->is_array())
        return false;
    std::string frame = DefaultFraming;
    if (auto f = doc.find("framing"); f != doc.end()) {
        TFramingRule probe;
        std::string why;
        if (!f->is_string() || !TFramingRule::Parse(f->get<std::string>(), probe, why))
            return false;
        frame = f->get<std::string>();
    }
    TResponseRuleList out;
    out.reserve(list->size());
    for (const nlohmann::json &e : *list) {
        // An element that is no object stays an empty, disabled rule in its
        // place, so the order of the others holds.
        TResponseRule r;
        if (!e.is_object()) {
            r.enabled = false;
            out.push_back(r);
            continue;
        }
        r.name = StringMember(e, "name");
        r.enabled = BoolMember(e, "enabled", true);
        r.matchKind = MatchKindOf(StringMember(e, "matchKind"));
        r.match = StringMember(e, "match");
        r.replyKind = ReplyKindOf(StringMember(e, "replyKind"));
        r.reply = StringMember(e, "reply");
        r.newLine = BoolMember(e, "newLine", false);
        r.appendCrc = BoolMember(e, "appendCrc", false);
        r.delayMs = DelayMember(e);
        out.push_back(std::move(r));
    }
    framing = std::move(frame);
    rules = std::move(out);
    return true;
}

std::string TResponseRules::FormatJson(const std::string &framing, const TResponseRuleList &rules)
{
    nlohmann::ordered_json doc;
    doc["format"] = "tarvi-responses";
    doc["version"] = 1;
    doc["framing"] = framing;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const TResponseRule &r : rules) {
        nlohmann::ordered_json e;
        e["name"] = r.name;
        e["enabled"] = r.enabled;
        e["matchKind"] = MatchKindName(r.matchKind);
        e["match"] = r.match;
        e["replyKind"] = ReplyKindName(r.replyKind);
        e["reply"] = r.reply;
        e["newLine"] = r.newLine;
        e["appendCrc"] = r.appendCrc;
        e["delayMs"] = r.delayMs;
        list.push_back(std::move(e));
    }
    doc["rules"] = std::move(list);
    // Text that is no valid UTF-8 is written with replacement characters
    // rather than failing the save.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

bool TResponseRules::LoadFromFile(const std::string &path)
{
    try {
        std::string text;
        if (ConfigFile::Read(std::filesystem::u8path(path), text) != ConfigFile::TReadResult::rrOk)
            return false;
        if (!Parse(text, FFraming, FRules))
            return false;
        if (path == FFileName)
            FSynced = std::move(text);
        return true;
    } catch (...) {
        return false;
    }
}

bool TResponseRules::ChangedOnDisk() const
{
    try {
        return ConfigFile::DiffersFrom(std::filesystem::u8path(FFileName), FSynced);
    } catch (...) {
        return false;
    }
}

bool TResponseRules::ReloadIfChanged()
{
    return ChangedOnDisk() && Load();
}

bool TResponseRules::Save() const
{
    // A rules file that could not be read at start is kept under another
    // name rather than replaced by whatever the list holds now.
    try {
        const std::string text = FormatJson(FFraming, FRules);
        std::string framing;
        TResponseRuleList probe;
        if (!ConfigFile::SaveWhole(std::filesystem::u8path(FFileName),
                                   [&](const std::string &t) { return Parse(t, framing, probe); }, text))
            return false;
        FSynced = text;
        return true;
    } catch (...) {
        return false;
    }
}

bool TResponseRules::SaveToFile(const std::string &path) const
{
    try {
        return AtomicFile::Write(path, FormatJson(FFraming, FRules));
    } catch (...) {
        return false;
    }
}

std::regex TResponseRules::CompilePattern(const std::string &pattern)
{
    // The library's automaton engine: time linear in the text for any
    // pattern, where backtracking can take exponential time on a hostile
    // line ("(a|aa)*b" on a run of a's). It takes no back-references.
    return std::regex(pattern, std::regex::ECMAScript | std::regex::optimize | std::regex_constants::__polynomial);
}

bool TResponseRules::Validate(const TResponseRule &rule, std::string &error)
{
    error.clear();
    if (rule.match.empty()) {
        error = Translate("MSG_RESPONSE_EMPTY_MATCH");
        return false;
    }
    std::vector<uint8_t> bytes;
    std::string bad;
    if (rule.matchKind == TMatchKind::Hex) {
        if (!TSendGrammar::ParseHexText(rule.match, bytes, bad)) {
            error = TranslateFmt("MSG_INVALID_HEX", bad);
            return false;
        }
        if (bytes.empty()) {
            error = Translate("MSG_RESPONSE_EMPTY_MATCH");
            return false;
        }
    }
    if (rule.matchKind == TMatchKind::Regex) {
        try {
            CompilePattern(rule.match);
        } catch (const std::exception &e) {
            error = TranslateFmt("MSG_RESPONSE_BAD_REGEX", std::string(e.what()));
            return false;
        }
    }
    if (rule.replyKind == TReplyKind::Hex && !TSendGrammar::ParseHexText(rule.reply, bytes, bad)) {
        error = TranslateFmt("MSG_INVALID_HEX", bad);
        return false;
    }
    if (rule.replyKind == TReplyKind::Command && rule.reply.empty()) {
        error = Translate("MSG_RESPONSE_NO_COMMAND");
        return false;
    }
    if (rule.delayMs < 0 || rule.delayMs > TResponseRule::MaxDelayMs) {
        error = TranslateFmt("MSG_RESPONSE_BAD_DELAY", TResponseRule::MaxDelayMs);
        return false;
    }
    return true;
}
