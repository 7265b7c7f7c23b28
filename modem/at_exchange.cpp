#include "modem/at_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "modem/at_trace.h"
#include "modem/final_result.h"
#include "modem/modem_clock.h"

namespace {

constexpr int kShortAnswerSize = 128;
constexpr int kUsualWaitMs = 500;  // the longest pause of the usual commands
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


int MsSince(Clock::time_point when)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(modem_clock::Now() - when).count());
}

int MsUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - modem_clock::Now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Notes what an unsolicited line announces.
void NoteLine(LineKind kind, ExchangeNotes* notes)
{
    if (notes && kind == LineKind::NewMessage)
        notes->newMessage = true;
    if (notes && kind == LineKind::Boot)
        notes->boot = true;
}

// Notes an unsolicited piece: what its line announces, and a pushed message whole, which
// exists nowhere else.
void NotePiece(const Framed& piece, ExchangeNotes* notes)
{
    if (piece.type != Framed::Type::Line)
        return;
    NoteLine(piece.kind, notes);
    if (notes && piece.kind == LineKind::Pushed)
        notes->Push(piece.text);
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
    const Clock::time_point start = modem_clock::Now();
    Clock::time_point deadline = start + std::chrono::milliseconds(boundMs);
    bool heard = false;
    bool ended = false;  // on its final result (or the send prompt)
    int stored = 0;
    for (;;) {
        std::string_view line;
        const AnswerReader::Got got = reader.Next(deadline, line);
        if (got == AnswerReader::Got::NotOpen)
            return heard ? stored : -1;
        if (got == AnswerReader::Got::Silence)
            break;
        if (!heard && listing && notes)
            notes->times.Note(MsSince(start));
        heard = true;
        if (listing)
            deadline = modem_clock::Now() + std::chrono::milliseconds(silenceMs);
        const int fit = std::min(static_cast<int>(line.size()), size - stored);
        std::memcpy(buffer + stored, line.data(), static_cast<size_t>(fit));
        stored += fit;
        if (!listing && fit < static_cast<int>(line.size())) {
            reader.PutBack(line.substr(static_cast<size_t>(fit)));  // the rest stays for the next reader
            return stored;
        }
        if (IsFinalResult(line) || IsPrompt(line)) {
            ended = true;
            break;
        }
    }
    if (notes) {
        // A wait longer than the usual (the SIM checking a PIN, the network taking a message)
        // tells nothing of how quickly this modem answers.
        if (ended && !listing && boundMs <= kUsualWaitMs + ReadSpanMs(notes))
            notes->times.Note(MsSince(start));
        // Without its final result (or silent): a late answer to this command may still come.
        notes->cut = !ended;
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

void AnswerTimes::Note(int ms)
{
    m_times[m_next] = std::max(0, ms);
    m_next = (m_next + 1) % kKept;
}

void AnswerTimes::NoteLate()
{
    m_lateMs = std::min(kLongestReadSpanMs, std::max(m_lateMs, SpanMs()) * 3 / 2);
}

int AnswerTimes::SpanMs() const
{
    const int slowest = *std::max_element(std::begin(m_times), std::end(m_times));
    return std::clamp(std::max(2 * slowest, m_lateMs), kReadSpanMs, kLongestReadSpanMs);
}

int ReadSpanMs(const ExchangeNotes* notes)
{
    return notes ? notes->times.SpanMs() : kReadSpanMs;
}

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

std::string AnswerQuote(const char* answer, int count)
{
    constexpr size_t kLongestQuote = 160;
    if (!answer || count <= 0)
        return "无应答";
    const std::string text = MaskSecrets(std::string_view(answer, static_cast<size_t>(count)));
    std::string joined;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty())
            continue;
        std::string shown;
        for (char c : line)
            shown += c >= 0x20 && c < 0x7F ? c : '?';
        const std::optional<FinalResult> result = FinalResultOfLine(line);
        if (result && !result->Ok())
            return shown;
        if (result && !joined.empty())
            break;  // the lines say it
        joined += (joined.empty() ? "" : " | ") + shown;
    }
    if (joined.size() > kLongestQuote)
        joined = joined.substr(0, kLongestQuote) + "...";
    return joined.empty() ? std::string("无应答") : joined;
}

std::string StepText(std::string_view command, std::string_view why)
{
    command = command.substr(0, command.find_first_of("\r\n"));
    return MaskSecrets(command) + ": " + std::string(why);
}

std::string StepText(std::string_view command, const char* answer, int count)
{
    return StepText(command, AnswerQuote(answer, count));
}

bool IsFinalResult(std::string_view line)
{
    return FinalResultOfLine(line).has_value();
}

AnswerReader::AnswerReader(CWin32Port& port, std::string_view command, ExchangeNotes* notes)
    : m_port(port), m_notes(notes), m_framer(command)
{
}

