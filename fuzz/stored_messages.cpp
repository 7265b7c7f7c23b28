// The stored-message pass against a modem whose every answer comes from the input: each
// command written gets the next answer of the script (answers are separated by zero bytes;
// an answer's first byte sets the size of the reads it arrives in), and once the script is
// used up the modem is silent. Listings of any length and shape, errors, silence and
// indications in between all come from there. One to three passes run (the first may be a
// whole modem start); after each the forwarder takes every queued record. Each answer ends
// once: final result lines after its first are left out. The journal takes
// or refuses each new message by a rule of its own. Invariants: an index is deleted only
// right after its read was answered with "OK" and showed a PDU that the modem listed at that
// index, only when the modem listed it with a PDU that the pass takes (a received message or a
// status report, never a message the phone sent or one that does not decode), and only when
// no message listed at it was refused by the journal; a message is not queued again
// unless its SIM copy was deleted in between; each record is sound; a pass writes and reads
// within its bounds.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/scripted_line.h"
#include "modem/at_exchange.h"
#include "modem/line_framer.h"
#include "modem/modem.h"
#include "modem/pdu_codec.h"
#include "modem/sms_queue.h"

namespace {

// Takes a message unless its rule says no: refusals depend only on the message, so a message
// refused once is refused whenever it comes back.
class RuleJournal : public ISmsJournal {
public:
    explicit RuleJournal(unsigned rule) : m_rule(rule) {}

    bool Append(SmsRecord& rec) override
    {
        const bool take = m_rule == 0 || (unsigned(rec.simIndex) * 7u + unsigned(rec.textLength) + m_rule) % 5u != 0;
        if (take)
            rec.journalId = ++m_rows;
        else
            refusedAt.insert(rec.simIndex);
        return take;
    }
    bool MoveToEnd(const SmsRecord&) override { return true; }
    bool Remove(const SmsRecord&) override { return true; }

    std::set<int32_t> refusedAt;  // in the current pass

private:
    unsigned m_rule;
    int64_t m_rows = 0;
};

std::string IdentityOf(const SmsRecord& rec)
{
    std::string key = std::to_string(rec.simIndex);
    key += '\0';
    key.append(rec.sender, strnlen(rec.sender, sizeof rec.sender));
    key += '\0';
    key.append(rec.scTime, strnlen(rec.scTime, sizeof rec.scTime));
    key += '\0';
    key.append(rec.text, static_cast<size_t>(rec.textLength));
    return key;
}

// Whether listing shows an entry "+CMGL: <index>" (blanks allowed before the number; the walk
// may read only the first digits of a long number, and leading zeros count for nothing).
bool Lists(const std::string& listing, int index)
{
    for (size_t at = listing.find("+CMGL:"); at != std::string::npos; at = listing.find("+CMGL:", at + 1)) {
        size_t p = at + 6;
        while (p < listing.size() && (listing[p] == ' ' || listing[p] == '\t'))
            ++p;
        long long value = 0;
        for (; p < listing.size() && listing[p] >= '0' && listing[p] <= '9' && value <= index; ++p) {
            value = value * 10 + (listing[p] - '0');
            if (value == index)
                return true;
        }
    }
    return false;
}

// The head lines of the listings served and what follows each: the lines up to the next
// head, unasked lines left out. Answers follow one another in served without a line end
// between them, so a head may begin inside a line; each "+CMGL:" in a line begins a head that
// runs to the line's end.
struct ListedLines {
    std::string head;
    std::vector<std::string> after;  // trimmed as the listing's walk trims a line
};

std::vector<ListedLines> Entries(const std::string& listing)
{
    std::vector<ListedLines> entries;
    size_t open = 0;  // the entries the lines that follow belong to: those of the last head line
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        // An unasked line ("+CFUN: …", "^RSSI: …") leaves the listing whole, a "+CMGL:" in it too.
        if (ClassifyLine(line, "AT+CMGL") != LineKind::Answer)
            continue;
        const size_t first = line.find("+CMGL:");
        std::string before = line.substr(0, first);
        before.erase(0, before.find_first_not_of(' '));
        if (!before.empty())
            for (size_t i = open; i < entries.size(); ++i)
                entries[i].after.push_back(before);
        if (first == std::string::npos)
            continue;
        open = entries.size();
        for (size_t head = first; head != std::string::npos; head = line.find("+CMGL:", head + 1))
            entries.push_back({line.substr(head), {}});
    }
    return entries;
}

