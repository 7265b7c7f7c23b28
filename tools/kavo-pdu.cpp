// kavo-pdu: reads PDUs exactly as the receiving client reads a listing and says what the
// client would do with each, and writes the PDU the port test tool would send.
//
//   kavo-pdu < lines          PDU lines (each may follow its "+CMGL:" or "+CMGR:" head line)
//                             -> one JSON object per PDU line
//   kavo-pdu --submit NUMBER TEXT   the SMS-SUBMIT PDU for TEXT (UTF-8) to NUMBER, UCS2, PID 0
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "base/program_options.h"
#include "modem/codepage.h"
#include "modem/modem.h"
#include "modem/pdu_codec.h"
#include "receiver/forwarding.h"
#include "tools/json_text.h"

namespace {

const char kUsage[] =
    "Usage: kavo-pdu < PDU lines\n"
    "       kavo-pdu --submit NUMBER TEXT\n"
    "The installer's diagnostic of PDUs. Reads PDU lines in hex as the modem lists them (a line\n"
    "may follow its \"+CMGL:\" or \"+CMGR:\" head, whose length the client weighs as well; echoed\n"
    "commands, result codes and other \"+\" lines of a pasted exchange are passed over) and\n"
    "writes one JSON object per PDU line: the fields the receiving client reads from it and what\n"
    "the client does with it (\"client\"): \"forward\" (to \"mobile\"), \"skip\" (taken off the\n"
    "SIM without forwarding, for \"cause\") or \"keep\" (left on the SIM, for \"cause\"). With\n"
    "--submit writes the SMS-SUBMIT PDU that the port test tool would send for TEXT (UTF-8) to\n"
    "NUMBER. Exit code 2 on wrong use.\n"
    "\n"
    "  --submit NUMBER TEXT  the SMS-SUBMIT PDU (UCS2, PID 0)\n"
    "  -h, --help            show this help and end\n"
    "      --version         show the version and end\n";

// Writes two uppercase digits per byte, high half first, so byte 0xB0 becomes "B0". The count
// comes from the caller, so zero bytes inside the data are written too, and n of 0 gives an empty
// string.
std::string Hex(const char* bytes, int n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < n; ++i) {
        // Where char is signed, a byte of 0x80 or more would be negative, and the shift below
        // would index before the digit table.
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

bool IsHex(char c)
{
    // isxdigit is undefined for negative values other than EOF, hence the cast.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Why the client leaves a line on the SIM as a message that does not decode.
std::string WhyUndecodable(CSms& sms, const std::string& line, int headLength)
{
    // Counts the leading hex digits; the checks below depend on where that run ends.
    size_t hex = 0;
    while (hex < line.size() && IsHex(line[hex]))
        ++hex;
    if (line.empty())
        return "empty line";
    // Trailing characters are tolerated as long as no hex digit follows them: "0791--" passes with
    // a run of 4, while "07 91" is refused because digits resume after the space.
    if (hex == 0 || line.find_first_of("0123456789ABCDEFabcdef", hex) != std::string::npos)
        return "not hexadecimal";
    if (hex % 2 != 0)
        return "odd number of hex digits";
    // Decodes again only to fill the walk, which tells how far the decoder got. The result is
    // ignored, as the caller comes here only after ReadListedPdu has failed.
    PduFields f;
    PduWalk walk;
    sms.DecodePdu(line.substr(0, hex).c_str(), f, &walk);
    if (!walk.headerComplete)
        return "too short: the PDU ends before TP-UDL";
    // A negative headLength means that no head line came with the PDU, so its length is not
    // mentioned.
    const std::string head = headLength >= 0 ? " and the head's length " + std::to_string(headLength) + " is not the PDU's" : "";
    if (!walk.dataComplete)
        return "user data shorter than TP-UDL says" + head;
    return "data after the user data" + head;
}

const char* TypeName(PduType type)
{
    switch (type) {
    case PduType::Submit:
        return "submit";
    case PduType::StatusReport:
        return "status-report";
    default:
        return "deliver";
    }
}

const char* DataName(UserDataKind kind)
{
    switch (kind) {
    case UserDataKind::EightBitData:
        return "8bit";
    case UserDataKind::Compressed:
        return "compressed";
    default:
        return "text";
    }
}

// Builds the JSON object by hand, in a fixed key order. A line that ReadListedPdu refuses gets a
// short object with the reason from WhyUndecodable; otherwise the fields come from the decoded
// PDU, and the text and verdict from the record made of it.
std::string Describe(const std::string& line, int headLength)
{
    CSms sms;
    PduFields f;
    int32_t length = 0;
    if (!ReadListedPdu(sms, line, headLength, f, length))
        return "{\"error\":" + JsonString(WhyUndecodable(sms, line, headLength)) +
               ",\"client\":\"keep\",\"cause\":\"undecodable\"}";

    // The record the client would queue, judged as its forwarder judges it.
    SmsRecord rec;
    FillRecord(rec, f, length);
    const ForwardDecision decision = JudgeRecord(rec);
    const char* address = f.type == PduType::Submit         ? "destination"
                          : f.type == PduType::StatusReport ? "recipient"
                                                            : "sender";

    std::string json = "{\"type\":" + JsonString(TypeName(f.type));
    // Number, text and mobile are held in GBK and must become UTF-8 before they go into the JSON.
    json += ",\"" + std::string(address) + "\":" + JsonString(GbkToUtf8(f.number));
    json += ",\"scts\":" + JsonString(f.timeStamp);
    if (f.type == PduType::StatusReport)
        json += ",\"status\":" + std::to_string(f.status);
    json += ",\"pid\":" + std::to_string(f.pid);
    json += ",\"dcs\":" + std::to_string(f.dcs);
    json += ",\"data\":" + JsonString(DataName(f.userData));
    json += ",\"length\":" + std::to_string(rec.textLength);
    // The explicit length keeps the text whole even if it contains a zero byte. "length" counts
    // these GBK bytes, not characters: two Chinese characters count as 4.
    json += ",\"text\":" + JsonString(GbkToUtf8(std::string(rec.text, static_cast<size_t>(rec.textLength))));
    // The bytes before conversion, so that what GbkToUtf8 made of them can be checked.
    json += ",\"text_hex\":" + JsonString(Hex(rec.text, rec.textLength));
    // A total of 0 marks a message that is not part of a concatenated one; its "concat" is null,
    // so the key is present either way.
    if (f.concatTotal > 0) {
        json += ",\"concat\":{\"ref\":" + std::to_string(f.concatRef) + ",\"ref_bits\":" +
                std::to_string(f.concatRefBits) +
                ",\"total\":" + std::to_string(f.concatTotal) + ",\"seq\":" + std::to_string(f.concatSeq) + "}";
    } else {
        json += ",\"concat\":null";
    }
    // Tested before the decision: an outgoing message is reported as kept whatever JudgeRecord
    // said.
    if (f.type == PduType::Submit)
        json += ",\"client\":\"keep\",\"cause\":\"outgoing\"";
    else if (decision.forward)
        json += ",\"client\":\"forward\",\"mobile\":" + JsonString(GbkToUtf8(decision.mobile));
    else
        json += ",\"client\":\"skip\",\"cause\":" + JsonString(decision.cause);
    return json + "}";
}


int Submit(const char* number, const char* utf8Text)
{
    PduFields f;
    const size_t digits = std::strlen(number);
    if (digits == 0 || digits >= sizeof f.number || std::strspn(number, "0123456789") != digits) {
        std::fprintf(stderr, "kavo-pdu: the number must be 1 to 20 decimal digits: %s\n", number);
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
    int headLength = -1;  // of the head line just read, for the PDU line after it
    while (std::getline(std::cin, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.rfind("+CMGL:", 0) == 0 || line.rfind("+CMGR:", 0) == 0) {
            headLength = HeadLength(line);
            continue;
        }
        // The rest of a pasted exchange: the command's echo, result codes, other answers.
        if (line.rfind("AT", 0) == 0 || line.rfind("at", 0) == 0 || line == "OK" || line == "ERROR" ||
            line.rfind('+', 0) == 0)
            continue;
        std::cout << Describe(line, headLength) << '\n' << std::flush;
        headLength = -1;
    }
    return 0;
}
