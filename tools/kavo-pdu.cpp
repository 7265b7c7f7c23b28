// kavo-pdu: looks into PDUs the way the receiving client reads them, and writes the PDU the
// port test tool would send.
//
//   kavo-pdu < lines          one SMS-DELIVER PDU in hex per line -> one JSON object per line
//   kavo-pdu --submit NUMBER TEXT   the SMS-SUBMIT PDU for TEXT (UTF-8) to NUMBER, UCS2, PID 0
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/program_options.h"
#include "modem/codepage.h"
#include "modem/pdu_codec.h"
#include "tools/json_text.h"

namespace {

const char kUsage[] =
    "Usage: kavo-pdu < PDU lines\n"
    "       kavo-pdu --submit NUMBER TEXT\n"
    "The installer's diagnostic of PDUs. Reads one SMS-DELIVER PDU in hex per line and writes\n"
    "one JSON object per line with the fields the receiving client reads from it; with --submit\n"
    "writes the SMS-SUBMIT PDU that the port test tool would send for TEXT (UTF-8) to NUMBER.\n"
    "Exit code 2 on wrong use.\n"
    "\n"
    "  --submit NUMBER TEXT  the SMS-SUBMIT PDU (UCS2, PID 0)\n"
    "  -h, --help            show this help and end\n"
    "      --version         show the version and end\n";

std::string Hex(const char* bytes, int n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::string Error(const std::string& why)
{
    return "{\"error\":" + JsonString(why) + "}";
}

std::string Describe(const std::string& line)
{
    if (line.empty())
        return Error("empty line");
    if (line.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return Error("not hexadecimal");
    if (line.size() % 2 != 0)
        return Error("odd number of hex digits");

    CSms sms;
    PduFields f;
    PduWalk walk;
    const int32_t length = sms.DecodePdu(line.c_str(), f, &walk);
    if (!walk.headerComplete)
        return Error("too short: the PDU ends before TP-UDL");
    if (!walk.dataComplete)
        return Error("user data shorter than TP-UDL says");
    if (walk.hexChars != static_cast<int>(line.size()))
        return Error("data after the user data");

    std::string json = "{\"sender\":" + JsonString(GbkToUtf8(f.number));
    json += ",\"scts\":" + JsonString(f.timeStamp);
    json += ",\"pid\":" + std::to_string(f.pid);
    json += ",\"dcs\":" + std::to_string(f.dcs);
    json += ",\"length\":" + std::to_string(length);
    json += ",\"text\":" + JsonString(GbkToUtf8(std::string(f.text, length)));
    json += ",\"text_hex\":" + JsonString(Hex(f.text, length));
    if (f.concatTotal > 0) {
        json += ",\"concat\":{\"ref\":" + std::to_string(f.concatRef) + ",\"ref_bits\":" +
                std::to_string(f.concatRefBits) +
                ",\"total\":" + std::to_string(f.concatTotal) + ",\"seq\":" + std::to_string(f.concatSeq) + "}";
    } else {
        json += ",\"concat\":null";
    }
    return json + "}";
}

int Submit(const char* number, const char* utf8Text)
{
    PduFields f;
    const size_t digits = std::strlen(number);
    if (digits == 0 || digits >= sizeof f.number || std::strspn(number, "0123456789") != digits) {
        std::fprintf(stderr, "kavo-pdu: the number must be 1 to 15 decimal digits: %s\n", number);
        return 2;
    }
    std::memcpy(f.number, number, digits);
    const std::string gbk = Utf8ToGbk(utf8Text);
    if (gbk.size() >= sizeof f.text) {
        std::fprintf(stderr, "kavo-pdu: the text does not fit one message (at most 70 characters)\n");
        return 2;
    }
    std::memcpy(f.text, gbk.data(), gbk.size());
    f.pid = 0;
    f.dcs = 8;

    CSms sms;
    char pdu[512];
    if (sms.EncodePdu(f, pdu, sizeof pdu) == 0) {
        std::fprintf(stderr, "kavo-pdu: the text does not fit one message (at most 70 characters)\n");
        return 2;
    }
    std::printf("%s\n", pdu);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavo-pdu", kUsage))
        return 0;
    if (argc >= 2 && std::strcmp(argv[1], "--submit") == 0) {
        if (argc != 4) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        return Submit(argv[2], argv[3]);
    }
    if (argc != 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::cout << Describe(line) << '\n' << std::flush;
    }
    return 0;
}
