// Collecting the modem's answer to one command, over a line that delivers any bytes cut into
// any reads: bytes already waiting before the command (a late answer, indications), then the
// answer. The first byte picks the exchange (short exchange, single read, listing, or a bare
// collection) and the reads' size; the buffer's size follows. Invariants: the stale bytes
// dropped before the command end at a line start (past a stale send prompt, or a line too
// long to keep); what the exchange keeps is made of the bytes that came after, in their
// order, nothing made up, and the rest stays on the line in its order; every line of the
// answer that is no unsolicited result is kept (unless the buffer is full); the answer ends
// at its first final result line or send prompt, or at silence, or when the buffer is full,
// and at nothing else (at silence, a pushed message whose line after its head has not ended
// stays on the line for the next reader); a new-message indication ("+CMTI:" or "+CDSI:") is noted when one came
// as a line of its own, and only when one came. A message handed over directly takes the line
// after its head with it, whatever that line says: where one came, only the order is checked.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_line.h"
#include "modem/at_exchange.h"

namespace {

// The longest unfinished line that the drain before a command keeps for the answer.
constexpr size_t kLineCarry = LineFramer::kLongestPushHead;

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// The lines of bytes, each with its line end (CR, LF or CR LF); the last may have none.
std::vector<std::string_view> Lines(std::string_view bytes)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t at = 0; at < bytes.size(); ++at) {
        if (!IsLineEnd(bytes[at]))
            continue;
        size_t end = at + 1;
        if (bytes[at] == '\r' && end < bytes.size() && bytes[end] == '\n')
            ++end;
        lines.push_back(bytes.substr(start, end - start));
        start = end;
        at = end - 1;
    }
    if (start < bytes.size())
        lines.push_back(bytes.substr(start));
    return lines;
}

std::string_view Content(std::string_view line)
{
    while (!line.empty() && IsLineEnd(line.back()))
        line.remove_suffix(1);
    return line;
}

bool IsBlank(std::string_view line)
{
    for (char c : Content(line))
        if (c != ' ' && c != '\t')
            return false;
    return true;
}

// Whether a line (without its line end) is a pushed message's head, once the send prompts
// at its start (which the framer takes as prompts) are off it.
bool IsPushedHead(std::string_view content, std::string_view command = {})
{
    while (content.starts_with("> "))
        content.remove_prefix(2);
    return ClassifyLine(content, command) == LineKind::Pushed;
}

// Whether rest is a pushed message still coming: blank lines, its head, then blank lines and
// at most the unfinished line after the head.
bool PushStillComing(std::string_view rest, std::string_view command)
{
    const std::vector<std::string_view> lines = Lines(rest);
    auto ended = [](std::string_view l) { return Content(l).size() < l.size(); };
    size_t i = 0;
    while (i < lines.size() && ended(lines[i]) && IsBlank(lines[i]))
        ++i;
    if (i == lines.size() || !ended(lines[i]) || !IsPushedHead(Content(lines[i]), command))
        return false;
    for (++i; i < lines.size(); ++i)
        if (ended(lines[i]) ? !IsBlank(lines[i]) : i + 1 != lines.size())
            return false;
    return true;
}

