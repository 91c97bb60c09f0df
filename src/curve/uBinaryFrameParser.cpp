#include "uBinaryFrameParser.h"

#include <algorithm>
#include <bit>

namespace {

struct TName {
    const char *Name;
    uint8_t Value;
};

constexpr TName kFieldNames[] = {{"u8", 0}, {"i8", 1}, {"u16", 2}, {"i16", 3},
                                 {"u32", 4}, {"i32", 5}, {"f32", 6}, {"f64", 7}};
constexpr TName kChecksumNames[] = {{"none", 0},         {"sum8", 1},
                                    {"xor8", 2},         {"crc16-modbus", 3},
                                    {"crc16-ccitt-false", 4}, {"crc32", 5}};

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i])
            return false;
    }
    return true;
}

template <size_t N>
std::optional<uint8_t> Lookup(const TName (&names)[N], std::string_view name)
{
    for (const TName &n : names)
        if (SameName(name, n.Name))
            return n.Value;
    return std::nullopt;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == ',' || c == '\t' || c == ';'; }

struct TCrcTables {
    uint16_t Modbus[256];
    uint16_t Ccitt[256];
    uint32_t Crc32[256];
    TCrcTables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t m = i;
            uint32_t c = i;
            uint32_t k = i << 8;
            for (int b = 0; b < 8; ++b) {
                m = (m & 1) ? (m >> 1) ^ 0xA001u : m >> 1;
                c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
                k = (k & 0x8000) ? (k << 1) ^ 0x1021u : k << 1;
            }
            Modbus[i] = static_cast<uint16_t>(m);
            Crc32[i] = c;
            Ccitt[i] = static_cast<uint16_t>(k);
        }
    }
};

const TCrcTables &Tables()
{
    static const TCrcTables t;
    return t;
}

uint64_t ReadUnsigned(const uint8_t *p, int size, TByteOrder order)
{
    uint64_t v = 0;
    if (order == TByteOrder::boLittle) {
        for (int i = size - 1; i >= 0; --i)
            v = (v << 8) | p[i];
    } else {
        for (int i = 0; i < size; ++i)
            v = (v << 8) | p[i];
    }
    return v;
}

} // namespace

// ---------------------------------------------------------------- format

int TBinaryFormat::FieldSize(TBinaryField f)
{
    switch (f) {
    case TBinaryField::bfU8:
    case TBinaryField::bfI8:
        return 1;
    case TBinaryField::bfU16:
    case TBinaryField::bfI16:
        return 2;
    case TBinaryField::bfU32:
    case TBinaryField::bfI32:
    case TBinaryField::bfF32:
        return 4;
    case TBinaryField::bfF64:
        return 8;
    }
    return 0;
}

int TBinaryFormat::ChecksumSize(TChecksumKind k)
{
    switch (k) {
    case TChecksumKind::ckNone:
        return 0;
    case TChecksumKind::ckSum8:
    case TChecksumKind::ckXor8:
        return 1;
    case TChecksumKind::ckCrc16Modbus:
    case TChecksumKind::ckCrc16CcittFalse:
        return 2;
    case TChecksumKind::ckCrc32:
        return 4;
    }
    return 0;
}

int TBinaryFormat::PayloadSize() const
{
    int n = 0;
    for (TBinaryField f : Fields)
        n += FieldSize(f);
    return n;
}

bool TBinaryFormat::Valid() const
{
    return Sync.size() <= static_cast<size_t>(MaxSync) && !Fields.empty() &&
           Fields.size() <= static_cast<size_t>(MaxFields);
}

const char *TBinaryFormat::FieldName(TBinaryField f) { return kFieldNames[static_cast<int>(f)].Name; }

std::optional<TBinaryField> TBinaryFormat::FieldFromName(std::string_view name)
{
    const auto v = Lookup(kFieldNames, name);
    return v ? std::optional<TBinaryField>(static_cast<TBinaryField>(*v)) : std::nullopt;
}

