#include "uPortAccess.h"

// Windows grants a COM port to whoever opens it first: a refusal means the
// port is in use, which the open's own message already says.
std::string TPortAccess::GroupOf(const std::string &)
{
    return {};
}

bool TPortAccess::Advise(int32_t, const std::string &, TPortAccessAdvice &)
{
    return false;
}
