// LoadFromFile on arbitrary file content: never crashes; a file that loads
// saves and loads back to the same list, and a failed load changes nothing.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "uCommandManager.h"

namespace {

std::string TempPath(const char *tag)
{
    return (std::filesystem::temp_directory_path() /
            ("tarvi_fuzz_commands_" + std::to_string(::getpid()) + "_" + tag + ".json"))
        .string();
}

bool SameList(const TCommandManager &a, const TCommandManager &b)
{
    if (a.Count() != b.Count())
        return false;
    for (int i = 0; i < a.Count(); ++i)
        if (!(a.GetCommand(i) == b.GetCommand(i)))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string in = TempPath("in");
    static const std::string out = TempPath("out");
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    TCommandManager m(in);
    TSerialCommand sentinel;
    sentinel.name = "sentinel";
    m.Add(sentinel);
    if (!m.LoadFromFile(in)) {
        if (m.Count() != 1 || !(m.GetCommand(0) == sentinel))
            std::abort();
        return 0;
    }
    // Written without the flush to disk of SaveToFile, which would make
    // each run a thousand times slower; the text is the same.
    TCommandList list;
    for (int i = 0; i < m.Count(); ++i)
        list.push_back(m.GetCommand(i));
    {
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        f << TCommandManager::FormatJson(list);
    }
    TCommandManager again(out);
    if (!again.Load() || !SameList(m, again))
        std::abort();
    return 0;
}
