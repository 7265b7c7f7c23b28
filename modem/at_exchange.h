// AT command exchange: write, wait, read, look for a token. The wait for an answer ends as
// soon as the bytes collected hold the answer's final result; the fixed waits are only its
// upper bounds, so a silent or slow modem is judged as it always was.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "modem/final_result.h"
#include "modem/line_framer.h"
#include "modem/modem_clock.h"
#include "modem/serial_port.h"
#include "modem/variant.h"

class CMMSPacket {
public:
    virtual ~CMMSPacket() = default;
    // 0 when token lies wholly within the first length bytes of text (0: up to the first
    // zero byte); -1 otherwise, also for an empty token or a length that is not positive.
    [[nodiscard]] int Find(const char* text, const char* token, int length);
};

// Listing buffer sizes of the two builds.
constexpr int kListingBufferSize = kPortTestBuild ? 40960 : 10240;

// Upper bounds of the waits. A read looks for the first bytes for about 2000 ms (four looks
// 500 ms apart); a listing without its final result ends after 2000 ms of silence. A modem
// whose answers take longer gets more (AnswerTimes), never more than kLongestReadSpanMs.
constexpr int kReadSpanMs = 2000;
constexpr int kListingSilenceMs = 2000;
constexpr int kLongestReadSpanMs = 10000;

// How long one modem's answers have taken: the read span grows with the slowest of the
// recent ones, so that an answer which comes late is still taken as its command's.
class AnswerTimes {
public:
    // An answer whose final result came ms after its command was written.
    void Note(int ms);
    // An answer that came after its read had given up on it (found waiting before the next
    // command): the span was too short for this modem.
    void NoteLate();
    // Twice the slowest recent answer, within kReadSpanMs and kLongestReadSpanMs.
    [[nodiscard]] int SpanMs() const;

private:
    static constexpr int kKept = 16;
    int m_times[kKept] = {};
    int m_next = 0;
    int m_lateMs = 0;  // the span that a late answer outgrew
};

// What an exchange saw besides its answer: unsolicited lines among the bytes that came before
// the command or with the answer. Such an indication would otherwise be lost.
struct ExchangeNotes {
    bool newMessage = false;  // a "+CMTI:" or "+CDSI:" line (in any storage)
    bool boot = false;        // a boot line ("RDY", "+CFUN: 1", "SMS DONE", "^BOOT" ...)
    bool echoed = false;      // an answer began with the echo of its command: echo is on again
    AnswerTimes times;        // how long this modem takes to answer
    bool cut = false;         // the last answer ended without its final result
    // Messages and status reports handed over directly ("+CMT:"/"+CDS:" with the line that
    // followed, as the framer gave them), in the order they came, until they are taken. The
    // modem keeps no copy of them.
    std::deque<std::string> pushed;
    // Told of each one as soon as its bytes are framed, whatever the exchange is doing: the
    // modem object queues (journals) a message there, since once on our line it may exist
    // nowhere else. True when it took the item; then it does not wait in pushed.
    std::function<bool(std::string_view)> framed;
    // Told of each line of an answer as it comes: the modem is answering (for a watchdog).
    std::function<void()> answered;
    // At most this many wait; beyond it the oldest go (only a host that never takes them
    // gets so far).
    static constexpr size_t kMostPushed = 256;
    void Push(std::string_view item)
    {
        if (framed && framed(item))
            return;
        if (pushed.size() >= kMostPushed)
            pushed.pop_front();
        pushed.emplace_back(item);
    }
};

// Whether the answer begins with the echo of command (its text up to the line end). The start
// switches echo off, so an echo later means the modem has lost its settings.
[[nodiscard]] bool AnswerEchoes(const char* answer, int count, const char* command);

// Reads the answer to a command line by line as it comes, through a LineFramer: the
// unsolicited lines are taken out (and noted), the lines of the answer reach the caller as
// they came, line end included (a blank line just before an unsolicited one goes with it, so
// that "\r\n^RSSI:9\r\n" dropped from "\r\n^RSSI:9\r\n\r\n> " leaves "\r\n> "). A send prompt
// ("> " at the start of a line) comes as a line of its own; a line that does not end in
// time, or that is longer than kLongestLine, comes as it stands (its rest follows as answer
// bytes).
class AnswerReader {
public:
    static constexpr int kLongestLine = LineFramer::kLongestLine;

    AnswerReader(CWin32Port& port, std::string_view command, ExchangeNotes* notes);
    AnswerReader(const AnswerReader&) = delete;
    AnswerReader& operator=(const AnswerReader&) = delete;

    enum class Got { Line, Silence, NotOpen };
    // The next line of the answer, waiting for bytes until the deadline (bytes already waiting
    // are still looked at once after it). line stays valid until the next call.
    [[nodiscard]] Got Next(std::chrono::steady_clock::time_point deadline, std::string_view& line);
    // What was read and not yet handed out goes back to the port for the next reader, behind
    // rest (the unused end of the last line).
    void PutBack(std::string_view rest = {});

private:
    CWin32Port& m_port;
    ExchangeNotes* m_notes;
    LineFramer m_framer;
    char m_bytes[4096];
    int m_count = 0;  // bytes read
    int m_used = 0;   // of them, taken by the framer
};

