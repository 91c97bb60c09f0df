#pragma once
// Binary frames of numbers: an optional sync word (0-4 bytes), the channel
// fields in order (u8 ... f64, all in one byte order) and an optional
// checksum over the fields' bytes. Devices that stream ADC samples or sensor
// output as raw numbers use this instead of text.
//
// After garbage, a bad checksum or a lost byte the parser searches for the
// next sync word from the byte after the failed one, so a sync word that
// happens to occur inside a payload costs at most that one frame.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class TBinaryField : uint8_t { bfU8, bfI8, bfU16, bfI16, bfU32, bfI32, bfF32, bfF64 };
enum class TByteOrder : uint8_t { boLittle, boBig };
enum class TChecksumKind : uint8_t { ckNone, ckSum8, ckXor8, ckCrc16Modbus, ckCrc16CcittFalse, ckCrc32 };

struct TBinaryFormat {
    static constexpr int MaxSync = 4;
    static constexpr int MaxFields = 256;

    std::vector<uint8_t> Sync;        // 0 to 4 bytes
    std::vector<TBinaryField> Fields; // 1 to 256 fields
    TByteOrder ByteOrder = TByteOrder::boLittle;
    TChecksumKind Checksum = TChecksumKind::ckNone;

    bool operator==(const TBinaryFormat &) const = default;

    int PayloadSize() const;
    int ChecksumSize() const { return ChecksumSize(Checksum); }
    int FrameSize() const { return static_cast<int>(Sync.size()) + PayloadSize() + ChecksumSize(); }
    // Sync of at most 4 bytes and 1 to 256 fields.
    bool Valid() const;

    static int FieldSize(TBinaryField f);
    static int ChecksumSize(TChecksumKind k);

    // The names used in the settings file and the window: "u8" ... "f64",
    // "little"/"big", "none", "sum8", "xor8", "crc16-modbus",
    // "crc16-ccitt-false", "crc32". Reading ignores letter case.
    static const char *FieldName(TBinaryField f);
    static std::optional<TBinaryField> FieldFromName(std::string_view name);
    static const char *ByteOrderName(TByteOrder o);
    static std::optional<TByteOrder> ByteOrderFromName(std::string_view name);
    static const char *ChecksumName(TChecksumKind k);
    static std::optional<TChecksumKind> ChecksumFromName(std::string_view name);

    // "AA 55", "aa55", "0xAA 0x55": hexadecimal bytes, blanks, commas and
    // 0x prefixes between them. False for any other character, an odd digit
    // count or more than 4 bytes.
    static bool ParseSync(std::string_view text, std::vector<uint8_t> &sync);
    // "AA 55" (empty for no sync).
    static std::string SyncText(const std::vector<uint8_t> &sync);
    // "f32, f32, i16": names separated by commas and/or blanks; false for an
    // unknown name, no field or more than MaxFields.
    static bool ParseFields(std::string_view text, std::vector<TBinaryField> &fields);
    // "f32, f32, i16".
    static std::string FieldsText(const std::vector<TBinaryField> &fields);
};

// The checksums over a run of bytes. Check values of "123456789": sum-8
// 0xDD, xor-8 0x31, CRC-16/MODBUS 0x4B37, CRC-16/CCITT-FALSE 0x29B1,
// CRC-32 0xCBF43926.
namespace BinaryChecksum {
uint8_t Sum8(const uint8_t *data, size_t n);
uint8_t Xor8(const uint8_t *data, size_t n);
uint16_t Crc16Modbus(const uint8_t *data, size_t n);
uint16_t Crc16CcittFalse(const uint8_t *data, size_t n);
uint32_t Crc32(const uint8_t *data, size_t n);
uint32_t Compute(TChecksumKind kind, const uint8_t *data, size_t n);
// The checksum's bytes as they follow the payload: in the fields' byte
// order, except CRC-16/MODBUS, which is always low byte first.
void Store(TChecksumKind kind, TByteOrder order, uint32_t value, uint8_t *out);
} // namespace BinaryChecksum

