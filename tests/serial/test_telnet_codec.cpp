// The Telnet layer of RFC 2217 ports without sockets: data and commands
// separated in every chunking, negotiation answered once and only on a
// change, subnegotiations collected, malformed input dropped without losing
// the data around it, escaping that round-trips.
#include "uTelnetCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
// Command bytes of the Telnet protocol. Of the option numbers used below, 0 is binary
// transmission, 1 echo, 3 suppress go-ahead, 24 terminal type and 44 the COM port option.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NOP = 241;

// Gathers the results of one Feed call over all its chunks. Replies is what the codec wants sent
// back to the far end; Subs holds the bodies without their framing.
struct Decoded {
    Bytes Data;
    Bytes Replies;
    std::vector<Bytes> Subs;
};

// Decodes input in chunks of chunk bytes (0: all at once).
Decoded Feed(TTelnetCodec &codec, const Bytes &input, size_t chunk = 0)
{
    Decoded d;
    // The callback writes into this call's own result. Each Feed installs a new one, so further
    // input for the same codec should go through Feed as well.
    codec.SetOnSubnegotiation([&](const uint8_t *p, size_t n) { d.Subs.emplace_back(p, p + n); });
    // Empty input gets a chunk size of 1, so the step of the loop is never zero.
    if (chunk == 0)
        chunk = input.size() ? input.size() : 1;
    for (size_t at = 0; at < input.size(); at += chunk) {
        Bytes piece(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + chunk)));
        // Output goes over the input, which works only if the decoder never writes ahead of what
        // it has read. A sequence cut by the end of a chunk waits in the codec: a doubled IAC fed
        // byte by byte gives 0 bytes, then 1.
        const size_t n = codec.Decode(piece.data(), piece.size(), piece.data(), d.Replies); // in place
        d.Data.insert(d.Data.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return d;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A codec after the client's opening requests were answered: binary both ways.
TTelnetCodec Negotiated()
{
    TTelnetCodec c;
    // Has to come before the answers. It records what was asked, so DO and WILL count as
    // agreement; without it they would be new offers and draw replies.
    c.OpeningRequests();
    Bytes replies;
    Bytes answer = {IAC, DO, 44, IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3};
    c.Decode(answer.data(), answer.size(), answer.data(), replies);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(replies.empty());
    return c;
}

// One row: bytes from the wire, then the data and subnegotiations they must yield. Replies are not
// compared in these cases.
struct DecodeCase {
    std::string Name;
    Bytes Input;
    Bytes Data;
    std::vector<Bytes> Subs;
};

// Failure messages name the case, not the bytes of the struct.
void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.Name;
}

class TelnetDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(TelnetDecode, SameResultInEveryChunking)
{
    const DecodeCase &c = GetParam();
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
        // A new codec for each chunk size, so a state left by one run cannot help or spoil the
        // next.
        TTelnetCodec codec = Negotiated();
        const Decoded d = Feed(codec, c.Input, chunk);
        EXPECT_EQ(d.Data, c.Data) << "chunk " << chunk;
        EXPECT_EQ(d.Subs, c.Subs) << "chunk " << chunk;
    }
}

// Each byte value once, with 255 doubled: 257 bytes on the wire for the 256 of AllBytes.
Bytes AllBytesEscaped()
{
    Bytes out;
    for (int i = 0; i < 256; ++i) {
        out.push_back(static_cast<uint8_t>(i));
        if (i == 255)
            out.push_back(IAC);
    }
    return out;
}

Bytes AllBytes()
{
    Bytes out;
    for (int i = 0; i < 256; ++i)
        out.push_back(static_cast<uint8_t>(i));
    return out;
}

