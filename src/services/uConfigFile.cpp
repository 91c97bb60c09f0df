#include "uConfigFile.h"
#include "uAtomicFile.h"
#include "uFileLock.h"
#include "uRegularFile.h"
#include "uStampClock.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace ConfigFile {

namespace {

std::mutex NoticeLock;
TSetAsideNotice Notice;
TSaveFailureNotice FailureNotice;
// Files whose last save failed and was told: told again only after a save
// of them has succeeded.
std::set<fs::path> Failing;

// One member of the settings object, both parts as they stand in the file.
std::size_t SkipBlanks(std::string_view t, std::size_t i)
{
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n'))
        ++i;
    return i;
}

// End (one past) of the JSON value starting at i of a text already known to
// be valid JSON.
std::size_t ValueEnd(std::string_view t, std::size_t i)
{
    // Brackets are only counted, not matched by kind, which is enough for valid JSON. For
    // "[1,[2]]," the depth runs 1, 2, 1, 0 and the result is 7, the index of the last comma.
    int depth = 0;
    bool inString = false;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (inString) {
            // Skips the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"') {
                inString = false;
                // At depth 0 the string was itself the key or value asked for; deeper down it is
                // just part of an array or object.
                if (depth == 0)
                    return i + 1;
            }
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            if (depth == 0)
                return i; // end of an enclosing scalar
            if (--depth == 0)
                return i + 1;
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n'))
            return i;
    }
    return t.size();
}

} // namespace

// The settings file's members in file order, each kept as written, so that
// numbers too large for a double come back byte for byte. False when the
// file is not a valid JSON object (or nests deeper than allowed). Linear in
// the size of the text.
bool SplitObject(std::string_view text, std::vector<TRawMember> &out)
{
    if (!DepthWithin(text) || !nlohmann::json::accept(text))
        return false;
    std::size_t i = 0;
    // The parser's check accepts a UTF-8 byte order mark, so the scan has to step over it too or
    // the opening brace would not be found.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        i = 3;
    i = SkipBlanks(text, i);
    // Valid JSON of another kind, such as an array or a bare number, is refused here, before out
    // is cleared.
    if (i >= text.size() || text[i] != '{')
        return false;
    ++i;
    out.clear();
    for (;;) {
        i = SkipBlanks(text, i);
        if (i >= text.size())
            return false;
        if (text[i] == '}')
            return true;
        if (text[i] == ',') {
            ++i;
            continue;
        }
        const std::size_t keyEnd = ValueEnd(text, i);
        const std::string_view key = text.substr(i, keyEnd - i);
        i = SkipBlanks(text, keyEnd);
        if (i >= text.size() || text[i] != ':')
            return false;
        i = SkipBlanks(text, i + 1);
        const std::size_t valueEnd = ValueEnd(text, i);
        // Repeated keys are all kept, in file order; nothing is merged here.
        out.push_back({key, text.substr(i, valueEnd - i)});
        i = valueEnd;
    }
}

bool KeyIs(std::string_view rawKey, std::string_view name)
{
    // The two extra characters are the quotes: a raw key of 6 characters can match a name of 4,
    // compared from position 1.
    if (rawKey.size() == name.size() + 2 && rawKey.substr(1, name.size()) == name)
        return true;
    // Without a backslash the raw text is the name, so the mismatch above is final. Only an
    // escaped spelling needs the parser to decode it.
    if (rawKey.find('\\') == std::string_view::npos)
        return false;
    const nlohmann::json k = nlohmann::json::parse(rawKey, nullptr, false);
    return k.is_string() && k.get<std::string>() == name;
}

bool ReadMember(const std::filesystem::path &file, std::string_view name, std::string &rawValue)
{
    std::string text;
    std::vector<TRawMember> members;
    if (Read(file, text) != TReadResult::rrOk || !SplitObject(text, members))
        return false;
    bool found = false;
    for (const TRawMember &m : members) {
        if (KeyIs(m.Key, name)) {
            rawValue.assign(m.Value);
            found = true;
        }
    }
    return found;
}

std::string JoinObject(const std::vector<TRawMember> &members, std::string_view name, std::string_view rawValue)
{
    return JoinObject(members, {{std::string(name), std::string(rawValue)}});
}

std::string JoinObject(const std::vector<TRawMember> &members, const std::vector<TNewMember> &replace)
{
    std::string text = "{";
    const char *sep = "\n";
    for (const TRawMember &m : members) {
        bool replaced = false;
        for (const TNewMember &r : replace)
            replaced = replaced || KeyIs(m.Key, r.first);
        if (replaced)
            continue;
        text.append(sep).append("  ").append(m.Key).append(": ").append(m.Value);
        sep = ",\n";
    }
    for (const TNewMember &r : replace) {
        text.append(sep).append("  ").append(nlohmann::json(r.first).dump()).append(": ").append(r.second);
        sep = ",\n";
    }
    text.append("\n}");
    return text;
}


