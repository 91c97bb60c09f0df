#pragma once
// Platform side of the demo device: a pseudo-terminal pair. The simulator
// drives the far end; programs open the near end like any serial port.
#include <cstddef>
#include <cstdint>
#include <string>

namespace DemoPty {

struct TPair {
    int Far = -1;        // the simulator's end
    int NearKeep = -1;   // held open so the far end never sees a hang-up
    std::string NearPath; // device path of the near end
    std::string LinkPath; // stable link to NearPath in the temp folder, if made
};

// Opens a raw, non-blocking pair and makes the link; false with error text.
bool Open(TPair &pair, const std::string &linkDir, std::string &error);
// Removes the link (if it still points at this pair) and closes both ends.
void Close(TPair &pair);
// Waits up to timeoutMs for input (and for room to write when wantWrite).
// Returns false when the wait itself failed.
bool Wait(const TPair &pair, int timeoutMs, bool wantWrite, bool &readable, bool &writable);
// Reads what is waiting, without blocking: bytes read, 0 when nothing.
size_t Read(const TPair &pair, uint8_t *buf, size_t len);
// Writes without blocking: bytes taken (0 when the pair is full).
size_t Write(const TPair &pair, const uint8_t *data, size_t len);

} // namespace DemoPty
