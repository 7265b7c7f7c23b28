// SMS PDU codec: decoding of the stored transfer units (SMS-DELIVER, and SMS-SUBMIT and
// SMS-STATUS-REPORT to tell them apart) and SMS-SUBMIT encoding in the hexadecimal form of PDU
// mode, with the conversions between UCS2, the GSM 7-bit alphabet and GBK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The kind of a transfer unit, by TP-MTI in its first octet (TS 23.040 9.2.3.1). A stored
// MTI 01 is a message the phone sent; the reserved value 11 is read as an SMS-DELIVER, as
// TS 23.040 tells a receiving phone to.
enum class PduType : uint8_t { Deliver = 0, Submit = 1, StatusReport = 2 };

// What the user data holds, by the group of TP-DCS (TS 23.038 4): text (GSM 7-bit or UCS2,
// decoded to GBK), or octets that are kept as they are: 8-bit data, or compressed text.
enum class UserDataKind : uint8_t { Text = 0, EightBitData = 1, Compressed = 2 };

struct PduFields {
    // Addresses hold up to 20 digits (TS 23.040 9.1.2.5), and a zero.
    char scNumber[21] = {};   // service-centre address digits
    char number[21] = {};     // originating (received), destination (sent) or recipient
                              // (status report) address
    uint8_t pid = 0;          // TP-PID
    uint8_t dcs = 0;          // TP-DCS
    char timeStamp[16] = {};  // the 14 TP-SCTS digits in reading order
    char text[512] = {};      // user data as GBK text, zero-terminated
    int32_t textLength = 0;   // what the decoder returned
    int32_t index = 0;        // storage index from the listing
    // Concatenated-message information from the user-data header (IE 00 or 08);
    // concatTotal is 0 when the message is not a part of a longer one.
    int32_t concatRef = 0;
    int32_t concatTotal = 0;
    int32_t concatSeq = 0;
    int32_t concatRefBits = 0;  // 8 (IE 00) or 16 (IE 08); 0 when not a part
    PduType type = PduType::Deliver;
    UserDataKind userData = UserDataKind::Text;
    uint8_t status = 0;  // TP-ST of a status report
};

// How far DecodePdu got through one PDU, for callers that must tell a PDU from garbage.
struct PduWalk {
    bool headerComplete = false;  // every field up to and including TP-UDL was present (of a
                                  // status report: up to TP-ST)
    bool dataComplete = false;    // the user data was as long as TP-UDL says (of a status
                                  // report: its optional fields were whole)
    int octetsRead = 0;           // octets taken from the text (service-centre address included)
    int hexChars = 0;             // hex digits read before the walk stopped
};

// Plain base structure of the codec; it carries no state.
struct _FSC {};  // NOLINT(bugprone-reserved-identifier): the name the codec's base has always had

class CSms : public _FSC {
public:
    // Decodes one PDU line (hex text, ends at the first character that is not a hex digit)
    // into fields. Returns the length of the decoded text in bytes.
    int32_t DecodePdu(const char* pdu, PduFields& fields);
    // The same, telling in walk (when not null) how far the PDU went.
    int32_t DecodePdu(const char* pdu, PduFields& fields, PduWalk* walk);

    // Writes the SMS-SUBMIT PDU for fields as zero-terminated upper-case hex into out
    // (outSize bytes). Returns the number of hex characters; 0 (and an empty text) when the
    // number or the text does not fit one message or the buffer.
    int EncodePdu(const PduFields& fields, char* out, size_t outSize);

    // Conversions shared by the decoder and the encoder.
    int HexToOctets(const char* text, uint8_t* octets, int charCount);
    int SwapDigitsIn(const char* text, char* digits, int charCount);
    int UnpackSeptets(const uint8_t* octets, char* text, int octetCount);
    int Ucs2ToAnsi(const uint8_t* octets, char* text, int octetCount);
    int CopyOctets(const uint8_t* octets, char* text, int count);
    int OctetsToHex(const uint8_t* octets, char* text, int count);
    int SwapDigitsOut(const char* digits, char* text, int count);
    int PackSeptets(const char* text, uint8_t* octets, int count);
    // GBK text to UCS2 octets, high octet first; returns the octet count, -1 (nothing
    // written) when the text needs more than maxOctets.
    int AnsiToUcs2(const char* text, uint8_t* octets, int maxOctets);
    // GSM 7-bit default alphabet septets (escape 0x1B to the extension table) to zero-
    // terminated GBK text of at most maxBytes bytes, cut at a whole character; "?" for a
    // character without a GBK form. Returns the bytes written.
    int GsmToAnsi(const char* septets, int count, char* text, int maxBytes);
    // GBK text to septets of the GSM 7-bit default alphabet and its extension table; "?" for
    // a character the alphabet lacks. Returns the septet count, -1 (nothing written) when
    // more than maxSeptets are needed.
    int AnsiToGsm(const char* text, char* septets, int maxSeptets);
};

// What TP-DCS says of the user data (TS 23.038 4).
UserDataKind UserDataOf(uint8_t dcs);

// One PDU line of a listing as the stored-message pass takes it: line is the line as the
// modem sent it, headLength the <length> of its "+CMGL:" head (-1 when it gave none). The
// PDU is the line's hex digits; a line that goes on with a hex digit after anything else is
// no PDU. The head vouches for a PDU of its length; a PDU of another length is taken when its
// own structure decodes whole, from the first octet through the user data its TP-UDL names,
// with nothing after it but the storage's padding (octets FF). Fills fields and length with
// what DecodePdu returns; false when the line is not taken.
bool ReadListedPdu(CSms& sms, std::string_view line, int headLength, PduFields& fields, int32_t& length);
// The <length> of a "+CMGL: <index>,<stat>,[<alpha>],<length>" head (or of a "+CMGR:" one): the
// number right after its last comma; -1 when there is none.
int HeadLength(std::string_view head);
