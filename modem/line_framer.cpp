#include "modem/line_framer.h"

#include <algorithm>
#include <cstring>

namespace {

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The unsolicited result codes of the modems in use (3GPP TS 27.005/27.007, V.250, and the
// makers' own of Huawei, SIMCom and Quectel): a whole line, or the beginning of one.
struct UnsolicitedCode {
    std::string_view text;
    bool whole;
    LineKind kind;
};

constexpr UnsolicitedCode kUnsolicitedCodes[] = {
    {"+CMTI:", false, LineKind::NewMessage},
    {"+CDSI:", false, LineKind::NewMessage},  // a status report was stored: taken off too
    // Handed over directly (TS 27.005 3.4.1), each with its PDU line: a message, a status report.
    {"+CMT:", false, LineKind::Pushed},
    {"+CDS:", false, LineKind::Pushed},
    // Boot lines: the modem has just powered up or restarted.
    {"RDY", true, LineKind::Boot},           // SIMCom, Quectel
    {"START", true, LineKind::Boot},         // SIMCom 7600
    {"+CFUN: 1", true, LineKind::Boot},      // full function reached after power-on
    {"+CPIN:", false, LineKind::Boot},       // SIM state after power-on (READY, SIM PIN ...)
    {"SMS DONE", true, LineKind::Boot},      // the message store is ready
    {"PB DONE", true, LineKind::Boot},
    {"Call Ready", true, LineKind::Boot},    // SIM800
    {"SMS Ready", true, LineKind::Boot},     // SIM800
    {"^BOOT", false, LineKind::Boot},        // Huawei (some repeat it while running)
    {"^SYSSTART", true, LineKind::Boot},     // Huawei
    // Status lines.
    {"^", false, LineKind::Status},          // Huawei: ^RSSI, ^HCSQ, ^MODE, ^DSFLOWRPT, ^SRVST ...
    {"+CREG:", false, LineKind::Status},     // network registration (never queried here)
    {"+CGREG:", false, LineKind::Status},
    {"+CEREG:", false, LineKind::Status},
    {"+CFUN:", false, LineKind::Status},
    {"RING", true, LineKind::Status},
    {"+CRING:", false, LineKind::Status},
    {"+CLIP:", false, LineKind::Status},     // caller identity with each RING
    {"+CCWA:", false, LineKind::Status},
    {"NO CARRIER", true, LineKind::Status},  // a caller hung up
    {"+CIEV:", false, LineKind::Status},
    {"+CUSD:", false, LineKind::Status},
    {"+CGEV:", false, LineKind::Status},
    {"+QIND:", false, LineKind::Status},     // Quectel
    {"+QUSIM:", false, LineKind::Status},
    {"*PSUTTZ", false, LineKind::Status},    // SIMCom network time
    {"*PSNWID", false, LineKind::Status},
    {"DST:", false, LineKind::Status},
    {"+CTZV:", false, LineKind::Status},
    {"+CTZE:", false, LineKind::Status},
    {"+CTZU:", false, LineKind::Status},
    {"+NITZ", false, LineKind::Status},
};

// Heads of an answer whose next line is a PDU (TS 27.005 3.4.2, 3.4.3 in PDU mode).
constexpr std::string_view kPduHeads[] = {"+CMGL:", "+CMGR:"};

// A PDU line shows itself by this many hex digits at its start (an unasked line in between
// never begins so: "Call Ready" fails at its third byte).
constexpr int kPduLead = 4;

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Whether a pushed head announces a line of its own: "+CMT:" always (its PDU, or in text
// mode its text); "+CDS:" only as "+CDS: <length>" (PDU mode), the text mode's report is the
// head alone.
bool AnnouncesLine(std::string_view head)
{
    head = TrimBlanks(head);
    if (head.starts_with("+CMT:"))
        return true;
    const std::string_view length = TrimBlanks(head.substr(5));
    return !length.empty() && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "+CPIN" of "AT+CPIN?\r\n": the name with which the command's information lines begin;
// empty for a basic command ("ATE", "ATZ") or no command.
std::string_view CommandName(std::string_view command)
{
    command = TrimBlanks(command);
    if (command.size() < 3 || (command[0] != 'A' && command[0] != 'a') || (command[1] != 'T' && command[1] != 't'))
        return {};
    command.remove_prefix(2);
    if (command[0] != '+' && command[0] != '^' && command[0] != '*' && command[0] != '$')
        return {};
    return command.substr(0, command.find_first_of("=?;\r\n"));
}

}  // namespace

LineKind ClassifyLine(std::string_view line, std::string_view command)
{
    line = TrimBlanks(line);
    if (line.empty())
        return LineKind::Answer;
    if (const std::string_view name = CommandName(command);
        !name.empty() && line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
        return LineKind::Answer;
    for (const UnsolicitedCode& code : kUnsolicitedCodes) {
        if (!(code.whole ? line == code.text : line.starts_with(code.text)))
            continue;
        // A head too long to be one is unasked all the same.
        if (code.kind == LineKind::Pushed && line.size() > static_cast<size_t>(LineFramer::kLongestPushHead))
            return LineKind::Status;
        return code.kind;
    }
    return LineKind::Answer;
}

LineFramer::LineFramer(std::string_view command, int longestLine)
    : m_longest(std::clamp(longestLine, 1, kLongestLine))
{
    const size_t n = std::min(command.size(), sizeof m_command - 1);
    if (n > 0)
        std::memcpy(m_command, command.data(), n);
}

void LineFramer::Reset()
{
    m_state = m_lineState = State::LineStart;
    m_pduNext = false;
    m_lastKind = LineKind::Answer;
    m_lastHeld = m_lastPushed = false;
    m_lineCount = m_blankCount = m_readyCount = m_pushCount = 0;
}

bool LineFramer::Hex(int count) const
{
    return m_lineCount >= count && std::all_of(m_line, m_line + count, IsHexDigit);
}

std::optional<Framed> LineFramer::HandOut(Framed::Type type, LineKind kind, std::string_view text, bool pdu)
{
    if (m_blankCount > 0) {
        // The blank line held goes first; this one waits behind it.
        std::memcpy(m_ready, text.data(), text.size());
        m_readyCount = static_cast<int>(text.size());
        m_readyPiece = Framed {type, kind, pdu, {}};
        std::memcpy(m_out, m_blank, static_cast<size_t>(m_blankCount));
        const Framed blank {Framed::Type::Line, LineKind::Answer, false, {m_out, static_cast<size_t>(m_blankCount)}};
        m_blankCount = 0;
        return blank;
    }
    std::memcpy(m_out, text.data(), text.size());
    return Framed {type, kind, pdu, {m_out, text.size()}};
}

Framed LineFramer::HandOutPush(std::string_view body)
{
    const size_t head = static_cast<size_t>(m_pushCount);
    std::memcpy(m_out, m_push, head);
    if (!body.empty())
        std::memcpy(m_out + head, body.data(), body.size());
    m_pushCount = 0;
    m_lastPushed = false;
    return Framed {Framed::Type::Line, LineKind::Pushed, false, {m_out, head + body.size()}};
}

std::optional<Framed> LineFramer::EndLine(State next)
{
    const State was = m_lineState;
    const std::string_view text(m_line, static_cast<size_t>(m_lineCount));
    std::string_view content = text;
    while (!content.empty() && IsLineEnd(content.back()))
        content.remove_suffix(1);
    m_lineCount = 0;
    m_state = next;
    m_lineState = State::LineStart;
    m_lastKind = LineKind::Answer;
    m_lastHeld = m_lastPushed = false;

    if (was == State::InRest)
        return HandOut(Framed::Type::Rest, LineKind::Answer, text);
    if (was == State::InPushLine) {
        m_lastKind = LineKind::Pushed;
        return HandOutPush(text);
    }
    if (was == State::InPduLine) {
        m_pduNext = false;
        return HandOut(Framed::Type::Line, LineKind::Answer, text, true);
    }
    if (content.empty() && m_pushCount > 0) {
        // Blank lines between a pushed head and its line go with them, while there is room
        // (for the line end to come too); else the head goes out alone.
        if (m_pushCount + 2 <= static_cast<int>(sizeof m_push)) {
            std::memcpy(m_push + m_pushCount, text.data(), text.size());
            m_pushCount += static_cast<int>(text.size());
            m_lastPushed = next == State::AfterCr;
            return std::nullopt;
        }
        const Framed alone = HandOutPush({});
        std::memcpy(m_blank, text.data(), text.size());
        m_blankCount = static_cast<int>(text.size());
        m_lastHeld = true;
        return alone;
    }
    if (content.empty()) {
        // A blank line waits: it goes with an unasked line that follows.
        std::optional<Framed> before;
        if (m_blankCount > 0) {
            std::memcpy(m_out, m_blank, static_cast<size_t>(m_blankCount));
            before = Framed {Framed::Type::Line, LineKind::Answer, false, {m_out, static_cast<size_t>(m_blankCount)}};
        }
        std::memcpy(m_blank, text.data(), text.size());
        m_blankCount = static_cast<int>(text.size());
        m_lastHeld = true;
        return before;
    }
    const LineKind kind = ClassifyLine(content, m_command);
    m_lastKind = kind;
    if (kind == LineKind::Pushed && AnnouncesLine(content) && content.size() <= static_cast<size_t>(kLongestPushHead)) {
        // Held, with the blank line before it, until the line it announces has ended.
        std::memcpy(m_push, m_blank, static_cast<size_t>(m_blankCount));
        std::memcpy(m_push + m_blankCount, text.data(), text.size());
        m_pushCount = m_blankCount + static_cast<int>(text.size());
        m_blankCount = 0;
        m_lastPushed = next == State::AfterCr;
        return std::nullopt;
    }
    if (kind != LineKind::Answer) {
        // The blank line before it was its own.
        std::memcpy(m_out, m_blank, static_cast<size_t>(m_blankCount));
        std::memcpy(m_out + m_blankCount, text.data(), text.size());
        const Framed line {Framed::Type::Line, kind, false, {m_out, static_cast<size_t>(m_blankCount) + text.size()}};
        m_blankCount = 0;
        return line;
    }
    const std::string_view trimmed = TrimBlanks(content);
    m_pduNext = std::any_of(std::begin(kPduHeads), std::end(kPduHeads),
                            [trimmed](std::string_view head) { return trimmed.starts_with(head); });
    return HandOut(Framed::Type::Line, LineKind::Answer, text);
}

std::optional<Framed> LineFramer::TakeContent(char c)
{
    if (m_lineState == State::InPushLine && m_lineCount >= kLongestLine) {
        // Longer than any PDU: the head goes out alone, and this line unjudged after it.
        std::memcpy(m_ready, m_line, static_cast<size_t>(m_lineCount));
        m_readyCount = m_lineCount;
        m_readyPiece = Framed {Framed::Type::Unsure, LineKind::Answer, false, {}};
        const Framed alone = HandOutPush({});
        m_line[0] = c;
        m_lineCount = 1;
        m_state = m_lineState = State::InRest;
        return alone;
    }
    if (m_lineCount >= m_longest && m_lineState != State::InPushLine) {
        // Too long to hold: what there is goes out as it stands, unjudged, and so does the rest.
        const Framed::Type type = m_lineState == State::InRest ? Framed::Type::Rest : Framed::Type::Unsure;
        std::optional<Framed> piece =
            HandOut(type, LineKind::Answer, std::string_view(m_line, static_cast<size_t>(m_lineCount)));
        m_line[0] = c;
        m_lineCount = 1;
        m_state = m_lineState = State::InRest;
        return piece;
    }
    m_line[m_lineCount++] = c;
    if (m_lineState == State::LineStart && m_pushCount > 0)
        m_lineState = State::InPushLine;
    else if (m_lineState == State::LineStart || m_lineState == State::InPrompt)
        m_lineState = State::InLine;
    if (m_lineState == State::InLine && m_pduNext && m_lineCount == kPduLead && Hex(kPduLead))
        m_lineState = State::InPduLine;
    m_state = m_lineState;
    return std::nullopt;
}

std::optional<Framed> LineFramer::Next(std::string_view& input)
{
    if (m_readyCount > 0) {
        std::memcpy(m_out, m_ready, static_cast<size_t>(m_readyCount));
        Framed piece = m_readyPiece;
        piece.text = std::string_view(m_out, static_cast<size_t>(m_readyCount));
        m_readyCount = 0;
        return piece;
    }
    while (!input.empty()) {
        const char c = input.front();
        switch (m_state) {
        case State::AtCr:
            if (c == '\n') {
                input.remove_prefix(1);
                m_line[m_lineCount++] = c;
                if (auto piece = EndLine(State::LineStart))
                    return piece;
                continue;
            }
            // The line ended on its CR alone; this byte begins the next one.
            if (auto piece = EndLine(State::LineStart))
                return piece;
            continue;
        case State::AfterCr:
            m_state = State::LineStart;
            if (c != '\n')
                continue;
            input.remove_prefix(1);
            if (m_lastPushed) {
                m_push[m_pushCount++] = c;
                m_lastPushed = false;
                continue;
            }
            if (m_lastHeld && m_blankCount == 1) {
                m_blank[m_blankCount++] = c;
                continue;
            }
            return HandOut(Framed::Type::Tail, m_lastKind, "\n");
        case State::LineStart:
            if (c == '>' && m_pushCount == 0) {
                input.remove_prefix(1);
                m_line[m_lineCount++] = c;
                m_state = m_lineState = State::InPrompt;
                continue;
            }
            break;
        case State::InPrompt:
            if (c == ' ') {
                input.remove_prefix(1);
                m_lineCount = 0;
                m_state = m_lineState = State::LineStart;
                return HandOut(Framed::Type::Prompt, LineKind::Answer, "> ");
            }
            break;
        case State::InLine:
        case State::InPduLine:
        case State::InPushLine:
        case State::InRest:
            break;
        }
        input.remove_prefix(1);
        if (c == '\r') {
            m_line[m_lineCount++] = c;
            if (m_lineState == State::InPrompt)
                m_lineState = State::InLine;
            m_state = State::AtCr;
            continue;
        }
        if (c == '\n') {
            m_line[m_lineCount++] = c;
            if (m_lineState == State::InPrompt)
                m_lineState = State::InLine;
            if (auto piece = EndLine(State::LineStart))
                return piece;
            continue;
        }
        if (auto piece = TakeContent(c))
            return piece;
    }
    // The bytes there are: a line that ended on CR goes out without waiting for its LF.
    if (m_state == State::AtCr)
        return EndLine(State::AfterCr);
    return std::nullopt;
}

std::optional<Framed> LineFramer::Flush()
{
    std::string_view none;
    if (m_readyCount > 0 || m_state == State::AtCr) {
        std::optional<Framed> piece = Next(none);
        if (piece || m_pushCount == 0)
            return piece;
    }
    if (m_pushCount > 0) {
        // Silence before the line it announced has ended: the head goes out alone, and what
        // came of the line follows unsure.
        if (m_lineState == State::InPushLine)
            m_state = m_lineState = State::InLine;
        return HandOutPush({});
    }
    if (m_blankCount > 0) {
        std::memcpy(m_out, m_blank, static_cast<size_t>(m_blankCount));
        const Framed blank {Framed::Type::Line, LineKind::Answer, false, {m_out, static_cast<size_t>(m_blankCount)}};
        m_blankCount = 0;
        m_lastHeld = false;
        return blank;
    }
    if (m_lineCount == 0)
        return std::nullopt;
    const Framed::Type type = m_lineState == State::InRest ? Framed::Type::Rest : Framed::Type::Unsure;
    std::memcpy(m_out, m_line, static_cast<size_t>(m_lineCount));
    const Framed piece {type, LineKind::Answer, false, {m_out, static_cast<size_t>(m_lineCount)}};
    m_lineCount = 0;
    m_state = m_lineState = State::InRest;
    return piece;
}

std::string_view LineFramer::Held()
{
    size_t n = 0;
    auto add = [&](const char* bytes, int count) {
        std::memcpy(m_held + n, bytes, static_cast<size_t>(count));
        n += static_cast<size_t>(count);
    };
    add(m_blank, m_blankCount);
    add(m_ready, m_readyCount);
    add(m_push, m_pushCount);
    add(m_line, m_lineCount);
    return {m_held, n};
}

std::string_view LineFramer::Unfinished()
{
    if (m_lineState == State::InRest)
        return {};
    return Held().substr(static_cast<size_t>(m_blankCount) + static_cast<size_t>(m_readyCount));
}
