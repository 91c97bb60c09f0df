#include "uI18nManager.h"

#include "uAppPaths.h"
#include "uConfigFile.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Keys are compared on their first 255 characters, ASCII letters folded.
constexpr std::size_t KeyLimit = 255;

// The limit counts bytes and only A to Z are folded, so other UTF-8 bytes pass unchanged. Storing
// and searching must both go through here, or keys would not meet.
std::string IndexKey(std::string_view key)
{
    std::string k(key.substr(0, KeyLimit));
    for (char &c : k)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return k;
}

std::string_view TrimBlanks(std::string_view s)
{
    // Without the cast, bytes above 127 would be negative where char is signed and would be
    // trimmed as blanks.
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32)
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32)
        s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    // The lengths are compared first because IndexKey cuts long strings.
    return a.size() == b.size() && IndexKey(a) == IndexKey(b);
}

} // namespace

const char *LanguageCode(TLanguage lang)
{
    return lang == lgEnglish ? "en-US" : "zh-CN";
}

TI18nManager::TI18nManager() : TI18nManager(TAppPaths::ConfigDir() / "settings.json") {}

TI18nManager::TI18nManager(fs::path settingsFile) : FSettingsFile(std::move(settingsFile))
{
    FLanguage = ReadLanguageFile(FSettingsFile);
}

TLanguage TI18nManager::ReadLanguageFile(const fs::path &file)
{
    try {
        std::string text;
        std::vector<ConfigFile::TRawMember> members;
        if (ConfigFile::Read(file, text) != ConfigFile::TReadResult::rrOk || !ConfigFile::SplitObject(text, members))
            return lgChinese;
        std::string code = "zh-CN";
        // The loop does not stop at the first match, so with duplicate entries the last one
        // counts.
        for (const ConfigFile::TRawMember &m : members) {
            if (!ConfigFile::KeyIs(m.Key, "language"))
                continue;
            // With exceptions turned off, bad JSON gives a discarded value, which is not a string.
            // The code then becomes empty and the result is Chinese.
            const json v = json::parse(m.Value, nullptr, false);
            code = v.is_string() ? v.get<std::string>() : std::string();
        }
        std::string_view t = TrimBlanks(code);
        if (EqualsNoCase(t, "en-US") || EqualsNoCase(t, "en_US"))
            return lgEnglish;
    } catch (...) {
        // Whatever went wrong, the interface starts in Chinese.
    }
    return lgChinese;
}

bool TI18nManager::WriteLanguageFile(const fs::path &file, TLanguage lang)
{
    // A settings file that cannot be read is kept aside, not replaced; the
    // other members of one that can are kept as they stand.
    return ConfigFile::SaveMembers(file, {{"language", std::string("\"") + LanguageCode(lang) + "\""}},
                                   ConfigFile::TUnusableFile::ufSetAside);
}

void TI18nManager::SetLanguage(TLanguage lang, bool save)
{
    if (lang != lgChinese && lang != lgEnglish)
        return;
    // Choosing the current language again neither saves nor calls the listeners.
    if (lang == FLanguage.load())
        return;
    // Set before the listeners run, so that a Translate call inside them already gives the new
    // language.
    FLanguage = lang;
    if (save)
        WriteLanguageFile(FSettingsFile, lang); // a failed save keeps the switch for this run

    // Walk a copy so that listeners may add or remove listeners; an entry
    // removed meanwhile is skipped, its object may already be gone.
    const std::vector<TListener> snapshot = FListeners;
    for (const TListener &l : snapshot) {
        // The serial is checked rather than the object, because a new object may sit at the old
        // address. Registering again gives a new serial, so the old entry in the copy is still
        // skipped.
        if (!l.Call || !IsRegistered(l.Serial))
            continue;
        l.Call();
    }
}

