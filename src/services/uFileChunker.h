#pragma once
// Reads a file front to back in chunks of a fixed size, keeping only one
// chunk in memory (a file of any size can be sent), and tells how far it
// got. A chunk's bytes are exactly the file's.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TFileChunker {
public:
    // Opens path for reading; false with the system's reason. Closes a file
    // opened before.
    bool Open(const std::filesystem::path &path, int32_t chunkBytes, std::string &error);
    // The next chunk (at most ChunkBytes bytes) into chunk; an empty chunk
    // at the end. False with a reason (and no chunk) when the file cannot
    // be read on, e.g. it became shorter than it was at Open.
    bool Next(std::vector<uint8_t> &chunk, std::string &error);
    void Close();

    bool IsOpen() const { return FIn.is_open(); }
    bool AtEnd() const { return FPosition >= FSize; }
    int64_t Size() const { return FSize; }
    // Bytes handed out so far.
    int64_t Position() const { return FPosition; }
    int32_t ChunkBytes() const { return FChunkBytes; }

private:
    std::ifstream FIn;
    int64_t FSize = 0;
    int64_t FPosition = 0;
    int32_t FChunkBytes = 1024;
};
