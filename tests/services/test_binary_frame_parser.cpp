// Binary frames: field types in both byte orders, checksums against their
// published check values and their byte layout, sync words inside payloads,
// garbage and resynchronisation, frames split across chunks, and the frame
// parser's binary mode.
#include "uBinaryFrameParser.h"
#include "uProtocolParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<std::vector<double>>;

TBinaryFormat MakeFormat(Bytes sync, std::vector<TBinaryField> fields, TByteOrder order, TChecksumKind ck)
{
    TBinaryFormat f;
    f.Sync = std::move(sync);
    f.Fields = std::move(fields);
    f.ByteOrder = order;
    f.Checksum = ck;
    return f;
}

// The device's side, written here independently of the parser: each value
// as its type's bytes in the given order, then the checksum.
void PutBytes(Bytes &out, uint64_t bits, int size, TByteOrder order)
{
    for (int i = 0; i < size; ++i) {
        const int shift = 8 * (order == TByteOrder::boLittle ? i : size - 1 - i);
        out.push_back(static_cast<uint8_t>(bits >> shift));
    }
}

Bytes Encode(const TBinaryFormat &f, const std::vector<double> &values)
{
    Bytes out(f.Sync);
    Bytes payload;
    for (size_t i = 0; i < f.Fields.size(); ++i) {
        const double v = values[i];
        switch (f.Fields[i]) {
        case TBinaryField::bfU8: PutBytes(payload, static_cast<uint8_t>(v), 1, f.ByteOrder); break;
        case TBinaryField::bfI8: PutBytes(payload, static_cast<uint8_t>(static_cast<int8_t>(v)), 1, f.ByteOrder); break;
        case TBinaryField::bfU16: PutBytes(payload, static_cast<uint16_t>(v), 2, f.ByteOrder); break;
        case TBinaryField::bfI16: PutBytes(payload, static_cast<uint16_t>(static_cast<int16_t>(v)), 2, f.ByteOrder); break;
        case TBinaryField::bfU32: PutBytes(payload, static_cast<uint32_t>(v), 4, f.ByteOrder); break;
        case TBinaryField::bfI32: PutBytes(payload, static_cast<uint32_t>(static_cast<int32_t>(v)), 4, f.ByteOrder); break;
        case TBinaryField::bfF32: {
            const float x = static_cast<float>(v);
            uint32_t bits;
            std::memcpy(&bits, &x, 4);
            PutBytes(payload, bits, 4, f.ByteOrder);
            break;
        }
        case TBinaryField::bfF64: {
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            PutBytes(payload, bits, 8, f.ByteOrder);
            break;
        }
        }
    }
    out.insert(out.end(), payload.begin(), payload.end());
    const uint32_t ck = BinaryChecksum::Compute(f.Checksum, payload.data(), payload.size());
    const int size = TBinaryFormat::ChecksumSize(f.Checksum);
    const TByteOrder ckOrder = f.Checksum == TChecksumKind::ckCrc16Modbus ? TByteOrder::boLittle : f.ByteOrder;
    PutBytes(out, ck, size, ckOrder);
    return out;
}

Frames FeedAll(TBinaryFrameParser &p, const Bytes &bytes, size_t piece = 0)
{
    Frames out;
    auto sink = [&](const double *v, int n) { out.emplace_back(v, v + n); };
    if (piece == 0) {
        p.Feed(bytes.data(), bytes.size(), sink);
    } else {
        for (size_t i = 0; i < bytes.size(); i += piece)
            p.Feed(bytes.data() + i, std::min(piece, bytes.size() - i), sink);
    }
    return out;
}

void Append(Bytes &a, const Bytes &b) { a.insert(a.end(), b.begin(), b.end()); }

const Bytes kCheckInput = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

} // namespace

// ---------------------------------------------------------------- checksums

TEST(BinaryChecksum, PublishedCheckValues)
{
    struct Case {
        TChecksumKind Kind;
        uint32_t Check;
    } const cases[] = {
        {TChecksumKind::ckSum8, 0xDD},
        {TChecksumKind::ckXor8, 0x31},
        {TChecksumKind::ckCrc16Modbus, 0x4B37},
        {TChecksumKind::ckCrc16CcittFalse, 0x29B1},
        {TChecksumKind::ckCrc32, 0xCBF43926},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BinaryChecksum::Compute(c.Kind, kCheckInput.data(), kCheckInput.size()), c.Check)
            << TBinaryFormat::ChecksumName(c.Kind);
}

