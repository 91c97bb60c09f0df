#pragma once
// A Modbus RTU frame from its hex body, with its CRC appended (low byte first).
#include <cstdint>
#include <string>
#include <vector>

#include "uToolkit.h"

inline std::vector<uint8_t> WithCrc(const std::string &hex)
{
    std::vector<uint8_t> b = TToolkit::HexToBytes(hex);
    const uint16_t crc = TToolkit::ModbusCRC16(b);
    b.push_back(uint8_t(crc & 0xFF));
    b.push_back(uint8_t(crc >> 8));
    return b;
}
