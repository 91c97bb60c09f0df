#include "uStoreGuard.h"

void TStoreGuard::Stop(const char *what)
{
    FStopped = true;
    FToTell = true;
    FError = what && *what ? what : "unknown error";
}

bool TStoreGuard::TakeFailureToTell(std::string &error)
{
    if (!FToTell)
        return false;
    FToTell = false;
    error = FError;
    return true;
}

bool TStoreGuard::Rearm()
{
    const bool was = FStopped;
    FStopped = false;
    FToTell = false;
    FError.clear();
    return was;
}
