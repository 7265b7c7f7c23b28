// AT command exchange: write, wait, read, look for a token. The wait for an answer ends as
// soon as the bytes collected hold the answer's final result; the fixed waits are only its
// upper bounds, so a silent or slow modem is judged as it always was.
#pragma once

#include <string_view>

#include "modem/serial_port.h"

class CMMSPacket {
public:
    virtual ~CMMSPacket() = default;
    // 0 when token lies wholly within the first length bytes of text (0: up to the first
    // zero byte); -1 otherwise, also for an empty token or a length that is not positive.
    int Find(const char* text, const char* token, int length);
};

// Listing buffer sizes of the two builds.
#ifdef KAVO_PORTTEST
constexpr int kListingBufferSize = 40960;
#else
constexpr int kListingBufferSize = 10240;
#endif

// The modem's unsolicited indication that a new message was stored on the SIM.
inline constexpr char kNewMessageIndication[] = "+CMTI: \"SM\"";

// Upper bounds of the waits. A read looks for the first bytes for about 2000 ms (four looks
// 500 ms apart); a listing without its final result ends after 2000 ms of silence.
constexpr int kReadSpanMs = 2000;
constexpr int kListingSilenceMs = 2000;

// Where the final result of an answer ends in bytes[0, count): just past the first whole line
// "OK", "ERROR", "+CMS ERROR: n" or "+CME ERROR: n" (its CR, or CR LF, included), or past a
// send prompt "> " at the start of a line. -1 when the bytes hold none (yet). Lines end at CR
// or LF; the first byte starts a line. Text inside a line (a PDU, a message, an echoed
// command) never counts.
int FinalResultEnd(const char* bytes, int count);

// Where the last line not yet ended begins in bytes[0, count): count when the bytes end with
// a line end (CR or LF), 0 when none of them is one.
int UnfinishedLineStart(const char* bytes, int count);

// What a line from the modem is. Modems send result codes unasked, between any two lines of
// any answer: they are no part of the answer they land in.
enum class LineKind {
    Answer,      // part of the answer to our command (also echo, blank lines, anything unknown)
    NewMessage,  // "+CMTI:": a message was stored (in any storage)
    Boot,        // the modem has just started: its settings are the power-on ones
    Status,      // any other unsolicited result: signal, network, calls, time, reports
};

// Kind of one line (without its line end). command is the command whose answer is being
// read ("AT+CPIN?\r\n"), or empty: a line that begins with the command's own name and a
// colon ("+CPIN: READY" to "AT+CPIN?") answers it and is never unsolicited.
LineKind ClassifyLine(std::string_view line, std::string_view command = {});

// What an exchange saw besides its answer: unsolicited lines among the bytes that came before
// the command or with the answer. Such an indication would otherwise be lost.
struct ExchangeNotes {
    bool newMessage = false;  // a "+CMTI:" line
    bool boot = false;        // a boot line ("RDY", "+CFUN: 1", "SMS DONE", "^BOOT" ...)
};

// Notes what the whole lines among bytes[0, count) announce.
void NoteUnsolicited(const char* bytes, int count, ExchangeNotes* notes);

// Collects an answer into buffer[0, size): it ends at the final result (what follows stays in
// the port for the next reader), when boundMs have passed since the call without one, or when
// the buffer is full. Returns the count stored; negative when the port is not open.
int CollectAnswer(CWin32Port& port, char* buffer, int size, int boundMs, ExchangeNotes* notes = nullptr);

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
