#include "client/forwarding.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "client/global.h"
#include "client/health.h"
#include "service/sms_auth.h"

namespace {

// Messages from this number are never forwarded.
const char kBlockedSender[] = "13800138000";
// Text bytes a record holds at most.
constexpr int32_t kMaxText = 511;

} // namespace

ForwardDecision JudgeRecord(const SmsRecord& rec)
{
    ForwardDecision d;

    // A leading '8' is the country code 86.
    std::string mobile(rec.sender, strnlen(rec.sender, sizeof rec.sender));
    if (!mobile.empty() && mobile[0] == '8')
        mobile.erase(0, 2);

    // The record's length counts, never beyond its buffer: a 7-bit text may hold zero bytes
    // ('@' is septet 0), which travel as they are.
    const size_t length = static_cast<size_t>(std::clamp<int32_t>(rec.textLength, 0, kMaxText));
    const auto* text = reinterpret_cast<const unsigned char*>(rec.text);
    if (length < 2 || text[0] <= 0x20 || text[1] <= 0x20)
        return d;

    if (mobile.compare(0, sizeof kBlockedSender - 1, kBlockedSender) == 0)
        return d;

    d.forward = true;
    d.mobile = std::move(mobile);
    d.content.assign(rec.text, length);
    return d;
}

ForwardOutcome ForwardQueuedMessages(CMyDatabase& queue)
{
    ForwardOutcome outcome;
    CSmsAuth service(AppState.serverAddress, static_cast<unsigned int>(AppState.serverPort));
    while (SmsRecord* rec = queue.Pop()) {
        const ForwardDecision d = JudgeRecord(*rec);
        if (!d.forward) {
            queue.Release(rec);
            continue;
        }
        if (!service.SubmitSms(AppState.userName, d.mobile, d.content)) {
            Health().NoteForwardFailed(service.GetResult());
            // Kept for a later pass, still ahead of the records queued after it.
            queue.PushFront(rec);
            outcome.refused = true;
            return outcome;
        }
        Health().NoteForwarded(std::time(nullptr));
        queue.Release(rec);
        ++outcome.delivered;
    }
    return outcome;
}
