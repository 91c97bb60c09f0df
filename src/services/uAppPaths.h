#pragma once
// The one place that says where the program keeps its files. The program
// folder holds config/ and logs/; when it cannot be written (an installed
// copy under /usr, say) the user's XDG folders take their place. Tests point
// both folders elsewhere with SetProgramDir / SetTempDir, or with the
// environment variables TARVI_HOME and TARVI_TEMP (the documents folder
// with SetDocumentsDir or TARVI_DOCUMENTS).
#include <filesystem>
#include <vector>

class TAppPaths {
public:
    // Folder of the executable, or TARVI_HOME, or what SetProgramDir gave.
    static std::filesystem::path ProgramDir();
    // <program>/config, or $XDG_CONFIG_HOME/tarvi when the program folder is read-only.
    static std::filesystem::path ConfigDir();
    // <program>/logs, or $XDG_DATA_HOME/tarvi/logs when the program folder is read-only.
    static std::filesystem::path LogsDir();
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