class TBinaryFrameParser {
public:
    TBinaryFrameParser() = default;
    explicit TBinaryFrameParser(const TBinaryFormat &format) { SetFormat(format); }

    // A new layout: the bytes pending are dropped, counters stay. An invalid
    // format takes no frames (all input is dropped).
    void SetFormat(const TBinaryFormat &format);
    const TBinaryFormat &Format() const { return FFormat; }
    // Pending bytes dropped and counters to 0.
    void Reset();
    // Pending bytes dropped; counters stay.
    void ClearPending();

    // Parses n bytes; sink(const double *values, int count) is called for
    // every valid frame, in order. Frames may be split across calls anywhere.
    template <class TSink>
    void Feed(const uint8_t *data, size_t n, TSink &&sink);

    int64_t ValidFrames() const { return FValid; }
    int64_t BadChecksums() const { return FBadChecksums; }
    // Times the parser lost step and searched for the next frame: garbage
    // before a sync word, a bad checksum, a sync word that was not there.
    int64_t Resyncs() const { return FResyncs; }
    // Bytes held for a frame that has not arrived in full.
    size_t PendingLength() const { return FBuf.size() - FPos; }

    // Decodes one payload (no sync, no checksum) into values (FieldCount of them).
    void DecodePayload(const uint8_t *payload, double *values) const;

private:
    // Tries the frame at FPos (FrameSize bytes available). True when valid.
    bool CheckAt(const uint8_t *frame) const;
    // Bytes dropped at FPos while out of step; the first drop after a valid
    // frame counts as a resync.
    void Skip(size_t bytes);

    TBinaryFormat FFormat;
    bool FValidFormat = false;
    size_t FFrameSize = 0;
    size_t FSyncSize = 0;
    size_t FPayloadSize = 0;
    std::array<uint8_t, TBinaryFormat::MaxSync> FSync{};
    std::vector<uint16_t> FOffsets; // of each field in the payload

    std::vector<uint8_t> FBuf; // pending bytes from FPos on
    size_t FPos = 0;
    bool FSearching = false; // out of step since the last valid frame
    std::vector<double> FValues;

    int64_t FValid = 0;
    int64_t FBadChecksums = 0;
    int64_t FResyncs = 0;
};

template <class TSink>
void TBinaryFrameParser::Feed(const uint8_t *data, size_t n, TSink &&sink)
{
    if (!FValidFormat || !data || n == 0)
        return;
    FBuf.insert(FBuf.end(), data, data + n);
    const uint8_t *buf = FBuf.data();
    const size_t size = FBuf.size();
    while (size - FPos >= FFrameSize) {
        const uint8_t *at = buf + FPos;
        if (FSyncSize > 0 && std::memcmp(at, FSync.data(), FSyncSize) != 0) {
            // Out of step: on to the next byte that could begin the sync word.
            const void *next = std::memchr(at + 1, FSync[0], size - FPos - 1);
            Skip(next ? static_cast<size_t>(static_cast<const uint8_t *>(next) - at) : size - FPos);
            continue;
        }
        if (!CheckAt(at)) {
            // Not counted again while already hunting without a sync word:
            // every byte tried there would fail.
            if (FSyncSize > 0 || !FSearching)
                ++FBadChecksums;
            Skip(1);
            continue;
        }
        DecodePayload(at + FSyncSize, FValues.data());
        FSearching = false;
        ++FValid;
        FPos += FFrameSize;
        sink(static_cast<const double *>(FValues.data()), static_cast<int>(FValues.size()));
    }
    // What is left (less than a frame) waits for the next bytes.
    if (FPos == size) {
        FBuf.clear();
        FPos = 0;
    } else if (FPos > 0) {
        FBuf.erase(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(FPos));
        FPos = 0;
    }
}