TReadResult Read(const fs::path &file, std::string &text, std::size_t limit)
{
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    // The status follows links, so a link whose target is gone also counts as missing.
    if (st.type() == fs::file_type::not_found)
        return TReadResult::rrMissing;
    // Opened only as a regular file: a FIFO put in its place after the look
    // above would otherwise block the open.
    TRegularFile in;
    if (!in.Open(file) || in.Size() < 0 || static_cast<uint64_t>(in.Size()) > limit)
        return TReadResult::rrFailed;
    try {
        std::string buf;
        // One spare byte lets a file that measured exactly limit bytes show that it has grown: got
        // then reaches limit + 1 and is refused below.
        buf.resize(static_cast<std::size_t>(in.Size()) + 1);
        std::size_t got = 0;
        while (got < buf.size()) {
            // A read may return fewer bytes than asked for, so the loop goes on until it gets 0 or
            // the buffer is full.
            const int64_t n = in.Read(buf.data() + got, buf.size() - got);
            if (n < 0)
                return TReadResult::rrFailed;
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        if (got > limit) // grew since it was measured
            return TReadResult::rrFailed;
        // Cuts off the unused spare byte. text is assigned only now, so a failed read leaves it as
        // it was.
        buf.resize(got);
        text = std::move(buf);
    } catch (...) {
        return TReadResult::rrFailed;
    }
    return TReadResult::rrOk;
}

bool DepthWithin(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[1]]" passes, while a third opening bracket makes the depth 3
            // and fails at once.
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

fs::path SetAside(const fs::path &file)
{
    // The name itself is renamed: a link moves aside as a link and what it
    // points to stays where and as it is.
    fs::path base = file;
    base += ".bad-" + TStampClock::FileStamp(std::time(nullptr));
    std::error_code ec;
    for (int n = 1; n < 100; ++n) {
        fs::path aside = base;
        if (n > 1)
            aside += "_" + std::to_string(n);
        if (fs::exists(fs::symlink_status(aside, ec)))
            continue;
        fs::rename(file, aside, ec);
        return ec ? fs::path() : aside;
    }
    return {};
}

void SetNotice(TSetAsideNotice notice)
{
    std::lock_guard<std::mutex> g(NoticeLock);
    Notice = std::move(notice);
}

bool KeepUnusable(const fs::path &file, const std::function<bool(const std::string &)> &isValid)
{
    // A link the save may not follow is left as it is, not moved aside.
    int refused = 0;
    if (AtomicFile::SaveTarget(file, refused).empty())
        return false;
    std::string text;
    const TReadResult r = Read(file, text);
    if (r == TReadResult::rrMissing)
        return true;
    if (r == TReadResult::rrOk) {
        bool valid = false;
        try {
            valid = isValid(text);
        } catch (...) {
        }
        if (valid)
            return true;
    }
    const fs::path aside = SetAside(file);
    if (aside.empty())
        return false;
    TSetAsideNotice notice;
    {
        std::lock_guard<std::mutex> g(NoticeLock);
        notice = Notice;
    }
    if (notice)
        notice(file, aside);
    return true;
}

bool DiffersFrom(const fs::path &file, const std::string &synced)
{
    std::string text;
    return Read(file, text) == TReadResult::rrOk && text != synced;
}

bool SaveWhole(const fs::path &file, const std::function<bool(const std::string &)> &isValid, const std::string &text)
{
    if (!KeepUnusable(file, isValid))
        return false;
    const TFileLock lock(file);
    return AtomicFile::Write(file, text);
}

void SetFailureNotice(TSaveFailureNotice notice)
{
    std::lock_guard<std::mutex> g(NoticeLock);
    FailureNotice = std::move(notice);
    Failing.clear();
}

namespace {

void TellResult(const fs::path &file, bool saved, TSaveFailure why, int error)
{
    TSaveFailureNotice notice;
    {
        std::lock_guard<std::mutex> g(NoticeLock);
        if (saved) {
            Failing.erase(file);
            return;
        }
        if (!Failing.insert(file).second)
            return;
        notice = FailureNotice;
    }
    if (notice)
        notice(file, why, error);
}

} // namespace

bool SaveMembers(const fs::path &file, const std::vector<TNewMember> &members, TUnusableFile unusable)
{
    TSaveFailure why = TSaveFailure::sfSystem;
    int error = 0;
    const bool saved = [&] {
        try {
            // Another instance saving its members meanwhile would otherwise
            // replace the file with a copy read before this save.
            const TFileLock lock(file);
            if (AtomicFile::SaveTarget(file, error).empty()) {
                why = TSaveFailure::sfRefusedLink;
                return false;
            }
            // The views of old point into the text last split.
            std::vector<TRawMember> old;
            const auto split = [&](const std::string &t) { return SplitObject(t, old); };
            if (unusable == TUnusableFile::ufSetAside && !KeepUnusable(file, split)) {
                error = EIO;
                return false;
            }
            std::string text;
            old.clear();
            const TReadResult r = Read(file, text);
            if (r == TReadResult::rrFailed || (r == TReadResult::rrOk && !split(text))) {
                // Unusable and to be kept, or changed under us meanwhile:
                // left alone either way.
                why = TSaveFailure::sfUnusable;
                return false;
            }
            // Renaming over the old file replaces it in one step, so the
            // file is always either the old or the new content.
            const std::string joined = JoinObject(old, members);
            TAtomicFile out;
            if (out.Open(file) && out.Write(joined.data(), joined.size()) && out.Commit())
                return true;
            why = out.Refused() ? TSaveFailure::sfRefusedLink : TSaveFailure::sfSystem;
            error = out.Error();
            return false;
        } catch (...) {
            error = ENOMEM;
            return false;
        }
    }();
    TellResult(file, saved, why, error);
    return saved;
}

} // namespace ConfigFile