const char *TBinaryFormat::ByteOrderName(TByteOrder o) { return o == TByteOrder::boBig ? "big" : "little"; }

std::optional<TByteOrder> TBinaryFormat::ByteOrderFromName(std::string_view name)
{
    if (SameName(name, "little"))
        return TByteOrder::boLittle;
    if (SameName(name, "big"))
        return TByteOrder::boBig;
    return std::nullopt;
}

const char *TBinaryFormat::ChecksumName(TChecksumKind k) { return kChecksumNames[static_cast<int>(k)].Name; }

std::optional<TChecksumKind> TBinaryFormat::ChecksumFromName(std::string_view name)
{
    const auto v = Lookup(kChecksumNames, name);
    return v ? std::optional<TChecksumKind>(static_cast<TChecksumKind>(*v)) : std::nullopt;
}

bool TBinaryFormat::ParseSync(std::string_view text, std::vector<uint8_t> &sync)
{
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        // One token: an optional 0x, then pairs of digits.
        if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X'))
            i += 2;
        size_t digits = 0;
        int hi = -1;
        while (i < text.size() && !IsSeparator(text[i])) {
            const int d = HexDigit(text[i]);
            if (d < 0)
                return false;
            if (hi < 0) {
                hi = d;
            } else {
                out.push_back(static_cast<uint8_t>(hi << 4 | d));
                hi = -1;
            }
            ++digits;
            ++i;
        }
        if (digits == 0 || hi >= 0 || out.size() > static_cast<size_t>(MaxSync))
            return false;
    }
    sync = std::move(out);
    return true;
}

