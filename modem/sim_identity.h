// What a modem's answers tell of itself and its SIM (3GPP TS 27.007): maker, model, firmware,
// IMEI, IMSI, ICCID and the network operator.
#pragma once

#include <string>

// The IMSI of an answer to "AT+CIMI": the first line of 6 to 15 digits alone (some modems put
// "+CIMI: " before them) within the first count bytes; empty when there is none.
std::string ImsiIn(const char* answer, int count);

// Who the modem is, as read after a start; a field the modem refused or left empty is empty.
struct ModemIdentity {
    std::string manufacturer;  // AT+CGMI
    std::string model;         // AT+CGMM
    std::string firmware;      // AT+CGMR
    std::string imei;          // AT+CGSN
    std::string imsi;          // AT+CIMI (the start's)
    std::string iccid;         // AT+CCID or a maker's form of it
    std::string operatorName;  // AT+COPS?

    bool operator==(const ModemIdentity&) const = default;
};

// The text of an answer to "AT+CGMI", "AT+CGMM" or "AT+CGMR": its first information line,
// without the command's name ("+CGMI: ", also "Revision: " of firmware answers) and quotes,
// printable ASCII only, at most 64 characters. Empty for an answer without "OK" or without
// such a line (an echo, a blank line and the final result are none).
std::string InfoTextIn(const char* answer, int count);
// The IMEI of an answer to "AT+CGSN": 14 to 17 digits alone on a line ("+CGSN: " and quotes
// allowed); empty when there is none.
std::string ImeiIn(const char* answer, int count);
// The ICCID of an answer to "AT+CCID" (or "AT^ICCID?", "AT+QCCID", "AT+ICCID", "AT+CICCID"):
// 18 to 22 digits after the command's name, without the padding F at its end; empty when
// there is none.
std::string IccidIn(const char* answer, int count);
// The operator of an answer to "AT+COPS?": the quoted <oper> of "+COPS: <mode>,<format>,
// "<oper>"[,<AcT>]" (a name, or digits in the numeric format); empty when the modem is on no
// network.
std::string OperatorIn(const char* answer, int count);
