// SMS PDU codec: SMS-DELIVER decoding and SMS-SUBMIT encoding in the hexadecimal form of
// PDU mode, with the conversions between UCS2, the GSM 7-bit alphabet and GBK.
#pragma once

#include <cstddef>
#include <cstdint>

struct PduFields {
    char scNumber[16] = {};   // service-centre address digits
    char number[16] = {};     // originating (received) or destination (sent) address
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
};

// How far DecodePdu got through one PDU, for callers that must tell a PDU from garbage.
struct PduWalk {
    bool headerComplete = false;  // every field up to and including TP-UDL was present
    bool dataComplete = false;    // the user data was as long as TP-UDL says
    int octetsRead = 0;           // octets taken from the text (service-centre address included)
    int hexChars = 0;             // hex digits read before the walk stopped
};

// Plain base structure of the codec; it carries no state.
struct _FSC {};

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