std::string TBinaryFormat::SyncText(const std::vector<uint8_t> &sync)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : sync) {
        if (!s.empty())
            s += ' ';
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool TBinaryFormat::ParseFields(std::string_view text, std::vector<TBinaryField> &fields)
{
    std::vector<TBinaryField> out;
    size_t i = 0;
    while (i < text.size()) {
        if (IsSeparator(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && !IsSeparator(text[j]))
            ++j;
        const auto f = FieldFromName(text.substr(i, j - i));
        if (!f || out.size() >= static_cast<size_t>(MaxFields))
            return false;
        out.push_back(*f);
        i = j;
    }
    if (out.empty())
        return false;
    fields = std::move(out);
    return true;
}

std::string TBinaryFormat::FieldsText(const std::vector<TBinaryField> &fields)
{
    std::string s;
    for (TBinaryField f : fields) {
        if (!s.empty())
            s += ", ";
        s += FieldName(f);
    }
    return s;
}

// ---------------------------------------------------------------- checksums

namespace BinaryChecksum {

uint8_t Sum8(const uint8_t *data, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += data[i];
    return static_cast<uint8_t>(s);
}

uint8_t Xor8(const uint8_t *data, size_t n)
{
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i)
        x ^= data[i];
    return x;
}

uint16_t Crc16Modbus(const uint8_t *data, size_t n)
{
    const auto &t = Tables().Modbus;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ t[(crc ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t Crc16CcittFalse(const uint8_t *data, size_t n)
{
    const auto &t = Tables().Ccitt;
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ t[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint32_t Crc32(const uint8_t *data, size_t n)
{
    const auto &t = Tables().Crc32;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        crc = (crc >> 8) ^ t[(crc ^ data[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

uint32_t Compute(TChecksumKind kind, const uint8_t *data, size_t n)
{
    switch (kind) {
    case TChecksumKind::ckNone:
        return 0;
    case TChecksumKind::ckSum8:
        return Sum8(data, n);
    case TChecksumKind::ckXor8:
        return Xor8(data, n);
    case TChecksumKind::ckCrc16Modbus:
        return Crc16Modbus(data, n);
    case TChecksumKind::ckCrc16CcittFalse:
        return Crc16CcittFalse(data, n);
    case TChecksumKind::ckCrc32:
        return Crc32(data, n);
    }
    return 0;
}

void Store(TChecksumKind kind, TByteOrder order, uint32_t value, uint8_t *out)
{
    const int size = TBinaryFormat::ChecksumSize(kind);
    const bool little = order == TByteOrder::boLittle || kind == TChecksumKind::ckCrc16Modbus;
    for (int i = 0; i < size; ++i) {
        const int shift = 8 * (little ? i : size - 1 - i);
        out[i] = static_cast<uint8_t>(value >> shift);
    }
}

} // namespace BinaryChecksum

// ---------------------------------------------------------------- parser

void TBinaryFrameParser::SetFormat(const TBinaryFormat &format)
{
    FFormat = format;
    FValidFormat = format.Valid();
    FSyncSize = FValidFormat ? format.Sync.size() : 0;
    FSync.fill(0);
    std::copy(format.Sync.begin(), format.Sync.begin() + static_cast<std::ptrdiff_t>(FSyncSize), FSync.begin());
    FPayloadSize = static_cast<size_t>(format.PayloadSize());
    FFrameSize = static_cast<size_t>(format.FrameSize());
    FOffsets.clear();
    uint16_t off = 0;
    for (TBinaryField f : format.Fields) {
        FOffsets.push_back(off);
        off = static_cast<uint16_t>(off + TBinaryFormat::FieldSize(f));
    }
    FValues.assign(format.Fields.size(), 0.0);
    ClearPending();
}

void TBinaryFrameParser::Reset()
{
    ClearPending();
    FValid = 0;
    FBadChecksums = 0;
    FResyncs = 0;
}

void TBinaryFrameParser::ClearPending()
{
    FBuf.clear();
    FPos = 0;
    FSearching = false;
}

void TBinaryFrameParser::Skip(size_t bytes)
{
    if (!FSearching) {
        ++FResyncs;
        FSearching = true;
    }
    FPos += bytes;
}

bool TBinaryFrameParser::CheckAt(const uint8_t *frame) const
{
    const TChecksumKind kind = FFormat.Checksum;
    if (kind == TChecksumKind::ckNone)
        return true;
    const uint8_t *payload = frame + FSyncSize;
    const uint32_t value = BinaryChecksum::Compute(kind, payload, FPayloadSize);
    uint8_t expect[4];
    BinaryChecksum::Store(kind, FFormat.ByteOrder, value, expect);
    return std::memcmp(expect, payload + FPayloadSize, static_cast<size_t>(TBinaryFormat::ChecksumSize(kind))) == 0;
}

void TBinaryFrameParser::DecodePayload(const uint8_t *payload, double *values) const
{
    const TByteOrder order = FFormat.ByteOrder;
    const size_t n = FFormat.Fields.size();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = payload + FOffsets[i];
        switch (FFormat.Fields[i]) {
        case TBinaryField::bfU8:
            values[i] = p[0];
            break;
        case TBinaryField::bfI8:
            values[i] = static_cast<int8_t>(p[0]);
            break;
        case TBinaryField::bfU16:
            values[i] = static_cast<uint16_t>(ReadUnsigned(p, 2, order));
            break;
        case TBinaryField::bfI16:
            values[i] = static_cast<int16_t>(static_cast<uint16_t>(ReadUnsigned(p, 2, order)));
            break;
        case TBinaryField::bfU32:
            values[i] = static_cast<uint32_t>(ReadUnsigned(p, 4, order));
            break;
        case TBinaryField::bfI32:
            values[i] = static_cast<int32_t>(static_cast<uint32_t>(ReadUnsigned(p, 4, order)));
            break;
        case TBinaryField::bfF32:
            values[i] = std::bit_cast<float>(static_cast<uint32_t>(ReadUnsigned(p, 4, order)));
            break;
        case TBinaryField::bfF64:
            values[i] = std::bit_cast<double>(ReadUnsigned(p, 8, order));
            break;
        }
    }
}
