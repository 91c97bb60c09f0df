#pragma once
// The folder each kind of file dialog starts in ("commands", "export",
// "curveCsv", ...): the one a file of that kind was last picked in while it
// is still a folder, else the kind's own default when it has one, else the
// user's documents folder. Kept in the settings file as the member
// "dialogFolders" (an object of kind to UTF-8 folder); files without it load
// with nothing remembered, and the file's other members are kept on rewrite.
#include <filesystem>
#include <map>
#include <string>

class TDialogFolders {
public:
    static constexpr const char *Member = "dialogFolders";

    // Where a dialog of kind starts; fallback is the kind's own default.
    std::filesystem::path StartFolder(const std::string &kind, const std::filesystem::path &fallback = {}) const;
    // The folder of chosenFile becomes kind's, written to the settings file
    // when one is set. False when that write failed (the folder is still
    // remembered for this run).
    bool Remember(const std::string &kind, const std::filesystem::path &chosenFile);

    // Loads what the file remembers, and keeps what is remembered from now
    // on there. An empty path: nothing is kept beyond the run.
    void SetSettingsFile(const std::filesystem::path &settingsFile);
    const std::map<std::string, std::filesystem::path> &Folders() const { return FFolders; }

    // The member as the file holds it; empty on any error. Entries that are
    // not strings, or not absolute paths, are left out.
    static std::map<std::string, std::filesystem::path> Read(const std::filesystem::path &settingsFile);

private:
    std::filesystem::path FSettingsFile;
    std::map<std::string, std::filesystem::path> FFolders;
};