// The malformed rows fix how the codec recovers. A command inside a subnegotiation ends it without
// a callback, a stray end or unknown command is skipped, and the text around them stays. In the
// oversized row the whole body of 5002 bytes is dropped, not cut short, and the next
// subnegotiation is delivered as usual.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelnetDecode,
    ::testing::Values(
        DecodeCase{"PlainText", Text("hello\r\n"), Text("hello\r\n"), {}},
        DecodeCase{"EveryByteValue", AllBytesEscaped(), AllBytes(), {}},
        DecodeCase{"DoubledIacBetweenText", Cat({Text("a"), {IAC, IAC, IAC, IAC}, Text("b")}),
                   Cat({Text("a"), {IAC, IAC}, Text("b")}), {}},
        DecodeCase{"CommandsInsideData", Cat({Text("ab"), {IAC, NOP, IAC, WILL, 3}, Text("cd")}), Text("abcd"), {}},
        DecodeCase{"Subnegotiation", Cat({Text("x"), {IAC, SB, 44, 101, 0, 0, 0x25, 0x80, IAC, SE}, Text("y")}),
                   Text("xy"), {{44, 101, 0, 0, 0x25, 0x80}}},
        DecodeCase{"SubnegotiationWithDoubledIac", {IAC, SB, 44, 107, IAC, IAC, IAC, SE}, {}, {{44, 107, IAC}}},
        DecodeCase{"SubnegotiationBrokenOffByCommand",
                   Cat({{IAC, SB, 44, 106, 1, IAC, WILL, 3}, Text("ok")}), Text("ok"), {}},
        DecodeCase{"StraySubnegotiationEnd", Cat({Text("a"), {IAC, SE}, Text("b")}), Text("ab"), {}},
        DecodeCase{"UnknownCommandByte", Cat({Text("a"), {IAC, 17}, Text("b")}), Text("ab"), {}},
        DecodeCase{"OversizedSubnegotiationDropped",
                   Cat({{IAC, SB, 44, 106}, Bytes(5000, 'z'), {IAC, SE}, Text("after"), {IAC, SB, 44, 107, 0x30, IAC, SE}}),
                   Text("after"), {{44, 107, 0x30}}}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return info.param.Name; });

TEST(TelnetCodec, OpeningRequestsOfferComPortAndBinary)
{
    TTelnetCodec c;
    const Bytes req = c.OpeningRequests();
    const Bytes expected = {IAC, WILL, 44, IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3};
    EXPECT_EQ(req, expected);
    // Before any answer both are false, so a caller can tell waiting from a refusal.
    EXPECT_FALSE(c.ComPortAccepted());
    EXPECT_FALSE(c.ComPortRefused());
}

TEST(TelnetCodec, AgreementToOurRequestsIsNotAnswered)
{
    TTelnetCodec c = Negotiated(); // asserts no replies
    EXPECT_TRUE(c.ComPortAccepted());
    EXPECT_TRUE(c.BinaryOut());
    // The far end's WILL 0 sets its side of the binary option, while its DO 0 allows ours. The two
    // directions are tracked separately.
    EXPECT_EQ(c.Theirs(0), TTelnetCodec::osYes);
}

TEST(TelnetCodec, UnknownOptionsAreRefusedOnceAndRepeatsIgnored)
{
    TTelnetCodec c = Negotiated();
    // Five requests draw two replies: DO 24 gets WONT 24, WILL 1 gets DONT 1, and the three
    // repeats change nothing. Replying to repeats could keep two ends answering each other without
    // end.
    Decoded d = Feed(c, {IAC, DO, 24, IAC, WILL, 1, IAC, DO, 24, IAC, WILL, 1, IAC, DO, 24});
    const Bytes expected = {IAC, WONT, 24, IAC, DONT, 1};
    EXPECT_EQ(d.Replies, expected);
}

TEST(TelnetCodec, AcceptableOptionsAreAgreedOnceAndWithdrawalAcknowledged)
{
    TTelnetCodec c;
    // Nothing asked yet: the server offers; we agree once.
    Decoded d = Feed(c, {IAC, WILL, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 44});
    Bytes expected = {IAC, DO, 0, IAC, WILL, 3, IAC, DO, 44};
    EXPECT_EQ(d.Replies, expected);
    // An offer from the server counts as acceptance too, even though OpeningRequests was never
    // called here.
    EXPECT_TRUE(c.ComPortAccepted());
    // Withdrawn: acknowledged once; a repeated withdrawal is not answered.
    d = Feed(c, {IAC, WONT, 0, IAC, WONT, 0});
    expected = {IAC, DONT, 0};
    EXPECT_EQ(d.Replies, expected);
}