// The checksum's bytes follow the fields' byte order, except CRC-16/MODBUS.
// The payload "123456789" as nine u8 fields with the checksum bytes as a
// device sends them is one valid frame; the bytes reversed are not.
TEST(BinaryChecksum, ByteLayoutAfterThePayload)
{
    struct Case {
        TChecksumKind Kind;
        TByteOrder Order;
        Bytes Wire;
    } const cases[] = {
        {TChecksumKind::ckSum8, TByteOrder::boLittle, {0xDD}},
        {TChecksumKind::ckXor8, TByteOrder::boBig, {0x31}},
        {TChecksumKind::ckCrc16Modbus, TByteOrder::boLittle, {0x37, 0x4B}},
        {TChecksumKind::ckCrc16Modbus, TByteOrder::boBig, {0x37, 0x4B}},
        {TChecksumKind::ckCrc16CcittFalse, TByteOrder::boLittle, {0xB1, 0x29}},
        {TChecksumKind::ckCrc16CcittFalse, TByteOrder::boBig, {0x29, 0xB1}},
        {TChecksumKind::ckCrc32, TByteOrder::boLittle, {0x26, 0x39, 0xF4, 0xCB}},
        {TChecksumKind::ckCrc32, TByteOrder::boBig, {0xCB, 0xF4, 0x39, 0x26}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(TBinaryFormat::ChecksumName(c.Kind)) + " " + TBinaryFormat::ByteOrderName(c.Order));
        const TBinaryFormat f = MakeFormat({0xAA}, std::vector<TBinaryField>(9, TBinaryField::bfU8), c.Order, c.Kind);
        Bytes frame = {0xAA};
        Append(frame, kCheckInput);
        Append(frame, c.Wire);
        TBinaryFrameParser p(f);
        const Frames got = FeedAll(p, frame);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0][0], '1');
        EXPECT_EQ(got[0][8], '9');
        if (c.Wire.size() > 1) {
            Bytes swapped = {0xAA};
            Append(swapped, kCheckInput);
            swapped.insert(swapped.end(), c.Wire.rbegin(), c.Wire.rend());
            TBinaryFrameParser q(f);
            EXPECT_TRUE(FeedAll(q, swapped).empty());
            EXPECT_EQ(q.BadChecksums(), 1);
        }
    }
}

// ---------------------------------------------------------------- field types

TEST(BinaryFrameParser, EveryTypeInBothByteOrders)
{
    struct Case {
        TBinaryField Type;
        Bytes Little; // the value's bytes, low byte first
        double Value;
    } const cases[] = {
        {TBinaryField::bfU8, {0xFE}, 254},
        {TBinaryField::bfI8, {0xFE}, -2},
        {TBinaryField::bfU16, {0x34, 0x12}, 0x1234},
        {TBinaryField::bfU16, {0xFF, 0xFF}, 65535},
        {TBinaryField::bfI16, {0x38, 0xFF}, -200},
        {TBinaryField::bfI16, {0x00, 0x80}, -32768},
        {TBinaryField::bfU32, {0xEF, 0xBE, 0xAD, 0xDE}, 0xDEADBEEF},
        {TBinaryField::bfI32, {0xC0, 0x1D, 0xFE, 0xFF}, -123456},
        {TBinaryField::bfI32, {0xFF, 0xFF, 0xFF, 0x7F}, 2147483647},
        {TBinaryField::bfF32, {0x00, 0x00, 0xC0, 0x3F}, 1.5},
        {TBinaryField::bfF32, {0x00, 0x00, 0x80, 0xBF}, -1.0},
        {TBinaryField::bfF64, {0, 0, 0, 0, 0, 0, 0x02, 0xC0}, -2.25},
        {TBinaryField::bfF64, {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}, 3.141592653589793},
    };
    for (const Case &c : cases) {
        for (TByteOrder order : {TByteOrder::boLittle, TByteOrder::boBig}) {
            SCOPED_TRACE(std::string(TBinaryFormat::FieldName(c.Type)) + " " + TBinaryFormat::ByteOrderName(order));
            // A u8 marker field on each side shows the field's width is right.
            const TBinaryFormat f = MakeFormat({0xAA, 0x55}, {TBinaryField::bfU8, c.Type, TBinaryField::bfU8}, order,
                                               TChecksumKind::ckNone);
            Bytes frame = {0xAA, 0x55, 7};
            if (order == TByteOrder::boLittle)
                Append(frame, c.Little);
            else
                frame.insert(frame.end(), c.Little.rbegin(), c.Little.rend());
            frame.push_back(9);
            TBinaryFrameParser p(f);
            const Frames got = FeedAll(p, frame);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], (std::vector<double>{7, c.Value, 9}));
        }
    }
}

