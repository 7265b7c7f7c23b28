// Random and mutated PDU text against the decoder, random records against the encoder, for a
// bounded time. Run under the address and undefined-behaviour sanitizers, any read beyond the
// input or write beyond a field fails the run. KAVO_FUZZ_SECONDS sets the time (default 5),
// KAVO_FUZZ_SEED the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "modem/codepage.h"
#include "modem/pdu_codec.h"

namespace {

// Starting points that case 1 of DecoderInput copies and damages. Adjacent literals join, so an
// entry written as two strings with no comma between them is still one PDU.
const char* const kSeeds[] = {
    "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37",
    "0891683108200805F0040D91683108108300F0000880211341520323044F60597D",
    "00040DD049B7F93D6D4E01000080211341520323" "05E8329BFD06",
    "00440B913108108300F000008021134152032" "30D050003A70201906536FB0D02",
    "00440B913108108300F00008802113415203230B060804123402014F60597D",
    "00440B913108108300F00008802113415203230D0A0A030004000003050302" "4F60",
    "00040B913108108300F00000802113415203230900416483DA943729",
    "07914306073011F006270B913426565711F7012081111345400120811174054043",
    "0006010B913426565711F701208111134540012081117405400006000003C8321B",
    "0011000B813108108300F00008A71A7AEF53E36D4B8BD53010004200720065006E00760069006B3011",
    "00040D91683119325476F8001880211341520323084F60597D4E16754C",
};

// Text that is not a number gives 0. The tests then still do their 1000 runs, because their loops
// also count runs.
double Seconds()
{
    const char* s = std::getenv("KAVO_FUZZ_SECONDS");
    return s ? std::atof(s) : 5.0;
}

// The default is fixed, so a plain rerun produces the same sequence of inputs. Only how far it
// gets depends on the time.
unsigned Seed()
{
    const char* s = std::getenv("KAVO_FUZZ_SEED");
    return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : 20081231u;
}

// Source of all random input. Each call advances the one generator, so adding or reordering calls
// changes every later input for a given seed.
class Fuzz {
public:
    explicit Fuzz(unsigned seed) : m_rng(seed) {}
    // Gives 0 to n - 1. n must be at least 1, since an empty range is undefined for the
    // distribution.
    int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    char HexDigit() { return "0123456789ABCDEFabcdef"[Below(22)]; }

    std::string DecoderInput()
    {
        std::string s;
        switch (Below(3)) {
        case 0: {  // random hex, often of a sensible length
            const int n = Below(4) == 0 ? Below(700) : Below(200);
            for (int i = 0; i < n; ++i)
                s += HexDigit();
            break;
        }
        case 1: {  // a real PDU, changed in a few places
            s = kSeeds[Below(static_cast<int>(std::size(kSeeds)))];
            const int edits = 1 + Below(4);
            // A cut at position 0 empties the string, and Below(0) is not allowed, so the edits
            // stop there.
            for (int e = 0; e < edits && !s.empty(); ++e) {
                const int at = Below(static_cast<int>(s.size()));
                switch (Below(5)) {
                case 0: s[at] = HexDigit(); break;
                case 1: s.resize(at); break;
                // The inserted byte may be zero, which ends the text early for a decoder that is
                // given no length.
                case 2: s.insert(s.begin() + at, static_cast<char>(Below(256))); break;
                case 3: s[at] = 'F'; if (at + 1 < static_cast<int>(s.size())) s[at + 1] = 'F'; break;
                // Inserts 0 to 78 characters, always an even count, so the digits behind them keep
                // their pairing into octets.
                default: s.insert(at, std::string(2 * Below(40), 'A')); break;
                }
            }
            break;
        }
        default: {  // any bytes
            const int n = Below(120);
            for (int i = 0; i < n; ++i)
                s += static_cast<char>(1 + Below(255));
        }
        }
        return s;
    }

