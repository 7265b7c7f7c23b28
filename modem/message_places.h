// Where messages are announced and what their reads show: the indication's place, the PDU of
// a read answer and the read-back check, the storage a selection confirmed, the queue record
// filled from a decoded PDU. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modem/pdu_codec.h"
#include "modem/sms_queue.h"

// A place that an indication names: "+CMTI: \"ME\",3" a message stored at index 3 of the
// modem's memory, "+CDSI: \"SR\",0" a status report.
struct AnnouncedPlace {
    std::string storage;
    int index = -1;
    bool report = false;
};
// The place a "+CMTI:" or "+CDSI:" line (without its line end) names; nothing for another
// line or one that names no storage and index.
[[nodiscard]] std::optional<AnnouncedPlace> AnnouncedIn(std::string_view line);

// Fills rec from a listed message's fields and the length its decode returned (capped at the
// record's 511 bytes), with the local clock as receipt time. Leaves simIndex and next alone.
void FillRecord(SmsRecord& rec, const PduFields& fields, int32_t length);
// Whether an answer to "AT+CMGR" is a PDU-mode read of the message listed as pdu: the head
// line "+CMGR: <stat>,[<alpha>],<length>", then pdu (hex in either case, trailing blanks
// aside), then "OK". A text-mode read, an error or another message is not.
[[nodiscard]] bool ReadAnswerShows(const char* answer, int count, std::string_view pdu);
// Whether an answer to "AT+CPMS=..." selected storage ("SM", "ME"): it ends on "OK" and,
// where it names the first storage, names that one.
[[nodiscard]] bool StorageSelected(const char* answer, int count, std::string_view storage);
// The PDU line of an answer to "AT+CMGR" in PDU mode, and the <length> of its head (-1 when it
// gives none): the head line, the PDU, then "OK". Nothing for an empty place (a bare "OK"),
// a text-mode read or an error.
[[nodiscard]] std::optional<std::string_view> ReadAnswerPdu(const char* answer, int count, int* headLength = nullptr);

[[nodiscard]] bool IsHexDigit(char c);