// Whether small is made of bytes of big in their order.
bool IsSubsequence(std::string_view small, std::string_view big)
{
    size_t at = 0;
    for (char c : big)
        if (at < small.size() && small[at] == c)
            ++at;
    return at == small.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const int kind = mode & 3;
    const size_t burst = mode >> 2;
    int bufferSize = 128;
    if (kind != 0)
        bufferSize = 1 + static_cast<int>(in.Number(2) % kListingBufferSize);
    const std::string before = in.Until('\0');
    const std::string answer = in.Bytes(in.Left());
    const std::string stream = before + answer;

    ScriptedLine& line = TheLine();
    line.Reset();
    CWin32Port port;
    port.Open();
    line.Queue(before, 0);  // waiting whole when the command goes out
    line.onWrite = [&](const std::string&) { line.Queue(answer, burst); };

    static const char* const kCommands[] = {"AT+CSQ\r\n", "AT+CMGR=1\r\n", "AT+CMGL=1\r\n", ""};
    const std::string_view command = kCommands[kind];
    std::vector<char> buffer(static_cast<size_t>(bufferSize) + 1, '\0');
    ExchangeNotes notes;
    int n = 0;
    switch (kind) {
    case 0: {
        char shortAnswer[128];
        n = ShortExchange(port, kCommands[0], 500, shortAnswer, &notes);
        std::memcpy(buffer.data(), shortAnswer, sizeof shortAnswer);
        break;
    }
    case 1:
        n = SingleRead(port, kCommands[1], buffer.data(), bufferSize, &notes);
        break;
    case 2:
        n = ListingExchange(port, kCommands[2], 0, buffer.data(), bufferSize, &notes);
        break;
    default:
        line.Queue(answer, burst);
        n = CollectAnswer(port, buffer.data(), bufferSize, 2000, &notes);
        break;
    }
    const std::string rest = line.TakeAll();
    line.Reset();

    FUZZ_CHECK(n >= 0 && n <= bufferSize);
    const std::string_view kept(buffer.data(), static_cast<size_t>(n));
    const bool full = n == bufferSize;

    // The drain before the command takes the waiting bytes up to the start of their unfinished
    // line (a send prompt at its start is a stale answer, and goes too), or all of them when
    // that line is too long to keep.
    size_t from = 0;
    if (kind != 3) {
        from = before.size();
        while (from > 0 && !IsLineEnd(before[from - 1]))
            --from;
        const size_t lineStart = from;
        // The line a pushed head announced goes back with the head (and the blank line
        // before it), however long, up to the longest line; a '>' there is no prompt.
        size_t head = lineStart;
        while (head > 0 && IsLineEnd(before[head - 1]))
            --head;
        const size_t headEnd = head;
        while (head > 0 && !IsLineEnd(before[head - 1]))
            --head;
        const bool pushed = headEnd > head && IsPushedHead(std::string_view(before).substr(head, headEnd - head));
        if (pushed) {
            from = head >= 2 ? head - 2 : 0;
        } else {
            while (before.compare(from, 2, "> ") == 0)
                from += 2;
        }
        if (pushed ? before.size() - lineStart > static_cast<size_t>(AnswerReader::kLongestLine)
                   : before.size() - from > kLineCarry)
            from = before.size();
    }
    // Nothing made up, nothing reordered: the rest is the stream's end, what was kept lies in
    // order in what was taken after the drain.
    FUZZ_CHECK(rest.size() <= stream.size() - from);
    FUZZ_CHECK(stream.compare(stream.size() - rest.size(), rest.size(), rest) == 0);
    const std::string_view taken = std::string_view(stream).substr(from, stream.size() - from - rest.size());
    FUZZ_CHECK(IsSubsequence(kept, taken));

    const std::vector<std::string_view> takenLines = Lines(taken);
    bool plainLines = true;  // every line short enough to be judged whole, none a pushed head
    for (std::string_view l : takenLines)
        plainLines = plainLines && l.size() <= AnswerReader::kLongestLine && !IsPushedHead(Content(l), command);
    for (std::string_view l : Lines(stream))
        plainLines = plainLines && !IsPushedHead(Content(l), command);

    // Every answer line that was taken is kept, in order, unless the buffer filled up.
    if (plainLines && !full) {
        size_t at = 0;
        for (std::string_view l : takenLines) {
            if (IsBlank(l) || ClassifyLine(Content(l), command) != LineKind::Answer)
                continue;
            const size_t found = kept.find(Content(l), at);
            FUZZ_CHECK(found != std::string_view::npos);
            at = found + Content(l).size();
        }
    }

    // The answer ends at its first final result or prompt, or at silence (nothing left on the
    // line) or a full buffer.
    const std::vector<std::string_view> keptLines = Lines(kept);
    for (size_t i = 0; i + 1 < keptLines.size(); ++i)
        FUZZ_CHECK(!IsFinalResult(keptLines[i]) || !plainLines);
    const bool atResult = !keptLines.empty() && (IsFinalResult(keptLines.back()) || keptLines.back() == "> ");
    FUZZ_CHECK(atResult || full || rest.empty() || PushStillComing(rest, command));

    // Indications: one on a line of its own among the taken bytes (the drained ones too) is
    // noted; none is noted where none came.
    const std::string_view consumed = std::string_view(stream).substr(0, stream.size() - rest.size());
    if (notes.newMessage)
        FUZZ_CHECK(consumed.find("+CMTI:") != std::string_view::npos || consumed.find("+CDSI:") != std::string_view::npos);
    if (plainLines) {
        for (std::string_view l : Lines(consumed)) {
            if (l.size() > AnswerReader::kLongestLine || Content(l).size() == l.size())
                continue;  // too long to judge, or not ended
            if (ClassifyLine(Content(l), command) == LineKind::NewMessage)
                FUZZ_CHECK(notes.newMessage);
        }
    }
    return 0;
}
