#include "uFileChunker.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

bool TFileChunker::Open(const fs::path &path, int32_t chunkBytes, std::string &error)
{
    Close();
    FChunkBytes = std::max<int32_t>(1, chunkBytes);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        error = std::make_error_code(std::errc::is_a_directory).message();
        return false;
    }
    // A FIFO or a device would hold the opening thread until a writer comes
    // (or for ever), and has no size to tell progress by.
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
        error = "not a regular file";
        return false;
    }
    errno = 0;
    // Unbuffered: each chunk is one read of the file as it is now, and no
    // second copy is kept.
    FIn.rdbuf()->pubsetbuf(nullptr, 0);
    FIn.open(path, std::ios::binary);
    if (!FIn.is_open()) {
        error = errno ? std::strerror(errno) : std::make_error_code(std::errc::no_such_file_or_directory).message();
        return false;
    }
    const auto size = fs::file_size(path, ec);
    if (ec) {
        error = ec.message();
        Close();
        return false;
    }
    FSize = static_cast<int64_t>(size);
    return true;
}

bool TFileChunker::Next(std::vector<uint8_t> &chunk, std::string &error)
{
    chunk.clear();
    if (!FIn.is_open() || AtEnd())
        return true;
    const int64_t want = std::min<int64_t>(FChunkBytes, FSize - FPosition);
    chunk.resize(static_cast<size_t>(want));
    FIn.read(reinterpret_cast<char *>(chunk.data()), want);
    if (FIn.gcount() < want) {
        // The file shrank or the disk failed under us: the send stops
        // rather than end short as if it were complete.
        chunk.clear();
        error = std::make_error_code(std::errc::io_error).message();
        return false;
    }
    FPosition += want;
    return true;
}

void TFileChunker::Close()
{
    if (FIn.is_open())
        FIn.close();
    FIn.clear();
    FSize = 0;
    FPosition = 0;
}
