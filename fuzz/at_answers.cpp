// Collecting the modem's answer to one command, over a line that delivers any bytes cut into
// any reads: bytes already waiting before the command (a late answer, indications), then the
// answer. The first byte picks the exchange (short exchange, single read, listing, or a bare
// collection) and the reads' size; the buffer's size follows. Invariants: what the exchange
// keeps is exactly the bytes that came on the line from some line start among the waiting
// bytes onwards, nothing left out or made up, and the rest stays on the line (a listing may
// drop what does not fit its buffer); the answer ends exactly at the first whole final result
// line or send prompt of those bytes, and never at anything else; a new-message indication is
// noted exactly when one came in the bytes the exchange took.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_line.h"
#include "modem/at_exchange.h"

namespace {

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

// An indication that starts a line and lies wholly within bytes.
bool HoldsIndicationLine(const std::string& bytes)
{
    const std::string_view token(kNewMessageIndication);
    for (size_t at = bytes.find(token); at != std::string::npos; at = bytes.find(token, at + 1))
        if (at == 0 || IsLineEnd(bytes[at - 1]))
            return true;
    return false;
}

// Where the final result lines (and prompts) of bytes end, as FinalResultEnd finds them one
// after the other, each with whether its line is longer than the collector carries from one
// read to the next: such a line ends an answer only when the reads happen to bring it whole
// (no modem sends one), so it may be passed over.
struct ResultEnd {
    int end;
    bool tooLong;
};

std::vector<ResultEnd> FinalResultEnds(const std::string& bytes)
{
    constexpr size_t kLongestLine = 64;
    std::vector<ResultEnd> ends;
    size_t from = 0;
    for (;;) {
        const int end = FinalResultEnd(bytes.data() + from, static_cast<int>(bytes.size() - from));
        if (end < 0)
            return ends;
        size_t lineEnd = from + static_cast<size_t>(end);
        while (lineEnd > from && IsLineEnd(bytes[lineEnd - 1]))
            --lineEnd;
        size_t lineStart = lineEnd;
        while (lineStart > from && !IsLineEnd(bytes[lineStart - 1]))
            --lineStart;
        from += static_cast<size_t>(end);
        ends.push_back({static_cast<int>(from), lineEnd - lineStart > kLongestLine});
        if (!ends.back().tooLong)
            return ends;
    }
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

    std::vector<char> buffer(static_cast<size_t>(bufferSize) + 1, '\0');
    ExchangeNotes notes;
    int n = 0;
    switch (kind) {
    case 0: {
        char shortAnswer[128];
        n = ShortExchange(port, "AT+CSQ\r\n", 500, shortAnswer, &notes);
        std::memcpy(buffer.data(), shortAnswer, sizeof shortAnswer);
        break;
    }
    case 1:
        n = SingleRead(port, "AT+CMGR=1\r\n", buffer.data(), bufferSize, &notes);
        break;
    case 2:
        n = ListingExchange(port, "AT+CMGL=1\r\n", 0, buffer.data(), bufferSize, &notes);
        break;
    default:
        line.Queue(answer, burst);
        n = CollectAnswer(port, buffer.data(), bufferSize, 2000, &notes);
        break;
    }
    const std::string rest = line.TakeAll();
    const bool listing = kind == 2;

    FUZZ_CHECK(n >= 0 && n <= bufferSize);
    const std::string kept(buffer.data(), static_cast<size_t>(n));
    // Where the kept bytes began: a line start among the bytes that waited before the command
    // (those before it were dropped as stale), and nothing but a full listing's excess is
    // missing between them and what stays on the line.
    bool placed = false;
    size_t from = 0;
    for (size_t k = 0; k <= before.size() && !placed; ++k) {
        if (kind == 3 && k > 0)
            break;
        if (k > 0 && k < before.size() && !IsLineEnd(before[k - 1]))
            continue;
        if (stream.compare(k, kept.size(), kept) != 0)
            continue;
        const size_t after = k + kept.size();
        if (after > stream.size() || rest.size() > stream.size() - after)
            continue;
        const size_t dropped = stream.size() - after - rest.size();
        if (stream.compare(stream.size() - rest.size(), rest.size(), rest) != 0)
            continue;
        if (dropped > 0 && !(listing && n == bufferSize))
            continue;
        placed = true;
        from = k;
    }
    FUZZ_CHECK(placed);

    // The answer ends at its first final result, and at no other place (a long result line
    // may be passed over). A final result line ends at its CR when the LF has not come yet;
    // the LF stays.
    const std::string fromCommand = stream.substr(from);
    const std::vector<ResultEnd> ends = FinalResultEnds(fromCommand);
    auto endsAt = [&](int e) {
        return n == e || (n > 0 && n == e - 1 && kept.back() == '\r' && fromCommand[static_cast<size_t>(n)] == '\n');
    };
    bool atResult = false;
    for (const ResultEnd& e : ends)
        atResult = atResult || (e.end <= bufferSize && endsAt(e.end));
    const bool dueShort = !ends.empty() && !ends.back().tooLong && ends.back().end <= bufferSize;
    if (std::getenv("FUZZ_TRACE"))
        std::fprintf(stderr, "n %d from %zu size %d results %zu\n", n, from, bufferSize, ends.size());
    if (dueShort)
        FUZZ_CHECK(atResult);
    else
        FUZZ_CHECK(atResult || n == bufferSize || rest.empty());

    // Indications: noted only when one came, and always when one came in a line of the taken
    // bytes.
    const std::string taken = stream.substr(0, stream.size() - rest.size());
    if (notes.newMessage)
        FUZZ_CHECK(taken.find(kNewMessageIndication) != std::string::npos);
    if (HoldsIndicationLine(taken))
        FUZZ_CHECK(notes.newMessage);
    line.Reset();
    return 0;
}
