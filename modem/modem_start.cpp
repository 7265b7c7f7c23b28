// The start: the probe, the device and SIM checks, the set-up steps (with the values a modem
// offers where it refuses ours), then the first stored pass.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "modem/answer_fields.h"
#include "modem/final_result.h"
#include "modem/modem.h"
#include "modem/modem_clock.h"
#include "modem/sms_queue.h"

namespace {

// The value of one field that a refused step may take, in the order of preference: the values
// that keep what the step is for, ours first. A field the modem's "=?" answer does not have
// is left out, with all after it (the modem then takes its defaults).
struct FieldChoice {
    int preferred[3];
    int count;
};

// AT+CNMI=<mode>,<mt>,<bm>,<ds>,<bfr> (TS 27.005 3.4.1). <mode>: indications sent on at once,
// else buffered while the line is busy, else in band. <mt> 1 alone: stored and announced.
// <bm> none (or stored). <ds>: status reports stored and announced, else none (a modem that
// would only hand them over), else handed over. <bfr>: buffered ones cleared, else flushed.
constexpr FieldChoice kIndicationChoices[] = {{{1, 2, 3}, 3}, {{1}, 1}, {{0, 1}, 2}, {{2, 0, 1}, 3}, {{1, 0}, 2}};

std::string IndicationsCommand(const char* offered, int count)
{
    std::string command = "AT+CNMI=";
    int field = 0;
    for (const FieldChoice& choice : kIndicationChoices) {
        const std::optional<SupportedValues> values = SupportedIn(offered, count, "+CNMI", field);
        if (!values || values->Empty()) {
            if (field < 2)
                return {};  // no indications without <mode> and <mt>
            break;
        }
        const int* end = choice.preferred + choice.count;
        const int* chosen = std::find_if(choice.preferred, end, [&](int v) { return values->Has(v); });
        if (chosen == end)
            return {};
        if (field > 0)
            command += ',';
        command += std::to_string(*chosen);
        ++field;
    }
    return command + "\r\n";
}

}  // namespace

std::string NegotiatedCommand(std::string_view command, const char* offered, int count)
{
    if (command.starts_with("AT+CNMI="))
        return IndicationsCommand(offered, count);
    // Phase 2+ refused: phase 0, where nothing waits for an acknowledgement.
    if (command.starts_with("AT+CSMS="))
        return Supports(offered, count, "+CSMS", 0, 0) ? "AT+CSMS=0\r\n" : std::string();
    // PDU mode is the only mode the suite reads: asked once more where the modem offers it.
    if (command.starts_with("AT+CMGF="))
        return Supports(offered, count, "+CMGF", 0, 0) ? "AT+CMGF=0\r\n" : std::string();
    return {};
}

int CManageMMS::StartModem()
{
    m_failedStep.clear();
    m_acknowledgesPushed = false;
    m_negotiated.clear();
    m_indications = kIndicationsSet;
    m_storages = StorageDialect{};
    m_selected.clear();
    const int probe = CheckModem();
    if (probe != 0) {
        if constexpr (!kPortTestBuild)
            return -1;
        // The installer's modem gets a second chance: reset, let it settle, probe again.
        ResetModem();
        modem_clock::SleepFor(std::chrono::milliseconds(2000));
        const int again = CheckModem();
        if (again != 0)
            return 1;
    }
    // Echo was on until the probe, and what the modem said before it is no news.
    m_notes.boot = m_notes.echoed = false;

    if constexpr (!kPortTestBuild) {
        // Another device at the port gets neither a PIN nor a pass.
        const DeviceAnswer device = m_deviceCheck ? m_deviceCheck(false) : DeviceAnswer::Go;
        if (device == DeviceAnswer::Refuse)
            return kStartDeviceRefused;
        const int locked = UnlockSim();
        if (locked != 0)
            return locked;
        if (device == DeviceAnswer::AskAfterUnlock && m_deviceCheck(true) != DeviceAnswer::Go)
            return kStartDeviceRefused;
    }

    struct Step {
        const char* command;
        int waitMs;
        int clientCode;
        int porttestCode;
    };
    static constexpr Step kSteps[] = {
        {"AT+CMGF=0\r\n", 500, 2, 2},          // PDU mode
        {"AT+CIMI\r\n", 500, 3, 3},            // a SIM is present
        {kIndicationsSet, 500, 4, 4},           // new-message indications
        {"AT+CSMS=1\r\n", 500, 5, 5},          // message service
        {"AT+CLIP=1\r\n", 0, 6, 6},            // calling line identification, read at once
        {"AT+CSQ\r\n", 500, 6, 7},             // signal quality
        {"AT+CIMI\r\n", 500, 3, 8},            // the SIM once more
    };
    for (const Step& step : kSteps) {
        if (StopRequested())
            return -1;  // cut short for a stop, which the caller sees
        char answer[128];
        int count = NoteAnswer(answer, ShortExchange(m_port, step.command, step.waitMs, answer, &m_notes));
        // An answer without an IMSI (another command's, come late) keeps the one this object
        // read before: the IMSI is part of each message's identity, and a new one only comes
        // with another SIM.
        if (std::strcmp(step.command, "AT+CIMI\r\n") == 0)
            if (std::string imsi = FinalResultOf(answer, count).Ok() ? ImsiIn(answer, count) : std::string();
                !imsi.empty()) {
                m_imsi = std::move(imsi);
                g_smsQueue.SimImsiRead(m_imsi);
            }
        if (std::strcmp(step.command, "AT+CSMS=1\r\n") == 0)
            m_acknowledgesPushed = FinalResultOf(answer, count).Ok();
        if (const FinalResult result = FinalResultOf(answer, count); !result.Ok()) {
            NoteFailure(step.command, answer, count);
            // A setting refused is asked for what the modem offers instead; silence is not.
            const bool taken = result.Refused() && NegotiateStep(step.command, step.waitMs);
            if (!taken)
                return kPortTestBuild ? step.porttestCode : step.clientCode;
        }
    }
    // Both reads of the SIM answered without an IMSI (another command's answer, come late, or
    // none): asked again, now that what was late has come, a few times. An answer without it
    // may be another command's, and the next one its own. The IMSI is part of each forward's id.
    bool asked = false;
    bool answered = false;
    for (int tries = 0; tries < 3 && m_imsi.empty() && !StopRequested(); ++tries) {
        char answer[128];
        int count = ShortExchange(m_port, "AT+CIMI\r\n", 500, answer, &m_notes);
        asked = true;
        answered = answered || count > 0;
        if (FinalResultOf(answer, count).Ok())
            m_imsi = ImsiIn(answer, count);
        if (m_imsi.empty() && count > 0) {
            count = CollectAnswer(m_port, answer, static_cast<int>(sizeof answer), ReadSpanMs(&m_notes), &m_notes,
                                  "AT+CIMI\r\n");
            if (FinalResultOf(answer, count).Ok())
                m_imsi = ImsiIn(answer, count);
        }
        if (count < 0)
            break;  // the port went away
    }
    // None of those answered: the modem has fallen silent, and the steps that seemed to pass
    // took answers of other commands. Started without the IMSI, every message it then lists
    // would go under another id than it had in the run before.
    if (m_imsi.empty() && asked && !answered) {
        NoteFailure("AT+CIMI\r\n", nullptr, 0);
        return -1;
    }
    // What was handed over before the IMSI was known goes on, with the IMSI if there is one.
    g_smsQueue.SimImsiRead(m_imsi);
    // A modem that echoes in spite of the probe's "ATE" always does: its echo is no sign.
    m_echoStays = m_notes.echoed;
    m_notes.echoed = false;

    // A pass cut by silence leaves a modem that does not answer; one cut by a restart or
    // another storage, or whose listing of the SIM was refused, one that needs to be started
    // again.
    constexpr int kPassFailed = kPortTestBuild ? 9 : 7;
    if (StopRequested())
        return -1;
    switch (StoredPass(500)) {
    case TakeEnd::Silent:
        return -1;
    case TakeEnd::Changed:
    case TakeEnd::ListingRefused:
        return kPassFailed;
    case TakeEnd::Done:
    case TakeEnd::Stopped:
    case TakeEnd::SelectionRefused:
        break;
    }
    return 0;
}

