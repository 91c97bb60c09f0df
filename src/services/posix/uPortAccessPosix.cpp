/*
 * Collects the device, its owning group and the current user as advice when access to a port was
 * refused with EACCES; any other code yields no advice.
 */
#include "uPortAccess.h"

#include <cerrno>
#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string TPortAccess::GroupOf(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    std::vector<char> buf(16384);
    struct group g {};
    struct group *found = nullptr;
    // A group without a readable entry is given by number, such as "20", so an empty result means
    // only that stat failed.
    if (::getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) != 0 || !found || !found->gr_name)
        return std::to_string(st.st_gid);
    return found->gr_name;
}

bool TPortAccess::Advise(int32_t code, const std::string &device, TPortAccessAdvice &advice)
{
    if (code != EACCES || device.empty())
        return false;
    std::error_code ec;
    // Resolves links so that the advice names the real device; on failure the given name stands.
    const std::filesystem::path real = std::filesystem::canonical(device, ec);
    advice.Device = ec ? device : real.string();
    advice.Group = GroupOf(advice.Device);
    if (advice.Group.empty())
        return false;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd *me = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &me) == 0 && me && me->pw_name)
        advice.User = me->pw_name;
    else
        advice.User = "$USER";
    return true;
}
