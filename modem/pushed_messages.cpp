// Messages and status reports that the modem hands over directly instead of storing them:
// read from the framer's item, queued, acknowledged; and the new-message indications that a
// modem switches off when an acknowledgement does not come, set again.
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "modem/answer_fields.h"
#include "modem/final_result.h"
#include "modem/modem.h"
#include "modem/sms_queue.h"

namespace {

// Pushes taken in one go: each acknowledgement may bring the one that waited behind it.
constexpr int kMostPushedAtOnce = 32;

// The value of field number field (0 the first) of fields, or -1.
int FieldValue(AnswerFields fields, int field)
{
    if (field > 0 && !fields.Skip(field))
        return -1;
    return fields.Number().value_or(-1);
}

// <mt> and <ds> of the AT+CNMI fields <mode>,<mt>,<bm>,<ds>,<bfr>.
std::pair<int, int> RoutingOf(const AnswerFields& fields)
{
    return {FieldValue(fields, 1), FieldValue(fields, 3)};
}

}  // namespace

PushedPdu ReadPushed(CSms& sms, std::string_view item)
{
    PushedPdu pushed;
    AnswerLines lines(item.data(), static_cast<int>(item.size()));
    const std::optional<std::string_view> head = lines.Next();
    if (!head)
        return pushed;
    std::optional<AnswerFields> fields = AnswerFields::Of(*head, "+CDS");
    pushed.report = fields.has_value();
    int headLength = -1;
    if (pushed.report) {
        headLength = fields->Number().value_or(-1);
    } else if (AnswerFields::Of(*head, "+CMT")) {
        headLength = HeadLength(*head);
    } else {
        return pushed;
    }
    const std::optional<std::string_view> line = lines.Next();
    if (!line)
        return pushed;
    pushed.decoded = ReadListedPdu(sms, *line, headLength, pushed.fields, pushed.length)
                     && pushed.fields.type != PduType::Submit;
    return pushed;
}

CManageMMS::CManageMMS()
{
    // The port test tool queues nothing of what the modem hands over.
    if constexpr (!kPortTestBuild)
        m_notes.framed = [this](std::string_view item) { return TakeFramed(item); };
}

bool CManageMMS::TakeFramed(std::string_view item)
{
    FramedPush push;
    push.item.assign(item);
    const PushedPdu pushed = ReadPushed(m_pushedSms, item);
    push.report = pushed.report;
    push.decoded = pushed.decoded;
    // A status report is never forwarded: nothing of it needs keeping.
    push.kept = pushed.report;
    if (!pushed.report && pushed.decoded) {
        // Queued (and so journalled) before anything else happens to it.
        SmsRecord* rec = new (std::nothrow) SmsRecord;
        if (rec) {
            FillRecord(*rec, pushed.fields, pushed.length);
            rec->simIndex = kNoStorageCopy;
            std::snprintf(rec->imsi, sizeof rec->imsi, "%.15s", m_imsi.c_str());
            rec->next = nullptr;
            // Before the start has read the IMSI, the message waits for it in the queue.
            push.kept = g_smsQueue.Push(rec, m_imsi.empty());
        }
    }
    if (m_framedPushes.size() >= ExchangeNotes::kMostPushed)
        m_framedPushes.pop_front();
    m_framedPushes.push_back(std::move(push));
    return true;
}

CManageMMS::PushedTaken CManageMMS::TakePushed()
{
    PushedTaken taken;
    for (int n = 0; n < kMostPushedAtOnce && PushedWaiting(); ++n) {
        if (m_framedPushes.empty()) {
            const std::string item = std::move(m_notes.pushed.front());
            m_notes.pushed.pop_front();
            TakeFramed(item);
        }
        const FramedPush push = std::move(m_framedPushes.front());
        m_framedPushes.pop_front();
        m_pushesSeen = true;
        if (push.report) {
            ++taken.reports;
        } else if (!push.decoded) {
            ++taken.undecodable;
            taken.lastUndecodable = push.item;
        } else {
            ++taken.messages;
            if (!push.kept)
                ++taken.notKept;
        }
        // Unacknowledged, the modem hands it over again or stores it.
        if (!m_acknowledgesPushed || !push.kept || !m_port.IsOpen())
            continue;
        if (!Acknowledge() && !taken.indicationsSetAgain) {
            taken.indicationsSetAgain = true;
            taken.indicationsRefused = !SetIndications();
        }
    }
    return taken;
}

bool CManageMMS::Acknowledge()
{
    char answer[128];
    int count = ShortExchange(m_port, m_acknowledgement, 0, answer, &m_notes);
    if (FinalResultOf(answer, count).Ok())
        return true;
    NoteFailure(m_acknowledgement, answer, count);
    // "+CMS ERROR: 340": nothing waited for it any more. Another refusal may be of the bare
    // form, which some modems take in text mode only: PDU mode has it with <n> 0.
    const bool late = FinalResultOf(answer, count).IsCms(kCmsNoCnmaExpected);
    static constexpr char kWithZero[] = "AT+CNMA=0\r\n";
    if (count <= 0 || late || m_acknowledgement == kWithZero)
        return false;
    count = ShortExchange(m_port, kWithZero, 0, answer, &m_notes);
    if (!FinalResultOf(answer, count).Ok())
        return false;
    m_acknowledgement = kWithZero;
    m_failedStep.clear();
    return true;
}

bool CManageMMS::SetIndications()
{
    const std::string command = IndicationsCommand();
    char answer[128];
    const int count = ShortExchange(m_port, command.c_str(), 0, answer, &m_notes);
    if (FinalResultOf(answer, count).Ok())
        return true;
    NoteFailure(command, answer, count);
    return false;
}

bool CManageMMS::MendIndications()
{
    char answer[128];
    const int count = ShortExchange(m_port, "AT+CNMI?\r\n", 0, answer, &m_notes);
    const std::optional<AnswerFields> now = FieldsIn(answer, count, "+CNMI");
    if (!FinalResultOf(answer, count).Ok() || !now)
        return false;  // a modem that does not say is left as it is
    const std::string command = IndicationsCommand();
    const size_t values = command.find('=');
    if (values == std::string::npos)
        return false;
    const std::string_view set = std::string_view(command).substr(values + 1, command.find_first_of("\r\n") - values - 1);
    const auto [mt, ds] = RoutingOf(*now);
    const auto [startMt, startDs] = RoutingOf(AnswerFields(set));
    if ((mt != 0 || startMt <= 0) && (ds != 0 || startDs <= 0))
        return false;
    return SetIndications();
}
