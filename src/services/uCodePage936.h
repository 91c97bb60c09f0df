#pragma once
// The platform's code page 936 converter, kept to two functions so that each
// platform binds it its own way (iconv on POSIX, the code page API on
// Windows). User-defined areas are handled by the toolkit itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CodePage936 {

// UTF-8 form of the character the two-byte unit lead,trail stands for
// (lead 0x81-0xFE); empty when the code page does not map the unit.
std::string DecodeUnit(uint8_t lead, uint8_t trail);

// Appends the code page 936 bytes of the UTF-8 text to out. A character the
// code page cannot represent, and every byte that is not valid UTF-8,
// becomes one question mark. The toolkit encodes by inverting DecodeUnit
// (so what it writes always reads back) and asks this only which of two
// units that read as the same character the platform would write.
void Encode(const char *utf8, size_t len, std::vector<uint8_t> &out);

} // namespace CodePage936
