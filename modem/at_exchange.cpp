#include "modem/at_exchange.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

namespace {

constexpr int kShortAnswerSize = 128;
constexpr int kChunkSize = 4096;

using Clock = std::chrono::steady_clock;

int ElapsedMs(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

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

bool HoldsIndication(const char* bytes, int count)
{
    CMMSPacket packet;
    return count > 0 && packet.Find(bytes, kNewMessageIndication, count) == 0;
}

// The bytes of one answer as they come, read after read. The line not yet ended is carried
// from one read to the next, so that a final result or an indication split between two
// reads is still found; a line too long for the carry can be neither.
class AnswerLines {
public:
    // Looks at the next bytes (at most kChunkSize); returns where the final result ends in
    // them, or -1. An indication before that end is noted.
    int Look(const char* bytes, int count, ExchangeNotes* notes)
    {
        const int from = SkipLongLine(bytes, count);
        if (from < 0)
            return -1;
        const int n = count - from;
        std::memcpy(m_scan + m_kept, bytes + from, static_cast<size_t>(n));
        const int total = m_kept + n;
        const int end = FinalResultEnd(m_scan, total);
        if (notes && HoldsIndication(m_scan, end >= 0 ? end : total))
            notes->newMessage = true;
        if (end >= 0)
            return std::max(0, end - m_kept) + from;
        Carry(total);
        return -1;
    }

private:
    static constexpr int kLineCarry = 64;

    // Start of the bytes after the end of a line too long to carry, or -1 when it goes on.
    int SkipLongLine(const char* bytes, int count)
    {
        if (!m_long)
            return 0;
        const char* end = std::find_if(bytes, bytes + count, IsLineEnd);
        if (end == bytes + count)
            return -1;
        m_long = false;
        m_kept = 0;
        return static_cast<int>(end - bytes);
    }

    void Carry(int total)
    {
        const int lineStart = UnfinishedLineStart(m_scan, total);
        const int rest = total - lineStart;
        m_long = rest > kLineCarry;
        m_kept = m_long ? 0 : rest;
        std::memmove(m_scan, m_scan + lineStart, static_cast<size_t>(m_kept));
    }

    char m_scan[kLineCarry + kChunkSize];
    int m_kept = 0;
    bool m_long = false;
};

// Collects until the final result. An answer ends boundMs after the start; a listing (silenceMs
// > 0) ends once it has fallen silent for silenceMs after its first bytes, which must come
// within boundMs, and drops what does not fit into the buffer.
int Collect(CWin32Port& port, char* buffer, int size, int boundMs, int silenceMs, ExchangeNotes* notes)
{
    if (!port.IsOpen())
        return -1;
    if (!buffer || size <= 0)
        return 0;
    const bool listing = silenceMs > 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point lastBytes = start;
    bool heard = false;
    AnswerLines lines;
    char chunk[kChunkSize];
    int stored = 0;
    for (;;) {
        const bool keep = stored < size;
        if (!keep && !listing)
            break;  // the rest stays for the next reader
        const int left = heard && listing ? silenceMs - ElapsedMs(lastBytes) : boundMs - ElapsedMs(start);
        const PortWait wait = port.WaitForInput(std::max(0, left));
        if (wait == PortWait::NotOpen)
            return heard ? stored : -1;
        if (wait != PortWait::Input)
            break;
        char* into = keep ? buffer + stored : chunk;
        const int n = port.ReadWaiting(into, keep ? std::min(size - stored, kChunkSize) : kChunkSize);
        if (n <= 0)
            break;  // a failed read looks like silence
        heard = true;
        lastBytes = Clock::now();
        const int end = lines.Look(into, n, notes);
        if (end < 0) {
            stored += keep ? n : 0;
            continue;
        }
        // What came after the final result is the next reader's.
        port.Unread(into + end, n - end);
        if (keep) {
            std::memset(into + end, 0, static_cast<size_t>(n - end));
            stored += end;
        }
        break;
    }
    return stored;
}

}  // namespace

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

int CollectAnswer(CWin32Port& port, char* buffer, int size, int boundMs, ExchangeNotes* notes)
{
    return Collect(port, buffer, size, boundMs, 0, notes);
}

void SendCommand(CWin32Port& port, const char* command, ExchangeNotes* notes)
{
    // What waits now came before the command: a late answer must not pass for this one's.
    // A line still coming in is left to the answer, so that an indication is never cut.
    constexpr int kLineCarry = 64;
    constexpr int kMostReads = 16;  // a line that never falls quiet must not hold the command up
    char stale[kLineCarry + kChunkSize];
    int kept = 0;
    int n;
    for (int reads = 0; reads < kMostReads && (n = port.ReadWaiting(stale + kept, kChunkSize)) > 0; ++reads) {
        const int total = kept + n;
        const int lineStart = UnfinishedLineStart(stale, total);
        if (notes && HoldsIndication(stale, lineStart))
            notes->newMessage = true;
        // A line too long to keep is dropped, but not what it announced.
        if (notes && total - lineStart > kLineCarry && HoldsIndication(stale + lineStart, total - lineStart))
            notes->newMessage = true;
        kept = total - lineStart <= kLineCarry ? total - lineStart : 0;
        std::memmove(stale, stale + total - kept, static_cast<size_t>(kept));
    }
    port.Unread(stale, kept);
    port.Write(command, CommandLength(command));
}

int ShortExchange(CWin32Port& port, const char* command, int waitMs, char (&answer)[128], ExchangeNotes* notes)
{
    SendCommand(port, command, notes);
    std::memset(answer, 0, sizeof answer);
    return CollectAnswer(port, answer, kShortAnswerSize, waitMs + kReadSpanMs, notes);
}

int CollectListing(CWin32Port& port, char* buffer, int size, int firstBoundMs, ExchangeNotes* notes)
{
    return Collect(port, buffer, size, firstBoundMs, kListingSilenceMs, notes);
}

int ListingExchange(CWin32Port& port, const char* command, int waitMs, char* buffer, int size,
                    ExchangeNotes* notes)
{
    SendCommand(port, command, notes);
    return CollectListing(port, buffer, size, waitMs + kReadSpanMs, notes);
}

int SingleRead(CWin32Port& port, const char* command, char* buffer, int size, ExchangeNotes* notes, int waitMs)
{
    SendCommand(port, command, notes);
    return CollectAnswer(port, buffer, size, waitMs + kReadSpanMs, notes);
}
