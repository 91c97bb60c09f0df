#pragma once
// The one place that says where the program keeps its files. A copy that
// can write its own folder keeps config/ and logs/ there (a portable copy,
// unpacked anywhere); an installed copy (the installer's mark on Windows,
// anything under /usr or in an installed tree elsewhere), or one whose
// folder cannot be written, keeps them in the user's folders:
// %APPDATA%\Tarvi on Windows, the XDG folders elsewhere. Tests point both
// folders elsewhere with SetProgramDir / SetTempDir, or with the
// environment variables TARVI_HOME and TARVI_TEMP (the documents folder
// with SetDocumentsDir or TARVI_DOCUMENTS), and check the rule itself
// through Folders().
#include <filesystem>
#include <functional>
#include <vector>

class TAppPaths {
public:
    // Folder of the executable, or TARVI_HOME, or what SetProgramDir gave.
    static std::filesystem::path ProgramDir();
    // <program>/config, or the user's folder (%APPDATA%\Tarvi\config,
    // $XDG_CONFIG_HOME/tarvi) for an installed or read-only copy.
    static std::filesystem::path ConfigDir();
    // <program>/logs, or the user's folder (%APPDATA%\Tarvi\logs,
    // $XDG_DATA_HOME/tarvi/logs) for an installed or read-only copy.
    static std::filesystem::path LogsDir();

    // The file the Windows installer puts beside the executable: that copy
    // keeps its files in the user's folder even though a per-user install
    // could write its own, so that an uninstall or an update never touches
    // them.
    static constexpr const char *InstalledMark = "tarvi.installed";
    // What an install elsewhere puts in <prefix>/share/metainfo beside
    // <prefix>/bin: a program folder with it is an installed one too.
    static constexpr const char *MetainfoName = "org.tarvi.Tarvi.metainfo.xml";

    // What the config and logs folders are decided from. SystemInputs()
    // reads them from this system; a test gives its own, for either rule.
    struct TFolderInputs {
        bool WindowsRule = false;
        std::filesystem::path ProgramDir;
        bool Installed = false; // InstalledMark beside the executable
        // Whether a folder (or, when it does not exist yet, its nearest
        // existing parent) can take new files.
        std::function<bool(const std::filesystem::path &)> Writable;
        std::filesystem::path AppData; // %APPDATA%
        std::filesystem::path XdgConfigHome, XdgDataHome, Home;
    };
    struct TFolders {
        std::filesystem::path Config, Logs;
    };
    static TFolders Folders(const TFolderInputs &in);
    static TFolderInputs SystemInputs();
    // TARVI_TEMP, TEMP, TMP, then the platform's temporary folder (TMPDIR, /tmp).
    static std::filesystem::path TempDir();

    // The user's own runtime folder ($XDG_RUNTIME_DIR; none on Windows), or
    // what SetRuntimeDir gave. Empty when there is none. A temp folder set
    // with SetTempDir comes without one unless it is set too, so a test
    // never reaches the real user's folders.
    static std::filesystem::path RuntimeDir();
    // Where the session record store may go, in order of preference: the
    // temp folder, the runtime folder, the config folder. Also where the
    // stores of sessions that died are looked for.
    static std::vector<std::filesystem::path> StoreDirs();
    // The user's documents folder, where file dialogs start: TARVI_DOCUMENTS,
    // or what SetDocumentsDir gave, else the system's (Windows: the shell's
    // Documents folder; elsewhere XDG_DOCUMENTS_DIR of user-dirs.dirs, else
    // ~/Documents when it exists, else the home folder). Empty when there
    // is none of them.
    static std::filesystem::path DocumentsDir();

    static void SetProgramDir(const std::filesystem::path &dir);
    static void SetTempDir(const std::filesystem::path &dir);
    static void SetRuntimeDir(const std::filesystem::path &dir);
    static void SetDocumentsDir(const std::filesystem::path &dir);
    // Back to the defaults (used by tests).
    static void Reset();
};