void TI18nManager::EnsureIndex() const
{
    std::call_once(FIndexOnce, [this] {
        FIndex.reserve(std::size(TranslationsMain) + std::size(TranslationsCurve) +
                       std::size(TranslationsExtra) + std::size(TranslationsModbus) +
                       std::size(TranslationsScript) + std::size(TranslationsResponses) +
                       std::size(TranslationsViews) + std::size(TranslationsFraming) +
                       std::size(TranslationsBinary) + std::size(TranslationsMonitor) +
                       std::size(TranslationsTabs));
        for (const TTranslationItem &row : TranslationsMain) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsCurve) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsExtra) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsModbus) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsScript) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsResponses) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsBinary) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsViews) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsFraming) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsMonitor) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
        for (const TTranslationItem &row : TranslationsTabs) {
            FIndex.emplace(IndexKey(row.Key), &row);
            FExact.emplace(row.Key, &row);
        }
    });
}

std::string TI18nManager::Lookup(std::string_view key, TLanguage lang) const
{
    EnsureIndex();
    // Keys as the table spells them, without a folded copy: decoded frames
    // look up several texts each.
    if (auto exact = FExact.find(key); exact != FExact.end())
        return lang == lgEnglish ? exact->second->En : exact->second->Zh;
    auto it = FIndex.find(IndexKey(key));
    if (it == FIndex.end())
        return {};
    return lang == lgEnglish ? it->second->En : it->second->Zh;
}

// Falls back in steps: the current language, then Chinese, then the key itself, so a missing
// translation shows up as its key and not as a blank.
std::string TI18nManager::Translate(std::string_view key) const
{
    std::string s = Lookup(key, Language());
    if (s.empty())
        s = Lookup(key, lgChinese);
    if (s.empty())
        s = std::string(key);
    return s;
}

std::string TI18nManager::TranslateFmtArgs(std::string_view key, const std::vector<TFmtArg> &args) const
{
    return FormatText(Translate(key), args);
}

// Arguments are used in order, and %s and %d both insert the argument's text. "%s: %d%%" with "a"
// and 5 gives "a: 5%". Inserted text is not scanned again, so a percent sign inside an argument
// stays as it is.
std::string TI18nManager::FormatText(std::string_view fmt, const std::vector<TFmtArg> &args)
{
    std::string out;
    out.reserve(fmt.size() + 16);
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A percent sign at the very end has no letter after it and is copied like plain text.
        if (c != '%' || i + 1 >= fmt.size()) {
            out += c;
            continue;
        }
        char conv = fmt[i + 1];
        if (conv == '%') {
            out += '%';
            ++i;
        } else if ((conv == 's' || conv == 'd') && next < args.size()) {
            out += args[next++].Text();
            ++i;
        } else {
            // Only the percent sign is copied here; the next round copies the character after it.
            out += c; // unknown sequence or no argument left: keep it visible
        }
    }
    return out;
}

void TI18nManager::AddListenerImpl(const void *object, std::string method, std::function<void()> call)
{
    // Object and method together identify a listener. Adding the same pair again keeps the first
    // callback and its place in the order.
    for (const TListener &l : FListeners)
        if (l.Object == object && l.Method == method)
            return;
    FListeners.push_back({object, std::move(method), std::move(call), FNextSerial++});
}

void TI18nManager::RemoveListenerImpl(const void *object, const std::string &method)
{
    FListeners.erase(std::remove_if(FListeners.begin(), FListeners.end(),
                                    [&](const TListener &l) { return l.Object == object && l.Method == method; }),
                     FListeners.end());
}

void TI18nManager::AddListener(const void *owner, int tag, std::function<void()> callback)
{
    // Tag 3 becomes the method name "tag:3". RemoveListener must build the same text, or the entry
    // would not be found.
    AddListenerImpl(owner, "tag:" + std::to_string(tag), std::move(callback));
}

void TI18nManager::RemoveListener(const void *owner, int tag)
{
    RemoveListenerImpl(owner, "tag:" + std::to_string(tag));
}

bool TI18nManager::IsRegistered(std::uint64_t serial) const
{
    for (const TListener &l : FListeners)
        if (l.Serial == serial)
            return true;
    return false;
}

TI18nManager &I18n()
{
    // Built on the first call, which is when the settings file is read; the language guarantees
    // that this happens once even with several threads.
    static TI18nManager instance;
    return instance;
}