    // Gives 0 to maxLen bytes, none of them zero, so the length as a C string equals size().
    std::string Bytes(int maxLen)
    {
        std::string s;
        const int n = Below(maxLen + 1);
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(1 + Below(255));
        return s;
    }

private:
    std::mt19937 m_rng;
};

int LeadingHex(const char* p, size_t n)
{
    size_t i = 0;
    // The cast matters: isxdigit is undefined for the negative values a plain char can have.
    while (i < n && std::isxdigit(static_cast<unsigned char>(p[i])))
        ++i;
    return static_cast<int>(i);
}

// Decodes one input and checks the result against itself. DecodePdu gets no size, so it must find
// the end on its own; size serves only the checks and the message.
void CheckDecode(const char* input, size_t size, int& failures)
{
    CSms sms;
    PduFields f;
    PduWalk walk;
    const int32_t n = sms.DecodePdu(input, f, &walk);
    // The range check on n comes first, because f.text[n] is read only if it holds.
    bool ok = n >= 0 && n <= 510 && f.text[n] == '\0' && f.textLength == n;
    // strnlen stays inside a field even when its terminator is missing.
    ok = ok && strnlen(f.scNumber, sizeof f.scNumber) <= 20 && strnlen(f.number, sizeof f.number) <= 20 &&
         strnlen(f.timeStamp, sizeof f.timeStamp) <= 14;
    ok = ok && (f.dcs != 8 || n <= 160);
    // Octets take whole pairs of digits: for "0004A" LeadingHex gives 5, so hexChars may be 4 at
    // most.
    ok = ok && walk.hexChars <= LeadingHex(input, size) && walk.octetsRead * 2 == walk.hexChars;
    ok = ok && (f.concatTotal == 0 || (f.concatSeq >= 1 && f.concatSeq <= f.concatTotal));
    ok = ok && (!walk.dataComplete || walk.headerComplete);
    // Every failure is counted, but only the first five are printed.
    if (!ok && ++failures <= 5)
        ADD_FAILURE() << "decoder invariant broken for input: " << std::string(input, size);
}

TEST(PduFuzz, DecoderStaysInsideInputAndFields)
{
    Fuzz fuzz(Seed());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds());
    long runs = 0;
    int failures = 0;
    while (std::chrono::steady_clock::now() < end || runs < 1000) {
        const std::string s = fuzz.DecoderInput();
        if (runs % 2 == 0) {
            // A zero-terminated string in a buffer of exactly its size.
            std::vector<char> exact(s.begin(), s.end());
            exact.push_back('\0');
            CheckDecode(exact.data(), s.size(), failures);
        } else {
            // A listing line: "\r\n" and nothing after it in memory.
            std::vector<char> line(s.begin(), s.end());
            line.push_back('\r');
            line.push_back('\n');
            CheckDecode(line.data(), line.size(), failures);
        }
        ++runs;
    }
    RecordProperty("runs", static_cast<int>(runs));
    EXPECT_EQ(failures, 0);
}

TEST(PduFuzz, EncoderOutputDecodesBack)
{
    Fuzz fuzz(Seed() + 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(Seconds() / 2);
    long runs = 0, accepted = 0;
    int failures = 0;
    CSms sms;
    while (std::chrono::steady_clock::now() < end || runs < 1000) {
        ++runs;
        PduFields f;
        // Three in four numbers are plain decimal, up to 10 digits. The others are arbitrary
        // bytes, which the encoder must refuse or carry through unchanged.
        const std::string number = fuzz.Below(4) == 0 ? fuzz.Bytes(16) : std::to_string(fuzz.Below(1 << 30));
        std::memcpy(f.number, number.data(), std::min(number.size(), sizeof f.number));
        const std::string text = fuzz.Bytes(fuzz.Below(3) == 0 ? 511 : 150);
        // This copy is not clamped and brings no terminator: the longest text, 511 bytes, has to
        // leave a zero byte in f.text for the string reads below.
        std::memcpy(f.text, text.data(), text.size());
        const uint8_t dcsChoices[] = {0, 8, 4};
        f.dcs = dcsChoices[fuzz.Below(3)];
        f.pid = static_cast<uint8_t>(fuzz.Below(256));

        char out[400];
        // With the buffer prefilled, a terminator the encoder forgot shows up as 'x' instead of
        // passing by luck.
        std::memset(out, 'x', sizeof out);
        const int n = sms.EncodePdu(f, out, sizeof out);
        bool ok = n >= 0 && n < static_cast<int>(sizeof out) && out[n] == '\0' && n == static_cast<int>(strlen(out));
        for (int i = 0; i < n && ok; ++i)
            ok = std::strchr("0123456789ABCDEF", out[i]) != nullptr;
        // A result of 0 means the record was refused, which is acceptable as long as out is an
        // empty string.
        if (ok && n > 0) {
            ++accepted;
            // Back as an SMS-DELIVER: 04, the address, TP-PID and TP-DCS, a time stamp, TP-UD.
            const std::string submit(out);
            const int digits = std::stoi(submit.substr(6, 2), nullptr, 16);
            // Two digits share an octet and an odd count is rounded up: 11 digits take 12
            // characters, so the address that starts at 6 ends at 22.
            const size_t addressEnd = 10 + ((digits + 1) / 2) * 2;
            const std::string deliver = "0004" + submit.substr(6, addressEnd - 6) + submit.substr(addressEnd, 4) +
                                        "80211341520323" + submit.substr(addressEnd + 6);
            PduFields back;
            PduWalk walk;
            const int32_t len = sms.DecodePdu(deliver.c_str(), back, &walk);
            ok = walk.dataComplete && walk.hexChars == static_cast<int>(deliver.size()) &&
                 std::strcmp(back.number, f.number) == 0 && back.pid == f.pid && back.dcs == f.dcs;
            // Random bytes need not be valid GBK, so the expected text goes through the same
            // conversion to UTF-16 and back. For dcs 0 the text is not compared, only the header
            // fields.
            if (f.dcs == 8)
                ok = ok && std::string(back.text, len) == Utf16ToGbk(GbkToUtf16(f.text));
            else if (f.dcs == 4)
                ok = ok && std::string(back.text, len) == f.text;
        }
        if (!ok && ++failures <= 5)
            ADD_FAILURE() << "encoder failed for number " << number << " dcs " << int(f.dcs) << " text of "
                          << text.size() << " bytes";
    }
    RecordProperty("runs", static_cast<int>(runs));
    EXPECT_EQ(failures, 0);
    // Without this, an encoder that refused every record would pass.
    EXPECT_GT(accepted, 0);
}

}  // namespace