TEST(TelnetCodec, ToggledRequestsGetOneAnswerPerChange)
{
    TTelnetCodec c;
    Bytes flood;
    for (int i = 0; i < 1000; ++i)
        flood.insert(flood.end(), {IAC, DO, 3, IAC, DONT, 3});
    // A round is DO 3 and DONT 3, both real changes with a reply of three bytes each. That makes 6
    // bytes a round and 6000 in all.
    Decoded d = Feed(c, flood);
    // Each change of state is answered, nothing more: two answers per round.
    EXPECT_EQ(d.Replies.size(), 1000u * 6u);
}

TEST(TelnetCodec, RefusalOfComPortIsReported)
{
    TTelnetCodec c;
    c.OpeningRequests();
    // DONT 44 answers our own WILL 44, so it is recorded and not replied to.
    Decoded d = Feed(c, {IAC, DONT, 44});
    EXPECT_TRUE(c.ComPortRefused());
    EXPECT_FALSE(c.ComPortAccepted());
    EXPECT_TRUE(d.Replies.empty());
}

TEST(TelnetCodec, WithoutBinaryCrNulStandsForCr)
{
    TTelnetCodec c; // the far end never agreed to binary
    // Fed one byte at a time, so CR and NUL come in separate calls and the codec must remember the
    // CR. The NUL is dropped, while CR LF passes as it is.
    Decoded d = Feed(c, Cat({Text("a\r"), {0}, Text("b\r\nc")}), 1);
    EXPECT_EQ(d.Data, Text("a\rb\r\nc"));
}

TEST(TelnetCodec, EscapeDoublesIacAndRoundTrips)
{
    const Bytes data = AllBytes();
    Bytes wire;
    TTelnetCodec::Escape(data.data(), data.size(), true, wire);
    EXPECT_EQ(wire, AllBytesEscaped());
    size_t width = 0;
    // The width is asked for one position but with the whole buffer, since that of a CR can depend
    // on the byte after it. The sum must equal what Escape really writes, here 257.
    for (size_t i = 0; i < data.size(); ++i)
        width += TTelnetCodec::EscapedWidth(data.data(), data.size(), i, true);
    EXPECT_EQ(width, wire.size());

    TTelnetCodec c = Negotiated();
    EXPECT_EQ(Feed(c, wire, 5).Data, data);
}

TEST(TelnetCodec, EscapeWithoutBinarySendsBareCrAsCrNul)
{
    // Two of the three CRs are bare and get a NUL: the one before b and the last, which has no
    // next byte. The CR before LF stays as it is, so 6 bytes become 8.
    const Bytes data = Text("a\rb\r\n\r");
    Bytes wire;
    TTelnetCodec::Escape(data.data(), data.size(), false, wire);
    EXPECT_EQ(wire, Cat({Text("a\r"), {0}, Text("b\r\n\r"), {0}}));
    size_t width = 0;
    for (size_t i = 0; i < data.size(); ++i)
        width += TTelnetCodec::EscapedWidth(data.data(), data.size(), i, false);
    EXPECT_EQ(width, wire.size());
}

TEST(TelnetCodec, SubnegotiationIsEscaped)
{
    Bytes out;
    // An undoubled 0xFF in the body would read as the start of a command and break the
    // subnegotiation off. With the framing and the doubled byte, five body bytes take eleven on
    // the wire.
    TTelnetCodec::AppendSubnegotiation(44, {1, 0, 0, 0xFF, 0}, out);
    const Bytes expected = {IAC, SB, 44, 1, 0, 0, IAC, IAC, 0, IAC, SE};
    EXPECT_EQ(out, expected);
}

} // namespace