AnswerReader::Got AnswerReader::Next(Clock::time_point deadline, std::string_view& line)
{
    bool looked = false;  // bytes already waiting are looked at once after the deadline
    bool silent = false;
    for (;;) {
        std::string_view input(m_bytes + m_used, static_cast<size_t>(m_count - m_used));
        // A pushed message still coming is not cut at the answer's end: it goes back whole
        // to the next reader (PutBack), which frames it once its line is in.
        const std::optional<Framed> piece = silent && !m_framer.PushHeld() ? m_framer.Flush() : m_framer.Next(input);
        m_used = m_count - static_cast<int>(input.size());
        if (piece && piece->kind != LineKind::Answer) {
            NotePiece(*piece, m_notes);
            continue;
        }
        if (piece) {
            line = piece->text;
            if (m_notes && m_notes->answered)
                m_notes->answered();
            return Got::Line;
        }
        if (silent)
            return Got::Silence;
        m_count = m_used = 0;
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
        const int n = wait == PortWait::Input ? m_port.ReadWaiting(m_bytes, static_cast<int>(sizeof m_bytes)) : 0;
        if (n <= 0) {
            silent = true;  // a failed read looks like silence
            continue;
        }
        m_count = n;
    }
}

void AnswerReader::PutBack(std::string_view rest)
{
    // The port must keep all of it: bytes dropped here were read and never seen by anyone.
    static_assert(sizeof m_bytes + LineFramer::kMostHeld + kLongestLine + 4 <= CWin32Port::kUnreadSize);
    // Each put back goes in front of the one before.
    m_port.Unread(m_bytes + m_used, m_count - m_used);
    const std::string_view held = m_framer.Held();
    m_port.Unread(held.data(), static_cast<int>(held.size()));
    m_port.Unread(rest.data(), static_cast<int>(rest.size()));
    m_count = m_used = 0;
    m_framer.Reset();
}

int CollectAnswer(CWin32Port& port, char* buffer, int size, int boundMs, ExchangeNotes* notes,
                  std::string_view command)
{
    return Collect(port, command, buffer, size, boundMs, 0, notes);
}

void SendCommand(CWin32Port& port, const char* command, ExchangeNotes* notes)
{
    // What waits now came before the command: a late answer must not pass for this one's.
    TakeWaiting(port, notes);
    port.Write(command, CommandLength(command));
}

void TakeWaiting(CWin32Port& port, ExchangeNotes* notes)
{
    // A line still coming in is left to the answer, so that an indication is never cut (a
    // pushed message is held whole, however long its PDU line).
    constexpr int kLineCarry = LineFramer::kLongestPushHead;
    constexpr int kMostReads = 16;  // a line that never falls quiet must not hold the command up
    LineFramer stale({}, kLineCarry);
    char bytes[kChunkSize];
    int n;
    bool lateResult = false;
    for (int reads = 0; reads < kMostReads && (n = port.ReadWaiting(bytes, kChunkSize)) > 0; ++reads) {
        std::string_view input(bytes, static_cast<size_t>(n));
        while (const std::optional<Framed> piece = stale.Next(input)) {
            if (piece->type == Framed::Type::Line)
                NotePiece(*piece, notes);
            else if (piece->type == Framed::Type::Unsure)  // too long to keep, but not what it announced
                NoteLine(ClassifyLine(piece->text), notes);
            if (piece->type == Framed::Type::Line && piece->kind == LineKind::Answer && IsFinalResult(piece->text))
                lateResult = true;
        }
    }
    // The answer that the last read gave up on came after all: this modem needs longer.
    if (notes && notes->cut && lateResult)
        notes->times.NoteLate();
    if (notes)
        notes->cut = false;
    const std::string_view unfinished = stale.Unfinished();
    port.Unread(unfinished.data(), static_cast<int>(unfinished.size()));
}

int ShortExchange(CWin32Port& port, const char* command, int waitMs, char (&answer)[128], ExchangeNotes* notes)
{
    SendCommand(port, command, notes);
    std::memset(answer, 0, sizeof answer);
    const int count = CollectAnswer(port, answer, kShortAnswerSize, waitMs + ReadSpanMs(notes), notes, command ? command : "");
    NoteEcho(answer, count, command, notes);
    return count;
}

int CollectListing(CWin32Port& port, char* buffer, int size, int firstBoundMs, ExchangeNotes* notes)
{
    return Collect(port, {}, buffer, size, firstBoundMs, std::max(kListingSilenceMs, ReadSpanMs(notes)), notes);
}

int ListingExchange(CWin32Port& port, const char* command, int waitMs, char* buffer, int size,
                    ExchangeNotes* notes)
{
    SendCommand(port, command, notes);
    const int count = CollectListing(port, buffer, size, waitMs + ReadSpanMs(notes), notes);
    NoteEcho(buffer, count, command, notes);
    return count;
}

int SingleRead(CWin32Port& port, const char* command, char* buffer, int size, ExchangeNotes* notes, int waitMs)
{
    SendCommand(port, command, notes);
    const int count = CollectAnswer(port, buffer, size, waitMs + ReadSpanMs(notes), notes, command ? command : "");
    NoteEcho(buffer, count, command, notes);
    return count;
}
