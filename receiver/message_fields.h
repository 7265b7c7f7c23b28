// What a forward tells the service of its message when the extra fields are on: an id that
// stays the same for one message (retries, restarts, the same message read twice off the
// SIM), when the service centre took it, and which modem received it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "modem/sms_queue.h"
#include "receiver/long_messages.h"
#include "service/sms_auth.h"

// 32 lower-case hex digits: the first half of SHA-256 over the SIM's IMSI and, for each
// record in order (the parts of a long message in their order), its sender, TP-SCTS,
// concatenation reference, its width, the number of parts, the part's place and its text.
std::string MessageId(const std::vector<SmsRecord*>& records);

// The id of one piece of a text that goes in several: each piece is a request of its own.
std::string PieceId(const std::string& messageId, size_t piece);

// The digits of a TP-SCTS (YYMMDDhhmmss, then the time zone in quarter hours, its tens
// digit carrying the sign in bit 3) as ISO 8601, "2026-12-14T20:00:00+08:00"; without the
// zone ("2026-12-14T20:00:00") when there is none; empty when the time is no time.
std::string SentIso8601(std::string_view scts);

// The extra fields of piece (0 for a text that goes whole) of a delivery; the modem is
// modemName, else the IMSI of the SIM that received the message.
SmsExtraFields ExtraFieldsFor(const SmsDelivery& delivery, size_t piece, const std::string& modemName);
