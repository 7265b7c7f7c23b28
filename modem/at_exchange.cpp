#include "modem/at_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

namespace {

constexpr int kShortAnswerSize = 128;
constexpr int kChunkSize = 4096;

using Clock = std::chrono::steady_clock;

int CommandLength(const char* command)
{
    return command ? static_cast<int>(std::strlen(command)) : 0;
}

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool IsFinalResultLine(std::string_view line)
{
    return line == "OK" || line == "ERROR" || line.starts_with("+CMS ERROR:") || line.starts_with("+CME ERROR:");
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
    {"+CDSI:", false, LineKind::Status},     // a status report was stored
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

std::string_view TrimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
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

int MsUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

bool IsPrompt(std::string_view line)
{
    return line == "> ";
}

// Collects until the final result. An answer ends boundMs after the start; a listing (silenceMs
// > 0) ends once it has fallen silent for silenceMs after its first line, which must come
// within boundMs, and drops what does not fit into the buffer. Unsolicited lines are no part
// of either, and do not break the silence.
int Collect(CWin32Port& port, std::string_view command, char* buffer, int size, int boundMs, int silenceMs,
            ExchangeNotes* notes)
{
    if (!port.IsOpen())
        return -1;
    if (!buffer || size <= 0)
        return 0;
    const bool listing = silenceMs > 0;
    AnswerReader reader(port, command, notes);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(boundMs);
    bool heard = false;
    int stored = 0;
    for (;;) {
        std::string_view line;
        const AnswerReader::Got got = reader.Next(deadline, line);
        if (got == AnswerReader::Got::NotOpen)
            return heard ? stored : -1;
        if (got == AnswerReader::Got::Silence)
            break;
        heard = true;
        if (listing)
            deadline = Clock::now() + std::chrono::milliseconds(silenceMs);
        const int fit = std::min(static_cast<int>(line.size()), size - stored);
        std::memcpy(buffer + stored, line.data(), static_cast<size_t>(fit));
        stored += fit;
        if (!listing && fit < static_cast<int>(line.size())) {
            reader.PutBack(line.substr(static_cast<size_t>(fit)));  // the rest stays for the next reader
            return stored;
        }
        if (IsFinalResult(line) || IsPrompt(line))
            break;
    }
    reader.PutBack();
    return stored;
}

// Notes an echo of command at the start of the answer.
void NoteEcho(const char* answer, int count, const char* command, ExchangeNotes* notes)
{
    if (notes && AnswerEchoes(answer, count, command))
        notes->echoed = true;
}

}  // namespace

bool AnswerEchoes(const char* answer, int count, const char* command)
{
    if (!answer || !command || count <= 0)
        return false;
    std::string_view text(command);
    text = text.substr(0, text.find_first_of("\r\n"));
    int at = 0;
    while (at < count && IsLineEnd(answer[at]))
        ++at;
    const std::string_view got(answer + at, static_cast<size_t>(count - at));
    return !text.empty() && got.size() > text.size() && got.starts_with(text) && IsLineEnd(got[text.size()]);
}

int CMMSPacket::Find(const char* text, const char* token, int length)
{
    if (!text || !token || token[0] == '\0')
        return -1;
    if (length == 0)
        length = static_cast<int>(std::strlen(text));
    const int tokenLength = static_cast<int>(std::strlen(token));
    if (length <= 0 || tokenLength > length)
        return -1;
    // Plain byte search: inside an explicit length, zero bytes are ordinary bytes.
    for (int at = 0; at + tokenLength <= length; ++at)
        if (std::memcmp(text + at, token, static_cast<size_t>(tokenLength)) == 0)
            return 0;
    return -1;
}

LineKind ClassifyLine(std::string_view line, std::string_view command)
{
    line = TrimBlanks(line);
    if (line.empty())
        return LineKind::Answer;
    if (const std::string_view name = CommandName(command);
        !name.empty() && line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':')
        return LineKind::Answer;
    for (const UnsolicitedCode& code : kUnsolicitedCodes) {
        if (code.whole ? line == code.text : line.starts_with(code.text))
            return code.kind;
    }
    return LineKind::Answer;
}

void NoteUnsolicited(const char* bytes, int count, ExchangeNotes* notes)
{
    if (!notes || !bytes)
        return;
    int lineStart = 0;
    for (int at = 0; at < count; ++at) {
        if (!IsLineEnd(bytes[at]))
            continue;
        const LineKind kind = ClassifyLine(std::string_view(bytes + lineStart, static_cast<size_t>(at - lineStart)));
        if (kind == LineKind::NewMessage)
            notes->newMessage = true;
        else if (kind == LineKind::Boot)
            notes->boot = true;
        lineStart = at + 1;
    }
}

int FinalResultEnd(const char* bytes, int count)
{
    if (!bytes)
        return -1;
    int lineStart = 0;
    for (int at = 0; at < count; ++at) {
        if (at == lineStart && bytes[at] == '>' && at + 1 < count && bytes[at + 1] == ' ')
            return at + 2;  // the prompt has no line end: the modem waits for the PDU
        if (!IsLineEnd(bytes[at]))
            continue;
        if (IsFinalResultLine(std::string_view(bytes + lineStart, static_cast<size_t>(at - lineStart)))) {
            int end = at + 1;
            if (bytes[at] == '\r' && end < count && bytes[end] == '\n')
                ++end;
            return end;
        }
        lineStart = at + 1;
    }
    return -1;
}

int UnfinishedLineStart(const char* bytes, int count)
{
    int lineStart = count;
    while (lineStart > 0 && !IsLineEnd(bytes[lineStart - 1]))
        --lineStart;
    return lineStart;
}

bool IsFinalResult(std::string_view line)
{
    while (!line.empty() && IsLineEnd(line.back()))
        line.remove_suffix(1);
    return IsFinalResultLine(line);
}

AnswerReader::AnswerReader(CWin32Port& port, std::string_view command, ExchangeNotes* notes)
    : m_port(port), m_notes(notes)
{
    const size_t n = std::min(command.size(), sizeof m_command - 1);
    if (n > 0)
        std::memcpy(m_command, command.data(), n);
}

void AnswerReader::Consume(int count)
{
    m_count -= count;
    std::memmove(m_bytes, m_bytes + count, static_cast<size_t>(m_count));
}

bool AnswerReader::HandOut(const char* text, int count, std::string_view& line)
{
    const bool blank = std::all_of(text, text + count, IsLineEnd);
    if (blank && m_blankCount == 0) {
        std::memcpy(m_blank, text, static_cast<size_t>(count));
        m_blankCount = count;
        return false;
    }
    if (m_blankCount > 0) {
        // The blank line kept back goes first; the new one waits (or is kept back in its turn).
        std::memcpy(m_out, m_blank, static_cast<size_t>(m_blankCount));
        line = std::string_view(m_out, static_cast<size_t>(m_blankCount));
        m_blankCount = 0;
        if (blank) {
            std::memcpy(m_blank, text, static_cast<size_t>(count));
            m_blankCount = count;
        } else {
            std::memcpy(m_ready, text, static_cast<size_t>(count));
            m_readyCount = count;
        }
        return true;
    }
    std::memcpy(m_out, text, static_cast<size_t>(count));
    line = std::string_view(m_out, static_cast<size_t>(count));
    return true;
}

AnswerReader::Got AnswerReader::Next(Clock::time_point deadline, std::string_view& line)
{
    if (m_readyCount >= 0) {
        std::memcpy(m_out, m_ready, static_cast<size_t>(m_readyCount));
        line = std::string_view(m_out, static_cast<size_t>(m_readyCount));
        m_readyCount = -1;
        return Got::Line;
    }
    char text[kLongestLine + 2];
    bool looked = false;  // bytes already waiting are looked at once after the deadline
    bool silent = false;
    for (;;) {
        if (m_dropLf && m_count > 0) {
            m_dropLf = false;
            if (m_bytes[0] == '\n')
                Consume(1);
            continue;
        }
        if (!m_rest && m_count >= 2 && m_bytes[0] == '>' && m_bytes[1] == ' ') {
            Consume(2);  // the send prompt has no line end: the modem waits for the PDU
            if (HandOut("> ", 2, line))
                return Got::Line;
            continue;
        }
        const char* end = std::find_if(m_bytes, m_bytes + m_count, IsLineEnd);
        const int contentLength = static_cast<int>(end - m_bytes);
        if (end != m_bytes + m_count && contentLength <= kLongestLine) {
            int lineEnd = contentLength + 1;
            if (*end == '\r' && lineEnd < m_count && m_bytes[lineEnd] == '\n')
                ++lineEnd;
            const bool lfMayFollow = *end == '\r' && lineEnd == m_count;
            const LineKind kind = m_rest ? LineKind::Answer
                                         : ClassifyLine(std::string_view(m_bytes, static_cast<size_t>(contentLength)),
                                                        m_command);
            m_rest = false;
            if (kind != LineKind::Answer) {
                if (m_notes && kind == LineKind::NewMessage)
                    m_notes->newMessage = true;
                if (m_notes && kind == LineKind::Boot)
                    m_notes->boot = true;
                m_blankCount = 0;  // the blank line before it was its own
                Consume(lineEnd);
                m_dropLf = lfMayFollow;
                continue;
            }
            std::memcpy(text, m_bytes, static_cast<size_t>(lineEnd));
            Consume(lineEnd);
            if (HandOut(text, lineEnd, line))
                return Got::Line;
            continue;
        }
        if (contentLength >= kLongestLine || (silent && m_count > 0)) {
            // A line too long to hold, or one that did not end in time: as it stands.
            const int count = std::min(m_count, kLongestLine);
            std::memcpy(text, m_bytes, static_cast<size_t>(count));
            Consume(count);
            m_rest = true;
            if (HandOut(text, count, line))
                return Got::Line;
            continue;
        }
        if (silent) {
            if (m_blankCount > 0) {
                std::memcpy(m_out, m_blank, static_cast<size_t>(m_blankCount));
                line = std::string_view(m_out, static_cast<size_t>(m_blankCount));
                m_blankCount = 0;
                return Got::Line;
            }
            return Got::Silence;
        }
        const int left = MsUntil(deadline);
        if (left <= 0) {
            if (looked) {
                silent = true;
                continue;
            }
            looked = true;
        }
        const PortWait wait = m_port.WaitForInput(left);
        if (wait == PortWait::NotOpen)
            return Got::NotOpen;
        const int n = wait == PortWait::Input
                          ? m_port.ReadWaiting(m_bytes + m_count, static_cast<int>(sizeof m_bytes) - m_count)
                          : 0;
        if (n <= 0) {
            silent = true;  // a failed read looks like silence
            continue;
        }
        m_count += n;
    }
}

void AnswerReader::PutBack(std::string_view rest)
{
    // The port must keep all of it: bytes dropped here were read and never seen by anyone.
    static_assert(sizeof m_bytes + sizeof m_blank + sizeof m_ready + kLongestLine + 2 <= CWin32Port::kUnreadSize);
    // Each put back goes in front of the one before.
    m_port.Unread(m_bytes, m_count);
    m_port.Unread(m_blank, m_blankCount);
    if (m_readyCount > 0)
        m_port.Unread(m_ready, m_readyCount);
    m_port.Unread(rest.data(), static_cast<int>(rest.size()));
    m_count = 0;
    m_blankCount = 0;
    m_readyCount = -1;
    m_dropLf = false;
    m_rest = false;
}

int CollectAnswer(CWin32Port& port, char* buffer, int size, int boundMs, ExchangeNotes* notes,
                  std::string_view command)
{
    return Collect(port, command, buffer, size, boundMs, 0, notes);
}

void SendCommand(CWin32Port& port, const char* command, ExchangeNotes* notes)
{
    // What waits now came before the command: a late answer must not pass for this one's.
    // A line still coming in is left to the answer, so that an indication is never cut.
    constexpr int kLineCarry = 64;
    constexpr int kMostReads = 16;  // a line that never falls quiet must not hold the command up
    char stale[kLineCarry + kChunkSize];
    int kept = 0;
    bool dropping = false;  // inside a line too long to keep: the rest of it goes too
    int n;
    for (int reads = 0; reads < kMostReads && (n = port.ReadWaiting(stale + kept, kChunkSize)) > 0; ++reads) {
        int total = kept + n;
        if (dropping) {
            const int end = static_cast<int>(std::find_if(stale, stale + total, IsLineEnd) - stale);
            if (end == total)
                continue;
            dropping = false;
            total -= end;
            std::memmove(stale, stale + end, static_cast<size_t>(total));
        }
        const int lineStart = UnfinishedLineStart(stale, total);
        NoteUnsolicited(stale, lineStart, notes);
        dropping = total - lineStart > kLineCarry;
        // A line too long to keep is dropped, but not what it announced.
        if (notes && dropping) {
            const LineKind kind = ClassifyLine(std::string_view(stale + lineStart, static_cast<size_t>(total - lineStart)));
            notes->newMessage = notes->newMessage || kind == LineKind::NewMessage;
            notes->boot = notes->boot || kind == LineKind::Boot;
        }
        kept = dropping ? 0 : total - lineStart;
        std::memmove(stale, stale + total - kept, static_cast<size_t>(kept));
    }
    port.Unread(stale, kept);
    port.Write(command, CommandLength(command));
}

int ShortExchange(CWin32Port& port, const char* command, int waitMs, char (&answer)[128], ExchangeNotes* notes)
{
    SendCommand(port, command, notes);
    std::memset(answer, 0, sizeof answer);
    const int count = CollectAnswer(port, answer, kShortAnswerSize, waitMs + kReadSpanMs, notes, command ? command : "");
    NoteEcho(answer, count, command, notes);
    return count;
}

int CollectListing(CWin32Port& port, char* buffer, int size, int firstBoundMs, ExchangeNotes* notes)
{
    return Collect(port, {}, buffer, size, firstBoundMs, kListingSilenceMs, notes);
}

int ListingExchange(CWin32Port& port, const char* command, int waitMs, char* buffer, int size,
                    ExchangeNotes* notes)
{
    SendCommand(port, command, notes);
    const int count = CollectListing(port, buffer, size, waitMs + kReadSpanMs, notes);
    NoteEcho(buffer, count, command, notes);
    return count;
}

int SingleRead(CWin32Port& port, const char* command, char* buffer, int size, ExchangeNotes* notes, int waitMs)
{
    SendCommand(port, command, notes);
    const int count = CollectAnswer(port, buffer, size, waitMs + kReadSpanMs, notes, command ? command : "");
    NoteEcho(buffer, count, command, notes);
    return count;
}