// ---------------------------------------------------------------- streams

namespace {

struct StreamCase {
    const char *Name;
    TBinaryFormat Format;
};

std::vector<StreamCase> StreamFormats()
{
    using F = TBinaryField;
    return {
        {"f32x3_crc16modbus_le", MakeFormat({0xAA, 0x55}, {F::bfF32, F::bfF32, F::bfF32}, TByteOrder::boLittle,
                                            TChecksumKind::ckCrc16Modbus)},
        {"i16u8_sum8_be", MakeFormat({0xAA, 0x55}, {F::bfI16, F::bfU8}, TByteOrder::boBig, TChecksumKind::ckSum8)},
        {"u32_xor8_sync1", MakeFormat({0x7E}, {F::bfU32}, TByteOrder::boLittle, TChecksumKind::ckXor8)},
        {"f64i32_ccitt_sync4", MakeFormat({0xDE, 0xAD, 0xBE, 0xEF}, {F::bfF64, F::bfI32}, TByteOrder::boBig,
                                          TChecksumKind::ckCrc16CcittFalse)},
        {"i16x2_crc32_nosync", MakeFormat({}, {F::bfI16, F::bfI16}, TByteOrder::boLittle, TChecksumKind::ckCrc32)},
    };
}

std::vector<double> ValuesFor(const TBinaryFormat &f, int k)
{
    std::vector<double> v;
    for (size_t i = 0; i < f.Fields.size(); ++i) {
        const bool small = f.Fields[i] == TBinaryField::bfU8;
        v.push_back(small ? (k * 7 + static_cast<int>(i)) % 200 : k * 3.5 - static_cast<double>(i) * 11);
        if (f.Fields[i] == TBinaryField::bfI16 || f.Fields[i] == TBinaryField::bfI32 ||
            f.Fields[i] == TBinaryField::bfU32)
            v.back() = std::floor(std::abs(v.back()));
    }
    return v;
}

} // namespace

class BinaryStream : public ::testing::TestWithParam<StreamCase> {};

// Garbage in front, a corrupted frame, a frame cut short and garbage in
// between: every whole frame after them is found again, and the counts say
// what happened.
TEST_P(BinaryStream, GarbageBadChecksumsAndResync)
{
    const TBinaryFormat &f = GetParam().Format;
    Frames expect;
    Bytes stream = {0x13, 0x00, 0xFF, 0x21, 0x42};
    for (int k = 0; k < 3; ++k) {
        expect.push_back(ValuesFor(f, k));
        Append(stream, Encode(f, expect.back()));
    }
    Bytes bad = Encode(f, ValuesFor(f, 50));
    bad[bad.size() - 1] ^= 0x01; // the last checksum byte wrong
    Append(stream, bad);
    for (int k = 3; k < 5; ++k) {
        expect.push_back(ValuesFor(f, k));
        Append(stream, Encode(f, expect.back()));
    }
    Bytes cut = Encode(f, ValuesFor(f, 60));
    cut.resize(cut.size() - 1); // its last byte lost on the line
    Append(stream, cut);
    for (int k = 5; k < 8; ++k) {
        expect.push_back(ValuesFor(f, k));
        Append(stream, Encode(f, expect.back()));
    }

    TBinaryFrameParser p(f);
    const Frames got = FeedAll(p, stream);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(p.ValidFrames(), 8);
    EXPECT_GE(p.BadChecksums(), 2); // the corrupted and the cut frame at least
    EXPECT_GE(p.Resyncs(), 3);      // after the garbage and after each failure
    if (!f.Sync.empty()) {
        // With a sync word each failure is one candidate.
        EXPECT_EQ(p.Resyncs(), 3);
    }
}

