// The forwarding pass: hands the queued received messages to the service one by one.
#pragma once

#include <ctime>
#include <string>

#include "modem/sms_queue.h"
#include "receiver/long_messages.h"

// What the pass makes of one record: forwarded with this mobile number and content, or
// dropped. A pure function over the record, so the rules are reachable without a server.
struct ForwardDecision {
    bool forward = false;
    std::string mobile;
    std::string content;
};
ForwardDecision JudgeRecord(const SmsRecord& rec);
// The same rules over a sender and a text: the sender's country code is cut and a blocked
// sender dropped; with checkText a text whose first or second byte is 0x20 or below too.
ForwardDecision JudgeMessage(const std::string& sender, const std::string& text, bool checkText = true);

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