// Whether the listing shows an entry at index (as Lists reads its head) with a line after its
// head that the pass takes as a received message or a status report: a message the phone sent,
// and one that does not decode, are never deleted.
bool TakenAt(const std::string& listing, int index)
{
    CSms sms;
    for (const ListedLines& entry : Entries(listing)) {
        if (!Lists(entry.head, index))
            continue;
        const int headLength = HeadLength(entry.head);
        for (const std::string& line : entry.after) {
            PduFields f;
            int32_t length = 0;
            if (ReadListedPdu(sms, line, headLength, f, length) && f.type != PduType::Submit)
                return true;
        }
    }
    return false;
}

// Each line of text, upper case, without its line end and trailing blanks.
std::vector<std::string> UpperLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char c : text + "\n") {
        if (c != '\r' && c != '\n') {
            line += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            continue;
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (!line.empty())
            lines.push_back(line);
        line.clear();
    }
    return lines;
}

// Whether the read answer holds a line that the listing showed after a head of index, before
// the next head: the walk takes the PDU from the lines after the head, not only the first.
bool ShowsListedPdu(const std::string& listing, int index, const std::string& read)
{
    const std::vector<std::string> readLines = UpperLines(read);
    for (const ListedLines& entry : Entries(listing)) {
        if (!Lists(entry.head, index))
            continue;
        for (const std::string& after : entry.after)
            for (const std::string& line : UpperLines(after))
                if (std::find(readLines.begin(), readLines.end(), line) != readLines.end())
                    return true;
    }
    return false;
}

// The answer with every final result line after its first one left out, and the unfinished
// line at its end: a modem ends each answer once, and ends its lines. (A second "OK", or a line
// with "OK" in it still coming when the next command goes out, would pass for that command's
// answer: no exchange without a command tag can tell them apart.)
std::string OneFinalResult(const std::string& answer)
{
    LineFramer framer;
    std::string_view input(answer);
    std::string kept;
    bool ended = false;
    auto take = [&](const Framed& piece) {
        const bool final = piece.type == Framed::Type::Prompt
                           || (piece.type == Framed::Type::Line && piece.kind == LineKind::Answer && IsFinalResult(piece.text));
        if (!ended || !final)
            kept += piece.text;
        ended = ended || final;
    };
    while (const std::optional<Framed> piece = framer.Next(input))
        take(*piece);
    if (!ended)
        return answer;
    // A blank line held is whole; a line still coming when the answer is over would join the
    // next one's.
    while (const std::optional<Framed> piece = framer.Flush()) {
        if (piece->type != Framed::Type::Line)
            break;
        take(*piece);
    }
    return kept;
}

int IndexAfter(const std::string& command, const char* prefix)
{
    return std::atoi(command.c_str() + std::strlen(prefix));
}

struct Script {
    Script(FuzzInput& input, RuleJournal& rules) : in(input), journal(rules) {}

    FuzzInput& in;
    RuleJournal& journal;
    std::string lastCommand;
    std::string lastAnswer;
    std::string served;  // every answer so far
    std::string servedApart;  // the same, each answer ending a line (a line cut by silence ends there)
    std::set<std::string> popped;  // queued before, SIM copy not known deleted since
    std::map<int32_t, std::set<std::string>> poppedAt;
    std::set<int32_t> deletedInPass;
    int32_t indexBase = 0;  // of the storage selected
    int32_t lastBase = 0;   // of the storage the last command met
    long writes = 0;

    // A delete that went through: what was at its index may come again as a new message.
    void Settle()
    {
        if (lastCommand.rfind("AT+CMGD=", 0) == 0 && lastAnswer.find("OK") != std::string::npos) {
            const int index = lastBase + IndexAfter(lastCommand, "AT+CMGD=");
            for (const std::string& key : poppedAt[index])
                popped.erase(key);
            poppedAt.erase(index);
            deletedInPass.insert(index);
        }
    }

