#pragma once
// The Telnet layer of an RFC 2217 connection, without any I/O: separates the
// data from the commands in received bytes, answers the far end's option
// negotiation, collects subnegotiations, and escapes outgoing data.
//
// The client side is assumed: it asks for binary transmission and
// suppress-go-ahead both ways and offers COM-PORT-OPTION. Every other option
// is refused. Repeated requests for an option already refused are not
// answered again, and answers are only sent on a change of state, so a far
// end that repeats or toggles its requests cannot start an endless exchange.
// Malformed input (stray commands, unterminated or oversized
// subnegotiations) is dropped without losing step with the data.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class TTelnetCodec {
public:
    static constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250,
                             SE = 240;
    static constexpr uint8_t OptBinary = 0, OptEcho = 1, OptSuppressGoAhead = 3, OptComPort = 44;
    // Longest subnegotiation kept; longer ones are dropped whole.
    static constexpr size_t MaxSubnegotiation = 256;

    enum TOptionState : uint8_t { osNo, osYes, osWantYes };
    // Complete subnegotiation: option number first, IAC doubling undone.
    using TSubnegotiation = std::function<void(const uint8_t *payload, size_t length)>;

    TTelnetCodec() { Reset(); }

    void Reset();
    void SetOnSubnegotiation(TSubnegotiation handler) { FOnSubnegotiation = std::move(handler); }

    // The client's opening requests; marks them as asked.
    std::vector<uint8_t> OpeningRequests();

    // Decodes n received bytes: the data bytes are written to out (at most
    // n of them; out may be in itself, decoding runs forward) and their
    // count is returned. Answers to send are appended to replies.
    size_t Decode(const uint8_t *in, size_t n, uint8_t *out, std::vector<uint8_t> &replies);

    // Appends data escaped for sending: IAC doubled, and CR sent as CR NUL
    // unless binary transmission was agreed (binaryOut: BinaryOut()).
    static void Escape(const uint8_t *data, size_t n, bool binaryOut, std::vector<uint8_t> &out);
    // Bytes that data[i] takes once escaped (1 or 2), as Escape writes it.
    static size_t EscapedWidth(const uint8_t *data, size_t n, size_t i, bool binaryOut);
    // We send binary: the far end agreed to our WILL BINARY.
    bool BinaryOut() const { return FOurs[OptBinary] == osYes; }

    // IAC SB option payload IAC SE, payload escaped.
    static void AppendSubnegotiation(uint8_t option, const std::vector<uint8_t> &payload,
                                     std::vector<uint8_t> &out);

    // Our side (WILL) and the far end's side (its WILL) of an option.
    TOptionState Ours(uint8_t option) const { return FOurs[option]; }
    TOptionState Theirs(uint8_t option) const { return FTheirs[option]; }
    // The far end agreed (DO) or refused (DONT) our offer of COM-PORT-OPTION;
    // a server that offers the option itself (WILL) counts as agreeing.
    bool ComPortAccepted() const { return FOurs[OptComPort] == osYes || FTheirs[OptComPort] == osYes; }
    bool ComPortRefused() const { return FOurs[OptComPort] == osNo && FComPortRefused; }

private:
    enum TMode : uint8_t { mdData, mdIac, mdOption, mdSub, mdSubIac };

    static bool Acceptable(uint8_t option);
    void Negotiate(uint8_t command, uint8_t option, std::vector<uint8_t> &replies);
    void FinishSubnegotiation();

    TMode FMode = mdData;
    uint8_t FCommand = 0;
    bool FLastWasCr = false; // a CR from a far end not sending binary
    TOptionState FOurs[256];
    TOptionState FTheirs[256];
    bool FRefusedOurs[256];
    bool FRefusedTheirs[256];
    bool FComPortRefused = false;
    std::vector<uint8_t> FSub;
    bool FSubOverflow = false;
    TSubnegotiation FOnSubnegotiation;
};
