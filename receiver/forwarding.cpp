#include "receiver/forwarding.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "modem/codepage.h"
#include "receiver/global.h"
#include "receiver/health.h"
#include "receiver/message_fields.h"
#include "receiver/status_texts.h"
#include "service/sms_auth.h"

namespace {

// Messages from this number are never forwarded.
const char kBlockedSender[] = "13800138000";
// China's country code, cut from a sender in international form.
const char kCountryCode[] = "86";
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

// Whether a GBK text holds something to forward: anything but blanks (the ideographic space
// A1A1 among them) and control characters.
bool HoldsText(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x81 && b <= 0xFE && i + 1 < text.size()) {
            if (b != 0xA1 || static_cast<unsigned char>(text[i + 1]) != 0xA1)
                return true;
            ++i;
        } else if (b > 0x20 && b != 0x7F) {
            return true;
        }
    }
    return false;
}

// Whether octets kept as they came read as text: no control characters but line breaks and
// tabs. An MMS notice or a ringtone holds many.
bool ReadsAsText(const std::string& octets)
{
    return std::none_of(octets.begin(), octets.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F;
    });
}

// "SIM卡位置3", "短信猫内存位置3": where a stored message lies.
std::string PlaceOf(int32_t simIndex)
{
    if (simIndex >= kReportStorageIndexBase)
        return "状态报告存储位置" + std::to_string(simIndex - kReportStorageIndexBase);
    if (simIndex >= kModemStorageIndexBase)
        return "短信猫存储位置" + std::to_string(simIndex - kModemStorageIndexBase);
    if (simIndex >= kPhoneMemoryIndexBase)
        return "短信猫内存位置" + std::to_string(simIndex - kPhoneMemoryIndexBase);
    return "SIM卡位置" + std::to_string(simIndex);
}

} // namespace

ForwardDecision JudgeMessage(const std::string& sender, const std::string& text, bool checkText,
                             UserDataKind userData)
{
    ForwardDecision d;

    std::string mobile = sender;
    if (mobile.starts_with(kCountryCode))
        mobile.erase(0, sizeof kCountryCode - 1);

    if (userData != UserDataKind::Text && !ReadsAsText(text))
        d.cause = userData == UserDataKind::Compressed ? "compressed" : "binary-data";
    else if (checkText && !HoldsText(text))
        d.cause = "empty";
    else if (mobile.compare(0, sizeof kBlockedSender - 1, kBlockedSender) == 0)
        d.cause = "blocked-sender";
    if (!d.cause.empty())
        return d;

    d.forward = true;
    d.mobile = std::move(mobile);
    d.content = text;
    return d;
}

ForwardDecision JudgeRecord(const SmsRecord& rec)
{
    if (rec.kind == RecordKind::StatusReport) {
        ForwardDecision d;
        d.cause = "status-report";
        return d;
    }
    // The record's length counts, never beyond its buffer.
    const size_t length = static_cast<size_t>(std::clamp<int32_t>(rec.textLength, 0, kMaxText));
    return JudgeMessage(std::string(rec.sender, strnlen(rec.sender, sizeof rec.sender)),
                        std::string(rec.text, length), true, rec.userData);
}

void TellSkipped(const std::string& cause, const std::string& sender)
{
    Health().NoteSkipped(cause);
    std::string line = cause == "status-report"   ? status_text::kSkippedStatusReport
                       : cause == "binary-data"   ? status_text::kSkippedBinary
                       : cause == "compressed"    ? status_text::kSkippedCompressed
                       : cause == "blocked-sender" ? status_text::kSkippedBlocked
                                                   : status_text::kSkippedEmpty;
    if (!sender.empty())
        line += "（" + GbkToUtf8(sender) + "）";
    ShowStatus(line);
}

void TellKeptStored(CManageMMS::Kept why, int32_t simIndex, const std::string& pdu, const std::string& answer)
{
    // The PDU last told of at each place; a message that stays is listed at every pass.
    static std::mutex& lock = *new std::mutex;
    static std::map<int32_t, std::string>& told = *new std::map<int32_t, std::string>;
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string& last = told[simIndex];
        if (last == pdu)
            return;
        last = pdu;
    }
    using Kept = CManageMMS::Kept;
    if (why == Kept::ReadDiffers || why == Kept::StorageNotOffered) {
        const std::string line = std::string(why == Kept::ReadDiffers ? status_text::kKeptReadDiffers
                                                                      : status_text::kKeptNotOffered)
                                 + "（" + PlaceOf(simIndex) + "）";
        ShowStatus(line);
        LogLine(answer.empty() ? line : line + ": " + answer);
        return;
    }
    const bool outgoing = why == Kept::Outgoing;
    Health().NoteSkipped(outgoing ? "outgoing" : "undecodable");
    ShowStatus(std::string(outgoing ? status_text::kKeptOutgoing : status_text::kKeptUndecodable) + "（" +
               PlaceOf(simIndex) + "）");
}

CLongMessages& LongMessages()
{
    static CLongMessages& held = *new CLongMessages;
    return held;
}

ForwardOutcome ForwardQueuedMessages(CMyDatabase& queue, CLongMessages& held, std::time_t now)
{
    ForwardOutcome outcome;
    // Delivery marks a full disk refused earlier are written first.
    queue.RetryPending();
    // Read before the queue is found empty, so that what the SIM's pass queued is in by then.
    const bool simTakenIn = AppState.simTakenIn.load() != 0;
    CSmsAuth service(AppState.serverAddress, static_cast<unsigned int>(AppState.serverPort), AppState.serviceSecurity);
    for (;;) {
        std::optional<SmsDelivery> next = held.Next(now, false);
        if (!next) {
            // Only what is ready goes on; a part waits for the rest of its group.
            if (SmsRecord* rec = queue.Pop()) {
                // A status report was kept until seen; it is no message to forward.
                if (rec->kind == RecordKind::StatusReport) {
                    TellSkipped(JudgeRecord(*rec).cause, "");
                    queue.Release(rec);
                } else {
                    held.Add(rec, now);
                }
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
        // A duplicate part has no text: it only leaves the queue.
        const ForwardDecision decision =
            d.texts.empty() ? ForwardDecision{} : JudgeMessage(d.sender, d.texts.front(), d.checkText, d.userData);
        if (!d.texts.empty() && !decision.forward)
            TellSkipped(decision.cause, d.sender);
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