    void OnWrite(const std::string& command)
    {
        ++writes;
        if (std::getenv("FUZZ_TRACE"))
            std::fprintf(stderr, "> %s", command.c_str());
        // The storage that reads and deletes meet: the first one the last AT+CPMS named.
        if (command.rfind("AT+CPMS=\"ME\"", 0) == 0)
            indexBase = kPhoneMemoryIndexBase;
        else if (command.rfind("AT+CPMS=", 0) == 0)
            indexBase = 0;
        if (command.rfind("AT+CMGD=", 0) == 0) {
            const int index = IndexAfter(command, "AT+CMGD=");
            FUZZ_CHECK(lastCommand == "AT+CMGR=" + std::to_string(index) + "\r\n");
            FUZZ_CHECK(lastAnswer.find("OK") != std::string::npos);
            FUZZ_CHECK(Lists(served, index));
            FUZZ_CHECK(TakenAt(served, index) || TakenAt(servedApart, index));
            FUZZ_CHECK(ShowsListedPdu(served, index, lastAnswer) || ShowsListedPdu(servedApart, index, lastAnswer));
            FUZZ_CHECK(journal.refusedAt.count(indexBase + index) == 0);
        }
        std::string answer;
        size_t burst = 0;
        if (!in.Empty()) {
            answer = in.Until('\0');
            burst = answer.empty() ? 0 : static_cast<uint8_t>(answer[0]) & 0x3F;
            if (!answer.empty())
                answer.erase(0, 1);
            answer = OneFinalResult(answer);
        }
        // An entry may come late, after the final result of another command's answer.
        served += answer;
        servedApart += answer + "\n";
        Settle();
        lastCommand = command;
        lastBase = indexBase;
        lastAnswer = answer;
        if (std::getenv("FUZZ_TRACE"))
            std::fprintf(stderr, "< %s\n", answer.c_str());
        TheLine().Queue(answer, burst);
    }

    void EndOfPass()
    {
        Settle();
        while (SmsRecord* rec = g_smsQueue.Pop()) {
            FUZZ_CHECK(rec->textLength >= 0 && rec->textLength <= 511 && rec->text[rec->textLength] == '\0');
            FUZZ_CHECK(strnlen(rec->sender, sizeof rec->sender) < sizeof rec->sender);
            const std::string key = IdentityOf(*rec);
            if (std::getenv("FUZZ_TRACE"))
                std::fprintf(stderr, "popped index %d journal %ld\n", rec->simIndex, long(rec->journalId));
            FUZZ_CHECK(popped.count(key) == 0);
            if (deletedInPass.count(rec->simIndex) == 0) {
                popped.insert(key);
                poppedAt[rec->simIndex].insert(key);
            }
            g_smsQueue.Release(rec);
        }
        deletedInPass.clear();
        journal.refusedAt.clear();
        lastCommand.clear();
        lastAnswer.clear();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput in(data, size);
    const uint8_t flags = in.Byte();
    RuleJournal journal(flags >> 3);
    g_smsQueue.SetJournal(&journal);
    ScriptedLine& line = TheLine();
    line.Reset();
    Script script(in, journal);
    line.onWrite = [&script](const std::string& command) { script.OnWrite(command); };
    {
        CManageMMS modem;
        modem.Open();
        const int passes = 1 + (flags >> 1) % 3;
        for (int pass = 0; pass < passes; ++pass) {
            line.waits = line.reads = 0;
            script.writes = 0;
            if (pass == 0 && (flags & 1)) {
                const int started = modem.StartModem();
                FUZZ_CHECK(started >= -1 && started <= kStartNeedsPuk);
            } else {
                const int read = modem.ReadNewMessages();
                FUZZ_CHECK(read == 0 || read == 1 || read == kReadCut);
            }
            // Three probes, the SIM's lock asked (a PIN, and the lock again), seven set-up
            // steps; for the modem's memory and for the SIM two storage selections, two
            // listings, the storage for the reads, and a read and a delete for each of at most
            // 255 entries, each of the last three (and the reads' storage before it) followed
            // by the two settings queries when a boot line came.
            FUZZ_CHECK(script.writes <= 3 + 3 + 7 + 2 * (2 + 2 + 2 + 3 * (1 + 2 * 255)));
            FUZZ_CHECK(line.waits + line.reads <= 4 * (static_cast<long>(size) + 16) + 8 * script.writes);
            script.EndOfPass();
        }
    }
    g_smsQueue.SetJournal(nullptr);
    line.Reset();
    return 0;
}
