// The SIM lock step of the start (receiving client): asks the SIM whether it wants its PIN,
// sends the PIN at most as often as is safe, and tells a wrong PIN from a lost answer.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "modem/answer_fields.h"
#include "modem/final_result.h"
#include "modem/modem.h"

namespace {

enum class SimLock { None, Ready, Pin, Puk };

// Whether a line of the answer is "name: text" with that one field ("+CPIN: SIM PIN").
bool Says(const char* answer, int count, std::string_view name, std::string_view text)
{
    AnswerLines lines(answer, count);
    while (const std::optional<std::string_view> line = lines.Next()) {
        std::optional<AnswerFields> fields = AnswerFields::Of(*line, name);
        if (!fields)
            continue;
        const std::optional<std::string_view> t = fields->Text();
        if (t && fields->AtEnd() && *t == text)
            return true;
    }
    return false;
}

// What an answer to "AT+CPIN?" says: "+CPIN: SIM PIN" or "+CPIN: SIM PUK" (also as
// "+CME ERROR: 11" / "12", numeric or verbose), or "+CPIN: READY". Anything else ("SIM PIN2",
// an error, silence) leaves the start to its later steps.
SimLock SimLockIn(const char* answer, int count)
{
    const FinalResult result = FinalResultOf(answer, count);
    if (Says(answer, count, "+CPIN", "SIM PUK") || result.IsCme(kCmeSimPukRequired, "SIM PUK required"))
        return SimLock::Puk;
    if (Says(answer, count, "+CPIN", "SIM PIN") || result.IsCme(kCmeSimPinRequired, "SIM PIN required"))
        return SimLock::Pin;
    if (Says(answer, count, "+CPIN", "READY"))
        return SimLock::Ready;
    return SimLock::None;
}

// What the answer to "AT+CPIN=<pin>" says of the PIN.
enum class PinAnswer {
    Taken,    // "OK"
    Wrong,    // the SIM's own refusal: "+CME ERROR: 16", incorrect password
    Unclear,  // another error: the SIM's state tells
    Lost,     // no final result: silence, a lost port, a restart
};

PinAnswer PinAnswerOf(const char* answer, int count)
{
    const FinalResult result = FinalResultOf(answer, count);
    if (result.IsCme(kCmeIncorrectPassword, "incorrect password"))
        return PinAnswer::Wrong;
    if (result.Ok())
        return PinAnswer::Taken;
    return result.Refused() ? PinAnswer::Unclear : PinAnswer::Lost;
}

}  // namespace

void CManageMMS::SetPin(const std::string& pin, bool refusedBefore)
{
    m_pin = pin;
    m_pinRefused = refusedBefore;
}

int CManageMMS::UnlockSim()
{
    char answer[128];
    const int count = ShortExchange(m_port, "AT+CPIN?\r\n", 500, answer, &m_notes);
    const SimLock lock = SimLockIn(answer, count);
    if (lock == SimLock::Pin || lock == SimLock::Puk)
        NoteFailure("AT+CPIN?\r\n", answer, count);
    switch (lock) {
    case SimLock::Ready:
        m_pinsUnanswered = 0;  // a PIN whose answer was lost was taken
        return 0;
    case SimLock::None:
        return 0;
    case SimLock::Puk:
        return kStartNeedsPuk;
    case SimLock::Pin:
        break;
    }
    if (m_pin.empty())
        return kStartNeedsPin;
    // A PIN that is no PIN (4 to 8 digits) would only cost the SIM one of its three tries.
    const bool digits = m_pin.size() >= 4 && m_pin.size() <= 8
        && std::all_of(m_pin.begin(), m_pin.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (m_pinRefused || !digits)
        return kStartPinRefused;
    // Two PINs whose answers were lost may both have been wrong: the last try is the
    // operator's.
    if (m_pinsUnanswered >= 2)
        return kStartNeedsPin;
    // The port went away with the query's answer: no PIN goes out, and none is counted.
    if (!m_port.IsOpen())
        return -1;

    char command[32];
    std::snprintf(command, sizeof command, "AT+CPIN=\"%s\"\r\n", m_pin.c_str());
    // The SIM takes its time to check; the answer ends the wait as soon as it comes.
    const int answered = ShortExchange(m_port, command, 5000, answer, &m_notes);
    NoteFailure(command, answer, answered);  // masked; cleared below when it was taken
    explicit_bzero(command, sizeof command);
    PinAnswer pinAnswer = PinAnswerOf(answer, answered);
    if (pinAnswer == PinAnswer::Unclear) {
        // An error that does not say why: a SIM that still asks for its PIN refused it.
        const int asked = ShortExchange(m_port, "AT+CPIN?\r\n", 500, answer, &m_notes);
        const SimLock after = SimLockIn(answer, asked);
        pinAnswer = after == SimLock::Ready ? PinAnswer::Taken
                    : after == SimLock::Pin || after == SimLock::Puk ? PinAnswer::Wrong
                                                                     : PinAnswer::Lost;
    }
    switch (pinAnswer) {
    case PinAnswer::Taken:
        m_pinsUnanswered = 0;
        m_failedStep.clear();
        return 0;
    case PinAnswer::Wrong:
        m_pinRefused = true;
        return kStartPinRefused;
    case PinAnswer::Lost:
    case PinAnswer::Unclear:
        break;
    }
    // Silence, a lost port or a restart: the SIM's state is asked at the next start, and the
    // PIN goes out again only when the SIM still asks for it.
    ++m_pinsUnanswered;
    return -1;
}