// Whether a line of an answer (with or without its line end) is a final result: "OK",
// "ERROR", "+CMS ERROR: n", "+CME ERROR: n" (FinalResultOfLine types it).
[[nodiscard]] bool IsFinalResult(std::string_view line);

// What the modem answered, for a log line: its final result when that is no "OK"
// ("+CMS ERROR: 303"), else its lines before an "OK" joined by " | " and cut short ("OK"
// alone when it said nothing else); "无应答" (no answer)
// when nothing came. Secrets in an echo are masked, bytes that are no printable ASCII shown
// as '?'.
std::string AnswerQuote(const char* answer, int count);
// "command: answer" for a log line ("AT+CNMI=1,1,0,2,1: +CMS ERROR: 303"): the command
// without its line end and with its secrets masked, then the answer's quote or why.
std::string StepText(std::string_view command, const char* answer, int count);
std::string StepText(std::string_view command, std::string_view why);

// How a listing ended.
enum class ListingEnd {
    Ok,       // on "OK"
    Refused,  // on "ERROR", "+CMS ERROR" or "+CME ERROR"
    Cut,      // silence before the final result
    NotOpen,
};

// The read span for an exchange noted in notes (kReadSpanMs without notes).
[[nodiscard]] int ReadSpanMs(const ExchangeNotes* notes);

// Writes a listing command and hands each line of its answer to take as it comes (unsolicited
// lines taken out, line ends included, final result too): the first within waitMs plus a
// read's span, each next one within kListingSilenceMs (or the span, when that is longer). The listing needs no buffer of its
// size, so no length of listing is too long.
template <typename Take>
[[nodiscard]] ListingEnd StreamListing(CWin32Port& port, const char* command, int waitMs, ExchangeNotes* notes, Take&& take);

// Collects an answer into buffer[0, size): it ends at the final result (what follows stays in
// the port for the next reader), when boundMs have passed since the call without one, or when
// the buffer is full. Returns the count stored; negative when the port is not open.
[[nodiscard]] int CollectAnswer(CWin32Port& port, char* buffer, int size, int boundMs, ExchangeNotes* notes = nullptr,
                  std::string_view command = {});

// Short exchange: writes command, clears the 128-byte answer and collects at most 128 bytes
// into it, within waitMs plus a read's span. Returns the count read; the step succeeded when
// "OK" is in it.
int ShortExchange(CWin32Port& port, const char* command, int waitMs, char (&answer)[128],
                  ExchangeNotes* notes = nullptr);

// Collects a listing into buffer (size bytes) after its command has been written: the first
// bytes within firstBoundMs, then until the final result or kListingSilenceMs of silence.
// Bytes that do not fit are read and dropped. Returns the count stored (negative when the
// port is not open).
int CollectListing(CWin32Port& port, char* buffer, int size, int firstBoundMs = kReadSpanMs,
                   ExchangeNotes* notes = nullptr);

// Listing exchange: writes command and collects its listing, the first bytes within waitMs
// plus a read's span.
int ListingExchange(CWin32Port& port, const char* command, int waitMs, char* buffer, int size,
                    ExchangeNotes* notes = nullptr);

// Single read: writes command and collects one answer into buffer (not cleared), within
// waitMs plus a read's span. Returns the count.
int SingleRead(CWin32Port& port, const char* command, char* buffer, int size, ExchangeNotes* notes = nullptr,
               int waitMs = 0);

// Writes a command. Bytes still waiting are no part of its answer: they are read and dropped
// first (a new-message indication among them is noted).
void SendCommand(CWin32Port& port, const char* command, ExchangeNotes* notes = nullptr);
// Reads what is waiting and notes its unasked lines (a pushed message is framed, and so kept),
// without writing anything; a line still coming in stays in the port.
void TakeWaiting(CWin32Port& port, ExchangeNotes* notes);

template <typename Take>
ListingEnd StreamListing(CWin32Port& port, const char* command, int waitMs, ExchangeNotes* notes, Take&& take)
{
    if (!port.IsOpen())
        return ListingEnd::NotOpen;
    SendCommand(port, command, notes);
    AnswerReader reader(port, command ? command : "", notes);
    const int spanMs = ReadSpanMs(notes);
    const auto sent = modem_clock::Now();
    auto deadline = sent + std::chrono::milliseconds(waitMs + spanMs);
    bool heard = false;
    for (;;) {
        std::string_view line;
        const AnswerReader::Got got = reader.Next(deadline, line);
        if (got == AnswerReader::Got::NotOpen)
            return ListingEnd::NotOpen;
        if (got == AnswerReader::Got::Silence) {
            if (notes)
                notes->cut = true;
            return ListingEnd::Cut;
        }
        const auto now = modem_clock::Now();
        // The first line tells how long this modem takes to begin an answer, and whether it
        // echoes again (a restart: the listing may be of its power-on storage).
        if (!heard && notes) {
            notes->times.Note(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - sent).count()));
            if (AnswerEchoes(line.data(), static_cast<int>(line.size()), command))
                notes->echoed = true;
        }
        heard = true;
        deadline = now + std::chrono::milliseconds(std::max(kListingSilenceMs, spanMs));
        take(line);
        if (IsFinalResult(line)) {
            if (notes)
                notes->cut = false;
            reader.PutBack();
            return FinalResultOfLine(line)->Ok() ? ListingEnd::Ok : ListingEnd::Refused;
        }
    }
}
