#pragma once
// The user's library of named commands, kept in memory in list order and
// read from and written to a JSON file (the library file, or an import or
// export file of the same format). Used on the UI thread only.
#include <string>
#include <utility>
#include <vector>

struct TSerialCommand {
    std::string name;
    std::string content;
    std::string remark;
    bool isHex = false;
    bool sendNewLine = false;
    bool batchEnabled = false;

    bool operator==(const TSerialCommand &) const = default;
};

using TCommandList = std::vector<TSerialCommand>;

class TCommandManager {
public:
    // Remembers the library path; reads nothing yet.
    explicit TCommandManager(const std::string &fileName);

    bool Load() { return LoadFromFile(FFileName); }
    // The library file no longer holds what this instance last read or
    // wrote: another instance (or the user) saved it since.
    bool ChangedOnDisk() const;
    // Reads the library again when it changed on disk; true when it did
    // (the list is then the file's).
    bool ReloadIfChanged();
    // Writes the library; a library file that exists but cannot be read or
    // parsed is first set aside (see ConfigFile::KeepUnusable), never lost.
    bool Save() const;
    // Replaces the whole list from the file; false (list unchanged) when the
    // file is missing, not a regular file, larger than 16 MiB, unreadable,
    // not JSON, nested too deep or not a JSON array. An element that is not
    // an object becomes an empty command at its position.
    bool LoadFromFile(const std::string &path);
    // Writes the whole list; the old file is replaced only once the new
    // content is safely on disk, so a failure (false) leaves it intact.
    bool SaveToFile(const std::string &path) const;
    bool ImportFromFile(const std::string &path) { return LoadFromFile(path); }
    bool ExportToFile(const std::string &path) const { return SaveToFile(path); }

    // The whole list in order.
    const TCommandList &Commands() const { return FCommands; }
    // An imported list either takes the library's place or goes after it.
    void ReplaceAll(TCommandList commands) { FCommands = std::move(commands); }
    void AppendAll(const TCommandList &commands);
    // Keeps the library file as it is on disk under BackupFileName(), so a
    // replaced library can be had back. True when kept or when there is no
    // file yet; false (the backup as it was) when it cannot be read or written.
    bool KeepBackup() const;
    std::string BackupFileName() const { return FFileName + ".bak"; }

    void Add(const TSerialCommand &cmd);
    void Update(int index, const TSerialCommand &cmd);
    void Delete(int index);
    int MoveUp(int index);
    int MoveDown(int index);
    int Count() const { return static_cast<int>(FCommands.size()); }
    // A copy of the entry, or an empty command when index is out of range.
    TSerialCommand GetCommand(int index) const;

    const std::string &FileName() const { return FFileName; }

    // The file text for a list: CR LF line breaks, 2/4-blank indents, no
    // line break after the closing bracket.
    static std::string FormatJson(const TCommandList &commands);

private:
    bool LoadFromFileUnguarded(const std::string &path);
    static bool ParseList(const std::string &text, TCommandList &out);
    bool InRange(int index) const { return index >= 0 && index < Count(); }

    TCommandList FCommands;
    std::string FFileName;
    // The library file's text as last read or written here.
    mutable std::string FSynced;
};
