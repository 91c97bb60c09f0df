/*
 * Turns a received Telnet stream into plain data and escapes data to be sent. Decode is a
 * byte-wise state machine whose mode, pending command and subnegotiation buffer outlive the call,
 * so a sequence may be split between two receives. Option commands go to Negotiate, which appends
 * its answers to the caller's replies; finished subnegotiations go to the FOnSubnegotiation
 * callback. Reset belongs before OpeningRequests on a new connection, since it would wipe the
 * marks by which Negotiate recognises answers to those requests.
 */
#include "uTelnetCodec.h"

#include <algorithm>

void TTelnetCodec::Reset()
{
    FMode = mdData;
    FCommand = 0;
    FLastWasCr = false;
    std::fill(std::begin(FOurs), std::end(FOurs), osNo);
    std::fill(std::begin(FTheirs), std::end(FTheirs), osNo);
    std::fill(std::begin(FRefusedOurs), std::end(FRefusedOurs), false);
    std::fill(std::begin(FRefusedTheirs), std::end(FRefusedTheirs), false);
    FComPortRefused = false;
    FSub.clear();
    FSubOverflow = false;
}

bool TTelnetCodec::Acceptable(uint8_t option)
{
    return option == OptBinary || option == OptSuppressGoAhead || option == OptComPort;
}

std::vector<uint8_t> TTelnetCodec::OpeningRequests()
{
    static const uint8_t requests[] = {IAC, WILL, OptComPort, IAC, WILL, OptBinary, IAC, DO, OptBinary,
                                       IAC, WILL, OptSuppressGoAhead, IAC, DO, OptSuppressGoAhead};
    // Marked as asked for, so that the far end's agreement is taken as an answer and not as a new
    // request.
    FOurs[OptComPort] = osWantYes;
    FOurs[OptBinary] = osWantYes;
    FTheirs[OptBinary] = osWantYes;
    FOurs[OptSuppressGoAhead] = osWantYes;
    FTheirs[OptSuppressGoAhead] = osWantYes;
    return std::vector<uint8_t>(std::begin(requests), std::end(requests));
}

void TTelnetCodec::Negotiate(uint8_t command, uint8_t option, std::vector<uint8_t> &replies)
{
    auto reply = [&](uint8_t c) { replies.insert(replies.end(), {IAC, c, option}); };
    const bool theirSide = command == WILL || command == WONT;
    // WILL and WONT speak of the far end's side of an option, DO and DONT of ours; each side has
    // its own state.
    TOptionState &state = theirSide ? FTheirs[option] : FOurs[option];
    bool &refused = theirSide ? FRefusedTheirs[option] : FRefusedOurs[option];
    const bool enable = command == WILL || command == DO;
    if (enable) {
        if (state == osYes)
            return;
        // This agrees to our own request; answering it again could start an endless exchange.
        if (state == osWantYes) {
            state = osYes;
            return;
        }
        if (Acceptable(option)) {
            state = osYes;
            reply(theirSide ? DO : WILL);
        } else if (!refused) {
            // Refuse once per option and side; a far end that keeps asking gets no further answer.
            refused = true;
            reply(theirSide ? DONT : WONT);
        }
        return;
    }
    // WONT / DONT
    if (state == osYes) {
        state = osNo;
        reply(theirSide ? DONT : WONT);
    } else if (state == osWantYes) {
        state = osNo;
        if (!theirSide && option == OptComPort)
            FComPortRefused = true;
    }
}

void TTelnetCodec::FinishSubnegotiation()
{
    // An overlong payload is dropped whole, never handed on cut short.
    if (!FSubOverflow && !FSub.empty() && FOnSubnegotiation)
        FOnSubnegotiation(FSub.data(), FSub.size());
    FSub.clear();
    FSubOverflow = false;
}

// out needs room for n bytes, as an input byte yields at most one output byte. Outside binary
// mode, 41 FF FF 0D 00 becomes 41 FF 0D and the result is 3.
size_t TTelnetCodec::Decode(const uint8_t *in, size_t n, uint8_t *out, std::vector<uint8_t> &replies)
{
    size_t w = 0;
    const bool binaryIn = FTheirs[OptBinary] == osYes;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        switch (FMode) {
        case mdData:
            if (b == IAC) {
                FMode = mdIac;
            } else if (!binaryIn && FLastWasCr && b == 0) {
                FLastWasCr = false; // CR NUL stands for a bare CR
            } else {
                // Kept across calls, so a CR ending one receive still absorbs a NUL starting the
                // next.
                FLastWasCr = !binaryIn && b == '\r';
                out[w++] = b;
            }
            break;
        case mdIac:
            FMode = mdData;
            if (b == IAC) {
                FLastWasCr = false;
                out[w++] = IAC;
            } else if (b == SB) {
                FSub.clear();
                FSubOverflow = false;
                FMode = mdSub;
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                FCommand = b;
                FMode = mdOption;
            }
            // Other commands (NOP, GA, DM, a stray SE, ...) carry nothing for us.
            break;
        case mdOption:
            Negotiate(FCommand, b, replies);
            FMode = mdData;
            break;
        case mdSub:
            if (b == IAC) {
                FMode = mdSubIac;
            } else if (FSub.size() < MaxSubnegotiation) {
                FSub.push_back(b);
            } else {
                FSubOverflow = true;
            }
            break;
        case mdSubIac:
            if (b == IAC) {
                if (FSub.size() < MaxSubnegotiation)
                    FSub.push_back(IAC);
                else
                    FSubOverflow = true;
                FMode = mdSub;
            } else if (b == SE) {
                FinishSubnegotiation();
                FMode = mdData;
            } else {
                // A command inside a subnegotiation: the far end broke it
                // off. Drop it and take the command as it stands.
                FSub.clear();
                FSubOverflow = false;
                FMode = mdIac;
                // Step back so the loop reads this byte again, now as the command after IAC.
                --i;
            }
            break;
        }
    }
    return w;
}

// Bytes that Escape emits for data[i]; both must apply the same tests. A CR in the last position
// counts as bare and takes 2.
size_t TTelnetCodec::EscapedWidth(const uint8_t *data, size_t n, size_t i, bool binaryOut)
{
    if (data[i] == IAC)
        return 2;
    if (data[i] == '\r' && !binaryOut && !(i + 1 < n && data[i + 1] == '\n'))
        return 2;
    return 1;
}

void TTelnetCodec::Escape(const uint8_t *data, size_t n, bool binaryOut, std::vector<uint8_t> &out)
{
    out.reserve(out.size() + n + n / 16 + 8);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        out.push_back(b);
        if (b == IAC)
            out.push_back(IAC);
        else if (b == '\r' && !binaryOut && !(i + 1 < n && data[i + 1] == '\n'))
            out.push_back(0);
    }
}

// Doubling IAC keeps a payload byte from ending the message early: option 2C with payload 05 FF
// goes out as FF FA 2C 05 FF FF FF F0.
void TTelnetCodec::AppendSubnegotiation(uint8_t option, const std::vector<uint8_t> &payload,
                                        std::vector<uint8_t> &out)
{
    out.insert(out.end(), {IAC, SB, option});
    for (uint8_t b : payload) {
        out.push_back(b);
        if (b == IAC)
            out.push_back(IAC);
    }
    out.insert(out.end(), {IAC, SE});
}
