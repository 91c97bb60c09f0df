#include "uCommandManager.h"
#include "uUtf8.h"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "uAtomicFile.h"
#include "uConfigFile.h"

namespace {

void AppendQuoted(std::string &out, const std::string &s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Read as unsigned: where char is signed, a byte such as 0xE4 would be negative and land in
    // the control-character branch below.
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                // Control codes without a short escape take the four-digit form: 0x1B picks hex[1]
                // and hex[11], which ends the escape in 001b.
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                // Bytes that are not UTF-8 would make the whole file unreadable
                // to any JSON reader; they become U+FFFD instead.
                const size_t len = Utf8::SequenceLength(p + i, n - i);
                // Only the one bad byte is passed over, so reading takes up again at the very next
                // byte. The continue avoids the shared ++i at the end of the loop, which would
                // skip another.
                if (len == 0) {
                    out += "\xEF\xBF\xBD";
                    ++i;
                    continue;
                }
                out.append(reinterpret_cast<const char *>(p + i), len);
                i += len;
                continue;
            }
        }
        ++i;
    }
    out += '"';
}

std::string StringMember(const nlohmann::json &obj, const char *key)
{
    // The type is tested before get, which would throw on a mismatch. An absent member and one of
    // another type both read as empty.
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BoolMember(const nlohmann::json &obj, const char *key)
{
    // Only a JSON true counts: the number 1 or the string "true" reads as false, as does a missing
    // member.
    const auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

} // namespace

TCommandManager::TCommandManager(const std::string &fileName) : FFileName(fileName) {}

bool TCommandManager::LoadFromFile(const std::string &path)
{
    // A file too large for memory is as much a failed load as a malformed
    // one: false, the list unchanged, never an exception into the caller.
    try {
        return LoadFromFileUnguarded(path);
    } catch (...) {
        return false;
    }
}

bool TCommandManager::ParseList(const std::string &text, TCommandList &out)
{
    // Nesting is bounded before the parser runs, so a hostile file cannot
    // exhaust the stack.
    if (!ConfigFile::DepthWithin(text))
        return false;
    // No exceptions: a malformed file is an ordinary "false".
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_array())
        return false;
    TCommandList list(doc.size());
    for (size_t i = 0; i < doc.size(); ++i) {
        const nlohmann::json &e = doc[i];
        // An element that is no object stays an empty command in its place,
        // so the positions of the others (and the batch order) hold.
        if (!e.is_object())
            continue;
        TSerialCommand &c = list[i];
        c.name = StringMember(e, "name");
        c.content = StringMember(e, "content");
        c.remark = StringMember(e, "remark");
        c.isHex = BoolMember(e, "isHex");
        c.sendNewLine = BoolMember(e, "sendNewLine");
        c.batchEnabled = BoolMember(e, "batchEnabled");
    }
    out = std::move(list);
    return true;
}

bool TCommandManager::LoadFromFileUnguarded(const std::string &path)
{
    std::string text;
    if (ConfigFile::Read(std::filesystem::u8path(path), text) != ConfigFile::TReadResult::rrOk)
        return false;
    if (!ParseList(text, FCommands))
        return false;
    if (path == FFileName)
        FSynced = std::move(text);
    return true;
}

bool TCommandManager::ChangedOnDisk() const
{
    try {
        return ConfigFile::DiffersFrom(std::filesystem::u8path(FFileName), FSynced);
    } catch (...) {
        return false;
    }
}

bool TCommandManager::ReloadIfChanged()
{
    // A file another instance made unreadable is left for Save to set aside.
    return ChangedOnDisk() && Load();
}

// The member names must match those ParseList looks up, or a saved field would come back empty or
// false.
std::string TCommandManager::FormatJson(const TCommandList &commands)
{
    std::string out = "[";
    for (size_t i = 0; i < commands.size(); ++i) {
        const TSerialCommand &c = commands[i];
        out += "\r\n  {\r\n    \"name\" : ";
        AppendQuoted(out, c.name);
        out += ",\r\n    \"content\" : ";
        AppendQuoted(out, c.content);
        out += ",\r\n    \"remark\" : ";
        AppendQuoted(out, c.remark);
        out += ",\r\n    \"isHex\" : ";
        out += c.isHex ? "true" : "false";
        out += ",\r\n    \"sendNewLine\" : ";
        out += c.sendNewLine ? "true" : "false";
        out += ",\r\n    \"batchEnabled\" : ";
        out += c.batchEnabled ? "true" : "false";
        out += "\r\n  }";
        // JSON allows no comma after the last element: with two commands, i = 0 gets one (1 < 2)
        // and i = 1 does not.
        if (i + 1 < commands.size())
            out += ',';
    }
    out += "\r\n]";
    return out;
}

bool TCommandManager::Save() const
{
    // A library that could not be read at start is kept under another name
    // rather than replaced by whatever the list holds now.
    try {
        const std::string text = FormatJson(FCommands);
        TCommandList probe;
        if (!ConfigFile::SaveWhole(std::filesystem::u8path(FFileName),
                                   [&](const std::string &t) { return ParseList(t, probe); }, text))
            return false;
        FSynced = text;
        return true;
    } catch (...) {
        return false;
    }
}

bool TCommandManager::SaveToFile(const std::string &path) const
{
    try {
        return AtomicFile::Write(path, FormatJson(FCommands));
    } catch (...) {
        // Out of memory while formatting: still a plain failure to the caller.
        return false;
    }
}

void TCommandManager::AppendAll(const TCommandList &commands)
{
    // commands must not be FCommands itself, because vector::insert does not accept a range taken
    // from the vector it grows.
    FCommands.insert(FCommands.end(), commands.begin(), commands.end());
}

bool TCommandManager::KeepBackup() const
{
    try {
        // Read as every library file is: a link to a device or a FIFO in its
        // place is refused at once, never read without end.
        std::string bytes;
        switch (ConfigFile::Read(std::filesystem::u8path(FFileName), bytes)) {
        case ConfigFile::TReadResult::rrMissing:
            return true;
        case ConfigFile::TReadResult::rrFailed:
            return false;
        case ConfigFile::TReadResult::rrOk:
            break;
        }
        return AtomicFile::Write(BackupFileName(), bytes);
    } catch (...) {
        return false;
    }
}

void TCommandManager::Add(const TSerialCommand &cmd)
{
    FCommands.push_back(cmd);
}

void TCommandManager::Update(int index, const TSerialCommand &cmd)
{
    if (InRange(index))
        FCommands[static_cast<size_t>(index)] = cmd;
}

void TCommandManager::Delete(int index)
{
    // Later commands move down one place, so an index held from before may now name another
    // command.
    if (InRange(index))
        FCommands.erase(FCommands.begin() + index);
}

int TCommandManager::MoveUp(int index)
{
    // The returned index is where the command stands afterwards, so a caller can follow it: 2
    // becomes 1, while 0 comes back unchanged.
    if (index < 1 || index >= Count())
        return index;
    std::swap(FCommands[static_cast<size_t>(index)], FCommands[static_cast<size_t>(index - 1)]);
    return index - 1;
}

int TCommandManager::MoveDown(int index)
{
    // With three commands index 2 is refused (2 >= 2). In an empty list the bound is -1, so every
    // index is refused.
    if (index < 0 || index >= Count() - 1)
        return index;
    std::swap(FCommands[static_cast<size_t>(index)], FCommands[static_cast<size_t>(index + 1)]);
    return index + 1;
}

TSerialCommand TCommandManager::GetCommand(int index) const
{
    return InRange(index) ? FCommands[static_cast<size_t>(index)] : TSerialCommand{};
}
