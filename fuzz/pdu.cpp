// The PDU codec. First byte even: the rest is a listing's PDU line for the decoder, which must
// stay inside the line and its fields, and report how far it got truthfully, and for the
// listing's rule, which takes a line whose head's length vouches for it or whose PDU is whole
// by itself, never anything else. Odd: the rest makes a message for the encoder, whose PDU
// must be plain hex and decode back to the message.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "modem/codepage.h"
#include "modem/pdu_codec.h"

namespace {

int LeadingHex(const char* p, size_t n)
{
    size_t i = 0;
    while (i < n && std::isxdigit(static_cast<unsigned char>(p[i])))
        ++i;
    return static_cast<int>(i);
}

void Decode(const std::string& line, bool withLineEnd)
{
    // In memory exactly as the listing leaves it: the line, its end (or the buffer's zero byte).
    std::vector<char> bytes(line.begin(), line.end());
    if (withLineEnd) {
        bytes.push_back('\r');
        bytes.push_back('\n');
    } else {
        bytes.push_back('\0');
    }
    CSms sms;
    PduFields f;
    PduWalk walk;
    const int32_t n = sms.DecodePdu(bytes.data(), f, &walk);
    FUZZ_CHECK(n >= 0 && n <= 510);
    FUZZ_CHECK(f.textLength == n && f.text[n] == '\0');
    FUZZ_CHECK(strnlen(f.scNumber, sizeof f.scNumber) <= 20);
    FUZZ_CHECK(strnlen(f.number, sizeof f.number) <= 20);
    FUZZ_CHECK(strnlen(f.timeStamp, sizeof f.timeStamp) <= 14);
    FUZZ_CHECK(f.dcs != 8 || n <= 160);
    FUZZ_CHECK(walk.hexChars <= LeadingHex(bytes.data(), line.size()));
    FUZZ_CHECK(walk.octetsRead * 2 == walk.hexChars);
    FUZZ_CHECK(!walk.dataComplete || walk.headerComplete);
    FUZZ_CHECK(f.concatTotal == 0 || (f.concatSeq >= 1 && f.concatSeq <= f.concatTotal));
    FUZZ_CHECK(f.concatTotal == 0 || f.concatRefBits == 8 || f.concatRefBits == 16);
    FUZZ_CHECK(f.concatTotal != 0 || (f.concatRef == 0 && f.concatSeq == 0 && f.concatRefBits == 0));
    FUZZ_CHECK(f.type == PduType::Deliver || f.type == PduType::Submit || f.type == PduType::StatusReport);
    FUZZ_CHECK(!walk.headerComplete || f.type == PduType::StatusReport || f.userData == UserDataOf(f.dcs));

    // The listing's rule. The line's shape: its hex digits, then nothing that is one.
    const int hex = LeadingHex(line.data(), line.size());
    const bool shaped = hex >= 4 && hex % 2 == 0 && hex <= 1024 &&
                        std::none_of(line.begin() + hex, line.end(),
                                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    PduFields byItself;
    int32_t length = -1;
    const bool whole = ReadListedPdu(sms, line, -1, byItself, length);
    FUZZ_CHECK(!whole || (shaped && walk.dataComplete && length == n));
    FUZZ_CHECK(!whole || std::memcmp(byItself.text, f.text, static_cast<size_t>(n) + 1) == 0);
    if (whole) {
        // Nothing but the storage's padding after the PDU.
        for (int i = walk.hexChars; i < hex; ++i)
            FUZZ_CHECK(line[static_cast<size_t>(i)] == 'F' || line[static_cast<size_t>(i)] == 'f');
    }
    const int scLength = hex >= 2 ? std::stoi(line.substr(0, 2), nullptr, 16) : 0;
    if (hex >= 2 && hex / 2 - (scLength + 1) >= 0) {
        // A head whose length is the PDU's vouches for it, once its fields through TP-UDL are there.
        PduFields vouched;
        const bool taken = ReadListedPdu(sms, line, hex / 2 - (scLength + 1), vouched, length);
        FUZZ_CHECK(taken == (shaped && walk.headerComplete));
    }
    // The decoder reads nothing past the PDU: the same line with other bytes behind it
    // decodes the same.
    if (!withLineEnd) {
        std::vector<char> more(bytes.begin(), bytes.end() - 1);
        more.insert(more.end(), {'\r', '\n', '+', 'C', 'M', 'G', 'L', ':', '\0'});
        PduFields g;
        FUZZ_CHECK(sms.DecodePdu(more.data(), g) == n);
        FUZZ_CHECK(std::memcmp(f.text, g.text, static_cast<size_t>(n) + 1) == 0);
        FUZZ_CHECK(std::strcmp(f.number, g.number) == 0);
    }
}

void Encode(FuzzInput& in)
{
    PduFields f;
    const uint8_t choice = in.Byte();
    const uint8_t dcsChoices[] = {0, 8, 4};
    f.dcs = dcsChoices[choice % 3];
    f.pid = in.Byte();
    const std::string number = in.Until('\n');
    std::memcpy(f.number, number.data(), std::min(number.size(), sizeof f.number - 1));
    const std::string text = in.Bytes(sizeof f.text - 1);
    std::memcpy(f.text, text.data(), text.size());

    CSms sms;
    char out[400];
    std::memset(out, 'x', sizeof out);
    const int n = sms.EncodePdu(f, out, sizeof out);
    FUZZ_CHECK(n >= 0 && n < static_cast<int>(sizeof out) && out[n] == '\0');
    FUZZ_CHECK(n == static_cast<int>(std::strlen(out)));
    for (int i = 0; i < n; ++i)
        FUZZ_CHECK(std::strchr("0123456789ABCDEF", out[i]) != nullptr);
    if (n == 0)
        return;
    // Back as an SMS-DELIVER: 04, the address, TP-PID and TP-DCS, a time stamp, TP-UD.
    const std::string submit(out);
    const int digits = std::stoi(submit.substr(6, 2), nullptr, 16);
    const size_t addressEnd = 10 + ((digits + 1) / 2) * 2;
    FUZZ_CHECK(addressEnd + 6 <= submit.size());
    const std::string deliver = "0004" + submit.substr(6, addressEnd - 6) + submit.substr(addressEnd, 4) +
                                "80211341520323" + submit.substr(addressEnd + 6);
    PduFields back;
    PduWalk walk;
    const int32_t len = sms.DecodePdu(deliver.c_str(), back, &walk);
    FUZZ_CHECK(walk.dataComplete && walk.hexChars == static_cast<int>(deliver.size()));
    FUZZ_CHECK(std::strcmp(back.number, f.number) == 0);
    FUZZ_CHECK(back.pid == f.pid && back.dcs == f.dcs);
    if (f.dcs == 8)
        FUZZ_CHECK(std::string(back.text, len) == Utf16ToGbk(GbkToUtf16(f.text)));
    else if (f.dcs == 4)
        FUZZ_CHECK(std::string(back.text, len) == f.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    if (mode % 2 == 0) {
        std::string line = in.Bytes(in.Left());
        // The listing buffer ends at a zero byte: the line never holds one.
        line = line.substr(0, line.find('\0'));
        Decode(line, mode & 2);
    } else {
        Encode(in);
    }
    return 0;
}
