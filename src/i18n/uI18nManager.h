#pragma once
// Language manager: owns the current language, looks texts up in the built-in
// string table, switches language at run time and tells registered listeners
// to re-apply their texts. The language is remembered in settings.json in
// TAppPaths::ConfigDir(); other members of that file are kept on rewrite.
//
// Usage:
//   I18n().Translate("MSG_PORT_NOT_OPEN")            -> text, current language
//   I18n().TranslateFmt("MSG_OPEN_FAIL", port, why)  -> "%s"/"%d" filled in
//   Translate(...) / TranslateFmt(...)               -> shorthands for the above
//   I18n().SetLanguage(lgEnglish)                    -> switch, save, notify
//   I18n().SetLanguage(lgEnglish, false)             -> switch and notify for
//        this run only (a command-line override); settings.json is untouched
//   I18n().AddListener(this, &TMainForm::ApplyLanguage) / RemoveListener(...)
//
// Strings are UTF-8. Used on the UI thread; lookups are also safe from other
// threads (the index is built once and never changes).
#include "uI18nStrings.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

enum TLanguage : std::int32_t { lgChinese = 0, lgEnglish = 1 };

// "zh-CN" / "en-US".
const char *LanguageCode(TLanguage lang);

// One argument of TranslateFmt: either text or an integer. Built implicitly
// from strings and integral values, so a call site cannot hand over anything
// the formatter does not understand.
class TFmtArg {
public:
    TFmtArg(const char *s) : FIsText(true), FText(s ? s : "") {}
    TFmtArg(std::string s) : FIsText(true), FText(std::move(s)) {}
    TFmtArg(std::string_view s) : FIsText(true), FText(s) {}
    template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
    TFmtArg(T v) : FIsText(false)
    {
        if constexpr (std::is_signed_v<T>)
            FText = std::to_string(static_cast<long long>(v));
        else
            FText = std::to_string(static_cast<unsigned long long>(v));
    }

    bool IsText() const { return FIsText; }
    // Text as given, or the decimal digits of the integer.
    const std::string &Text() const { return FText; }

private:
    bool FIsText;
    std::string FText;
};

class TI18nManager {
public:
    // Reads the language from TAppPaths::ConfigDir()/settings.json.
    TI18nManager();
    // Reads (and later writes) the given settings file instead.
    explicit TI18nManager(std::filesystem::path settingsFile);
    TI18nManager(const TI18nManager &) = delete;
    TI18nManager &operator=(const TI18nManager &) = delete;

    TLanguage Language() const { return FLanguage.load(); }
    const std::filesystem::path &SettingsFile() const { return FSettingsFile; }

    // Switches to lang and notifies the listeners; with save (the default)
    // the choice is also written to the settings file. Nothing happens when
    // lang is already the current language.
    void SetLanguage(TLanguage lang, bool save = true);

    // Text of key in the current language; empty text falls back to
    // Chinese, an unknown key to the key itself. Keys ignore letter case.
    std::string Translate(std::string_view key) const;
    // Text of key in the given language, or empty when the key is unknown.
    std::string Lookup(std::string_view key, TLanguage lang) const;

    // Translate(key) with its "%s" and "%d" placeholders filled in order.
    // Surplus arguments are ignored; see FormatText for the rest.
    template <class... A>
    std::string TranslateFmt(std::string_view key, A &&...args) const
    {
        return TranslateFmtArgs(key, std::vector<TFmtArg>{TFmtArg(std::forward<A>(args))...});
    }
    std::string TranslateFmtArgs(std::string_view key, const std::vector<TFmtArg> &args) const;

    // Fills placeholders without ever reading past the arguments given:
    // "%s" takes the next argument as text (an integer as its digits), "%d"
    // takes the next argument when it is an integer (a text argument is
    // inserted as it is), "%%" is a percent sign. A placeholder without an
    // argument left, and any other "%" sequence, stays in the result as written.
    static std::string FormatText(std::string_view fmt, const std::vector<TFmtArg> &args);

    // Listeners are parameterless methods of objects, called in registration
    // order after each switch. The same object and method are registered at
    // most once. A listener removed while a notification runs (by itself or
    // by another listener) is not called afterwards; one added during a
    // notification is first called at the next switch.
    template <class T>
    void AddListener(T *object, void (T::*method)())
    {
        AddListenerImpl(object, MethodKey(method), [object, method] { (object->*method)(); });
    }
    template <class T>
    void RemoveListener(T *object, void (T::*method)())
    {
        RemoveListenerImpl(object, MethodKey(method));
    }
    // Plain callbacks, identified by (owner, tag).
    void AddListener(const void *owner, int tag, std::function<void()> callback);
    void RemoveListener(const void *owner, int tag);
    std::size_t ListenerCount() const { return FListeners.size(); }

    // Reads the language from a settings file: English when its "language"
    // member is the string "en-US" or "en_US" (letter case and surrounding
    // blanks ignored); Chinese in every other case, including any error.
    static TLanguage ReadLanguageFile(const std::filesystem::path &file);
    // Rewrites the settings file with "language" set to lang, keeping the
    // other members of a valid object; false when it could not be written
    // (the old file then stays as it was).
    static bool WriteLanguageFile(const std::filesystem::path &file, TLanguage lang);

private:
    struct TListener {
        const void *Object;
        std::string Method;
        std::function<void()> Call;
        std::uint64_t Serial;
    };

    template <class M>
    static std::string MethodKey(M method)
    {
        std::string key(sizeof(M), '\0');
        std::memcpy(key.data(), &method, sizeof(M));
        return key + typeid(M).name();
    }
    void AddListenerImpl(const void *object, std::string method, std::function<void()> call);
    void RemoveListenerImpl(const void *object, const std::string &method);
    bool IsRegistered(std::uint64_t serial) const;
    void EnsureIndex() const;

    std::atomic<TLanguage> FLanguage{lgChinese};
    std::filesystem::path FSettingsFile;
    std::vector<TListener> FListeners;
    std::uint64_t FNextSerial = 1;
    // Lower-cased key -> row. One index serves both languages.
    mutable std::unordered_map<std::string, const TTranslationItem *> FIndex;
    // The same by the key exactly as written in the table.
    mutable std::unordered_map<std::string_view, const TTranslationItem *> FExact;
    mutable std::once_flag FIndexOnce;
};

// The program's one language manager, created (and its settings read) on the
// first call, destroyed at program end.
TI18nManager &I18n();

inline std::string Translate(std::string_view key) { return I18n().Translate(key); }
template <class... A>
std::string TranslateFmt(std::string_view key, A &&...args)
{
    return I18n().TranslateFmt(key, std::forward<A>(args)...);
}