namespace {

// What a refused step is sent as when its "=?" answer tells nothing of the values (an error,
// a bare "OK"): the values that modems widely take, keeping <mt> 1 (stored and announced) for
// the indications (SIMCom, Quectel, Huawei and ZTE defaults first, then the rest left to the
// modem), phase 0 for the message service.
std::vector<std::string> WidelyTaken(std::string_view command)
{
    if (command.starts_with("AT+CNMI="))
        return {"AT+CNMI=2,1,0,0,0\r\n", "AT+CNMI=1,1,0,0,0\r\n", "AT+CNMI=2,1\r\n", "AT+CNMI=1,1\r\n"};
    if (command.starts_with("AT+CSMS="))
        return {"AT+CSMS=0\r\n"};
    return {};
}

}  // namespace

bool CManageMMS::NegotiateStep(const char* command, int waitMs)
{
    const std::string_view text(command);
    if (!text.starts_with("AT+CNMI=") && !text.starts_with("AT+CSMS=") && !text.starts_with("AT+CMGF="))
        return false;
    const std::string_view name = text.substr(2, text.find('=') - 2);  // "+CNMI"
    const std::string test = std::string(text.substr(0, text.find('='))) + "=?\r\n";
    char offered[128];
    const int count = ShortExchange(m_port, test.c_str(), waitMs, offered, &m_notes);
    std::vector<std::string> tried;
    if (const std::string chosen = NegotiatedCommand(text, offered, count); !chosen.empty())
        tried.push_back(chosen);
    else if (!FinalResultOf(offered, count).Unanswered() && !FieldsIn(offered, count, name))
        tried = WidelyTaken(text);
    bool refused = false;
    for (const std::string& chosen : tried) {
        char answer[128];
        const int answered = ShortExchange(m_port, chosen.c_str(), waitMs, answer, &m_notes);
        const FinalResult result = FinalResultOf(answer, answered);
        if (result.Ok()) {
            if (text.starts_with("AT+CNMI="))
                m_indications = chosen;
            Negotiated(chosen.substr(0, chosen.size() - 2));
            return true;
        }
        // The log line keeps the modem's refusal of ours, unless it fell silent.
        refused = result.Refused();
        if (!refused) {
            NoteFailure(chosen, answer, answered);
            return false;
        }
    }
    // Phase 0 refused as well: messages are read as the modem's own service has them; a
    // message it hands over waits for an acknowledgement only in phase 2+.
    if (refused && text.starts_with("AT+CSMS=") && tried.back() == "AT+CSMS=0\r\n") {
        char answer[128];
        const int answered = ShortExchange(m_port, "AT+CSMS?\r\n", waitMs, answer, &m_notes);
        std::optional<AnswerFields> fields = FinalResultOf(answer, answered).Ok() ? FieldsIn(answer, answered, "+CSMS") : std::nullopt;
        m_acknowledgesPushed = fields && fields->Number() == 1;
        Negotiated("AT+CSMS 未设置");
        return true;
    }
    return false;
}

void CManageMMS::Negotiated(const std::string& used)
{
    // Said once, after the start: the refusal it answers is no failure.
    m_negotiated += (m_negotiated.empty() ? "" : ", ") + used;
    m_failedStep.clear();
}

