// The forwarding pass: hands the queued received messages to the service one by one.
#pragma once

#include <ctime>
#include <string>

#include "modem/modem.h"
#include "modem/sms_queue.h"
#include "receiver/long_messages.h"

// What the pass makes of one record: forwarded with this mobile number and content, or
// skipped for a cause. A pure function over the record, so the rules are reachable without a
// server.
struct ForwardDecision {
    bool forward = false;
    std::string mobile;
    std::string content;
    // Why it is not forwarded, as the health counts it: "status-report", "binary-data",
    // "compressed", "empty", "blocked-sender". Empty when it is forwarded.
    std::string cause;
};
ForwardDecision JudgeRecord(const SmsRecord& rec);
// The same rules over a sender and a text: the sender's country code 86 is cut; user data
// of octets (8-bit data, compressed text) that do not read as text is skipped; with
// checkText a text of nothing but blanks and control characters too; and a blocked sender.
ForwardDecision JudgeMessage(const std::string& sender, const std::string& text, bool checkText = true,
                             UserDataKind userData = UserDataKind::Text);

// Counts a message that is not forwarded by its cause and says so on the status line, with
// the sender (GBK) when there is one.
void TellSkipped(const std::string& cause, const std::string& sender);
// The modem's note of a listed message that stays in its storage: counted and said once
// for each message (storage place and PDU), however many passes list it again. One whose read
// differs is said in the log too, with the modem's answer.
void TellKeptStored(CManageMMS::Kept why, int32_t simIndex, const std::string& pdu, const std::string& answer = {});

// The program's long messages in waiting: parts taken from the queue stay here, and in the
// journal, until their group is whole. Never destroyed, like the queue.
CLongMessages& LongMessages();

// What one pass did: how many messages the service took, and whether it refused one.
struct ForwardOutcome {
    int delivered = 0;
    bool refused = false;
};

// Forwards under AppState.userName to the service at AppState.serverAddress/serverPort what
// is ready: the queued messages in order, each long one once its parts are all there (or
// part by part when they stayed incomplete too long). Delivered and dropped records are
// released; the first refused message stays first in line, so that no later one overtakes
// it, and ends the pass. Long messages still incomplete are judged overdue only once
// AppState.simTakenIn is set.
ForwardOutcome ForwardQueuedMessages(CMyDatabase& queue, CLongMessages& held, std::time_t now);
ForwardOutcome ForwardQueuedMessages(CMyDatabase& queue);
