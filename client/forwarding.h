// The forwarding pass: hands the queued received messages to the service one by one.
#pragma once

#include <string>

#include "modem/sms_queue.h"

// What the pass makes of one record: forwarded with this mobile number and content, or
// dropped. A pure function over the record, so the rules are reachable without a server.
struct ForwardDecision {
    bool forward = false;
    std::string mobile;
    std::string content;
};
ForwardDecision JudgeRecord(const SmsRecord& rec);

// What one pass did: how many messages the service took, and whether it refused one.
struct ForwardOutcome {
    int delivered = 0;
    bool refused = false;
};

// Forwards under AppState.userName to the service at AppState.serverAddress/serverPort.
// Delivered and dropped records are released; the first refused one goes back to the front
// of the queue, so that no later message overtakes it, and ends the pass.
ForwardOutcome ForwardQueuedMessages(CMyDatabase& queue);