// Frames cut at every byte position give the same frames and counts as the
// whole stream, and so does feeding it byte by byte.
TEST_P(BinaryStream, SplitAtEveryByte)
{
    const TBinaryFormat &f = GetParam().Format;
    Bytes stream = {0x01, 0x02};
    for (int k = 0; k < 4; ++k)
        Append(stream, Encode(f, ValuesFor(f, k)));
    Bytes bad = Encode(f, ValuesFor(f, 9));
    bad[bad.size() / 2] ^= 0x40;
    Append(stream, bad);
    for (int k = 4; k < 6; ++k)
        Append(stream, Encode(f, ValuesFor(f, k)));

    TBinaryFrameParser whole(f);
    const Frames expect = FeedAll(whole, stream);
    ASSERT_EQ(expect.size(), 6u);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        TBinaryFrameParser p(f);
        Frames got;
        auto sink = [&](const double *v, int n) { got.emplace_back(v, v + n); };
        p.Feed(stream.data(), cut, sink);
        p.Feed(stream.data() + cut, stream.size() - cut, sink);
        ASSERT_EQ(got, expect) << "cut at " << cut;
        EXPECT_EQ(p.BadChecksums(), whole.BadChecksums()) << "cut at " << cut;
        EXPECT_EQ(p.Resyncs(), whole.Resyncs()) << "cut at " << cut;
    }
    TBinaryFrameParser bytewise(f);
    EXPECT_EQ(FeedAll(bytewise, stream, 1), expect);
    EXPECT_EQ(bytewise.PendingLength(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, BinaryStream, ::testing::ValuesIn(StreamFormats()),
                         [](const auto &info) { return std::string(info.param.Name); });

// Payloads that hold the sync word itself are read in step; after a
// failure the search starts at the byte after the failed sync, so a sync
// word inside the broken frame's payload costs no good frame.
TEST(BinaryFrameParser, SyncWordInsideThePayload)
{
    const TBinaryFormat f = MakeFormat({0xAA, 0x55}, {TBinaryField::bfU16, TBinaryField::bfU16}, TByteOrder::boLittle,
                                       TChecksumKind::ckCrc16Modbus);
    // 0x55AA little-endian is the bytes AA 55.
    Bytes stream;
    for (int k = 0; k < 3; ++k)
        Append(stream, Encode(f, {0x55AA, 0x55AA}));
    TBinaryFrameParser p(f);
    EXPECT_EQ(FeedAll(p, stream), (Frames(3, {0x55AA, 0x55AA})));
    EXPECT_EQ(p.Resyncs(), 0);

    // A frame that lost its second byte: its sync fails at once; the sync
    // word in its payload is tried (and fails its checksum), then the next
    // frame is found.
    Bytes broken = Encode(f, {0x55AA, 0x1234});
    broken.erase(broken.begin() + 1);
    Bytes s2;
    Append(s2, broken);
    Append(s2, Encode(f, {1, 2}));
    Append(s2, Encode(f, {3, 4}));
    TBinaryFrameParser q(f);
    EXPECT_EQ(FeedAll(q, s2), (Frames{{1, 2}, {3, 4}}));
    EXPECT_EQ(q.Resyncs(), 1);
}

TEST(BinaryFrameParser, NoSyncNoChecksumTakesEveryFrameSizeBytes)
{
    const TBinaryFormat f = MakeFormat({}, {TBinaryField::bfU8, TBinaryField::bfI8}, TByteOrder::boBig,
                                       TChecksumKind::ckNone);
    TBinaryFrameParser p(f);
    EXPECT_EQ(FeedAll(p, {1, 0xFF, 2, 0x80, 3}), (Frames{{1, -1}, {2, -128}}));
    EXPECT_EQ(p.PendingLength(), 1u);
    p.ClearPending();
    EXPECT_EQ(p.PendingLength(), 0u);
    EXPECT_EQ(p.ValidFrames(), 2);
    p.Reset();
    EXPECT_EQ(p.ValidFrames(), 0);
}

TEST(BinaryFrameParser, InvalidFormatTakesNothing)
{
    TBinaryFrameParser p(MakeFormat({1, 2, 3, 4, 5}, {TBinaryField::bfU8}, TByteOrder::boLittle,
                                    TChecksumKind::ckNone));
    EXPECT_TRUE(FeedAll(p, {1, 2, 3, 4, 5, 6}).empty());
    TBinaryFrameParser q(MakeFormat({}, {}, TByteOrder::boLittle, TChecksumKind::ckNone));
    EXPECT_TRUE(FeedAll(q, {1, 2}).empty());
    EXPECT_EQ(q.PendingLength(), 0u);
}

// ---------------------------------------------------------------- texts

TEST(BinaryFormatText, SyncTexts)
{
    struct Case {
        const char *Text;
        bool Ok;
        Bytes Sync;
    } const cases[] = {
        {"AA 55", true, {0xAA, 0x55}},
        {"aa55", true, {0xAA, 0x55}},
        {"0xAA, 0x55", true, {0xAA, 0x55}},
        {"", true, {}},
        {"  ", true, {}},
        {"DE AD BE EF", true, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"DE AD BE EF 01", false, {}},
        {"A", false, {}},
        {"AA 5", false, {}},
        {"GG", false, {}},
        {"0x", false, {}},
    };
    for (const Case &c : cases) {
        Bytes sync = {0x99};
        EXPECT_EQ(TBinaryFormat::ParseSync(c.Text, sync), c.Ok) << c.Text;
        if (c.Ok) {
            EXPECT_EQ(sync, c.Sync) << c.Text;
            Bytes again;
            ASSERT_TRUE(TBinaryFormat::ParseSync(TBinaryFormat::SyncText(sync), again));
            EXPECT_EQ(again, sync);
        } else {
            EXPECT_EQ(sync, Bytes{0x99}) << "left untouched: " << c.Text;
        }
    }
    EXPECT_EQ(TBinaryFormat::SyncText({0xAA, 0x05}), "AA 05");
}

TEST(BinaryFormatText, FieldTexts)
{
    std::vector<TBinaryField> fields;
    ASSERT_TRUE(TBinaryFormat::ParseFields("f32, F32 i16,u8;i8 u16 u32 i32 f64", fields));
    using F = TBinaryField;
    EXPECT_EQ(fields, (std::vector<F>{F::bfF32, F::bfF32, F::bfI16, F::bfU8, F::bfI8, F::bfU16, F::bfU32, F::bfI32,
                                      F::bfF64}));
    EXPECT_EQ(TBinaryFormat::FieldsText({F::bfF32, F::bfI16}), "f32, i16");
    for (const char *bad : {"", " , ", "f16", "f32 x", "int16"})
        EXPECT_FALSE(TBinaryFormat::ParseFields(bad, fields)) << bad;
    std::string many;
    for (int i = 0; i <= TBinaryFormat::MaxFields; ++i)
        many += "u8 ";
    EXPECT_FALSE(TBinaryFormat::ParseFields(many, fields));

    for (TChecksumKind k : {TChecksumKind::ckNone, TChecksumKind::ckSum8, TChecksumKind::ckXor8,
                            TChecksumKind::ckCrc16Modbus, TChecksumKind::ckCrc16CcittFalse, TChecksumKind::ckCrc32})
        EXPECT_EQ(TBinaryFormat::ChecksumFromName(TBinaryFormat::ChecksumName(k)), k);
    EXPECT_EQ(TBinaryFormat::ChecksumFromName("CRC16-MODBUS"), TChecksumKind::ckCrc16Modbus);
    EXPECT_FALSE(TBinaryFormat::ChecksumFromName("crc8"));
    EXPECT_EQ(TBinaryFormat::ByteOrderFromName("Big"), TByteOrder::boBig);
    EXPECT_FALSE(TBinaryFormat::ByteOrderFromName("middle"));
}

// ---------------------------------------------------------------- the frame parser

namespace {

TProtocolConfig BinaryConfig(const TBinaryFormat &f)
{
    TProtocolConfig c;
    c.Binary = true;
    c.BinaryFormat = f;
    return c;
}

void Chunk(TProtocolParser &p, const Bytes &b)
{
    p.ProcessChunk(b.data(), static_cast<int32_t>(b.size()));
}

Frames PopAll(TProtocolParser &p, std::vector<int> *skipped = nullptr)
{
    Frames out;
    TParsedFrame f;
    while (p.FrameQueue().Pop(f)) {
        out.push_back(f.Values);
        if (skipped)
            skipped->push_back(f.Skipped);
    }
    return out;
}

const TBinaryFormat kDemo = MakeFormat({0xAA, 0x55}, {TBinaryField::bfF32, TBinaryField::bfF32, TBinaryField::bfF32},
                                       TByteOrder::boLittle, TChecksumKind::ckCrc16Modbus);

} // namespace

TEST(ProtocolParserBinary, FramesCountersAndGaps)
{
    TProtocolParser p;
    p.SetConfig(BinaryConfig(kDemo));
    Bytes s = Encode(kDemo, {1.5, -2, 3});
    Bytes bad = Encode(kDemo, {9, 9, 9});
    bad.back() ^= 0xFF;
    Append(s, bad);
    Append(s, Encode(kDemo, {4, 5, 6}));
    // NaN is no point on a chart: such a frame is invalid.
    Append(s, Encode(kDemo, {std::numeric_limits<double>::quiet_NaN(), 0, 0}));
    Append(s, Encode(kDemo, {7, 8, 9}));
    Chunk(p, Bytes(s.begin(), s.begin() + 21));
    Chunk(p, Bytes(s.begin() + 21, s.end()));
    std::vector<int> skipped;
    EXPECT_EQ(PopAll(p, &skipped), (Frames{{1.5, -2, 3}, {4, 5, 6}, {7, 8, 9}}));
    EXPECT_EQ(skipped, (std::vector<int>{0, 2, 1})); // bad checksum + resync; the NaN frame
    EXPECT_EQ(p.ValidFrames(), 3);
    EXPECT_EQ(p.BadChecksums(), 1);
    EXPECT_EQ(p.Resyncs(), 1);
    EXPECT_EQ(p.InvalidFrames(), 1);

    // A frame left half-way: FlushPending counts it, ResetCounters clears all.
    const Bytes half = Encode(kDemo, {1, 1, 1});
    Chunk(p, Bytes(half.begin(), half.begin() + 5));
    EXPECT_EQ(p.PendingLength(), 5);
    p.FlushPending();
    EXPECT_EQ(p.InvalidFrames(), 2);
    EXPECT_EQ(p.PendingLength(), 0);
    p.ResetCounters();
    EXPECT_EQ(p.ValidFrames(), 0);
    EXPECT_EQ(p.BadChecksums(), 0);
    EXPECT_EQ(p.Resyncs(), 0);
    Chunk(p, half);
    EXPECT_EQ(PopAll(p), (Frames{{1, 1, 1}}));
}

// A new layout drops the bytes of the old one; switching back to text
// parses text again.
TEST(ProtocolParserBinary, SwitchingFormats)
{
    TProtocolParser p;
    p.SetNumberFormat(TNumberFormat{"."});
    p.SetConfig(BinaryConfig(kDemo));
    const Bytes f = Encode(kDemo, {1, 2, 3});
    Chunk(p, Bytes(f.begin(), f.begin() + 6));
    TBinaryFormat other = kDemo;
    other.Checksum = TChecksumKind::ckNone;
    p.SetConfig(BinaryConfig(other));
    const Bytes g = Encode(other, {4, 5, 6});
    Chunk(p, g);
    EXPECT_EQ(PopAll(p), (Frames{{4, 5, 6}}));
    p.SetConfig(TProtocolConfig());
    const std::string text = "7,8\r\n";
    p.ProcessChunk(reinterpret_cast<const uint8_t *>(text.data()), static_cast<int32_t>(text.size()));
    EXPECT_EQ(PopAll(p), (Frames{{7, 8}}));
}
