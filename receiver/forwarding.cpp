#include "receiver/forwarding.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>

#include "modem/codepage.h"
#include "receiver/global.h"
#include "receiver/health.h"
#include "receiver/message_fields.h"
#include "service/sms_auth.h"

namespace {

// Messages from this number are never forwarded.
const char kBlockedSender[] = "13800138000";
// Text bytes a record holds at most.
constexpr int32_t kMaxText = 511;

// Hands the delivery's next text to the service, with the extra fields when they are on.
// A link that our side refused (the address, the server's certificate) is shown: only the
// operator can mend it.
bool SubmitNext(CSmsAuth& service, const ForwardDecision& decision, const SmsDelivery& d)
{
    const std::string& text = d.texts[d.sent];
    const bool taken = AppState.extraFields
        ? service.SubmitSms(AppState.userName, decision.mobile, text, ExtraFieldsFor(d, d.sent, AppState.modemName))
        : service.SubmitSms(AppState.userName, decision.mobile, text);
    if (!taken && service.LinkRefused())
        ShowStatus("转发失败: " + GbkToUtf8(service.GetResult()));
    return taken;
}

} // namespace

ForwardDecision JudgeMessage(const std::string& sender, const std::string& text, bool checkText)
{
    ForwardDecision d;

    // A leading '8' is the country code 86.
    std::string mobile = sender;
    if (!mobile.empty() && mobile[0] == '8')
        mobile.erase(0, 2);

    // A 7-bit text may hold zero bytes ('@' is septet 0), which travel as they are.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (checkText && (text.size() < 2 || bytes[0] <= 0x20 || bytes[1] <= 0x20))
        return d;

    if (mobile.compare(0, sizeof kBlockedSender - 1, kBlockedSender) == 0)
        return d;

    d.forward = true;
    d.mobile = std::move(mobile);
    d.content = text;
    return d;
}

ForwardDecision JudgeRecord(const SmsRecord& rec)
{
    // The record's length counts, never beyond its buffer.
    const size_t length = static_cast<size_t>(std::clamp<int32_t>(rec.textLength, 0, kMaxText));
    return JudgeMessage(std::string(rec.sender, strnlen(rec.sender, sizeof rec.sender)),
                        std::string(rec.text, length));
}

CLongMessages& LongMessages()
{
    static CLongMessages& held = *new CLongMessages;
    return held;
}

ForwardOutcome ForwardQueuedMessages(CMyDatabase& queue, CLongMessages& held, std::time_t now)
{
    ForwardOutcome outcome;
    // Read before the queue is found empty, so that what the SIM's pass queued is in by then.
    const bool simTakenIn = AppState.simTakenIn.load() != 0;
    CSmsAuth service(AppState.serverAddress, static_cast<unsigned int>(AppState.serverPort), AppState.serviceSecurity);
    for (;;) {
        std::optional<SmsDelivery> next = held.Next(now, false);
        if (!next) {
            // Only what is ready goes on; a part waits for the rest of its group.
            if (SmsRecord* rec = queue.Pop()) {
                held.Add(rec, now);
                continue;
            }
            // A group is judged overdue only with every queued part taken in, and not before
            // the SIM has been read since the start.
            if (simTakenIn)
                next = held.Next(now, true);
            if (!next)
                break;
        }
        SmsDelivery& d = *next;
        const ForwardDecision decision =
            d.texts.empty() ? ForwardDecision{} : JudgeMessage(d.sender, d.texts.front(), d.checkText);
        if (decision.forward && d.incomplete) {
            ShowStatus("长短信未收全，已分条转发！");
            d.incomplete = false;
        }
        bool refused = false;
        while (decision.forward && d.sent < d.texts.size()) {
            if (!SubmitNext(service, decision, d)) {
                refused = true;
                break;
            }
            ++d.sent;
        }
        if (refused) {
            Health().NoteForwardFailed(service.GetResult());
            // Kept for a later pass, still ahead of everything after it.
            held.PutBack(std::move(d));
            outcome.refused = true;
            return outcome;
        }
        if (decision.forward) {
            Health().NoteForwarded(std::time(nullptr));
            ++outcome.delivered;
        }
        for (SmsRecord* rec : d.records)
            queue.Release(rec);
    }
    return outcome;
}

ForwardOutcome ForwardQueuedMessages(CMyDatabase& queue)
{
    return ForwardQueuedMessages(queue, LongMessages(), std::time(nullptr));
}
