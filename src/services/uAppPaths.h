#pragma once
// The one place that says where the program keeps its files. The program
// folder holds config/ and logs/; when it cannot be written (an installed
// copy under /usr, say) the user's XDG folders take their place. Tests point
// both folders elsewhere with SetProgramDir / SetTempDir, or with the
// environment variables TARVI_HOME and TARVI_TEMP.
#include <filesystem>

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

    static void SetProgramDir(const std::filesystem::path &dir);
    static void SetTempDir(const std::filesystem::path &dir);
    // Back to the defaults (used by tests).
    static void Reset();
};
