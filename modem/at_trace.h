// What the modem and the program said to each other, for a report of a fault: an opt-in
// trace file of every byte in both directions with its time, written by the serial port. A
// PIN or password never reaches it, nor a log line: SecretMask hides them.
//
// One line per chunk, "2026-12-15T05:30:01.123 > AT+CSQ<CR><LF>" for what was sent and
// "... < +CSQ: 17,99<CR><LF>" for what was read, local time; CR and LF as <CR> and <LF>, other
// bytes outside printable ASCII, '<' itself and a space that ends the line as <XX> in hex; a
// long chunk is broken after a line end. Lines with '#' note the port opened, closed or gone,
// their text shown the same way, so that a note is one line whatever it names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Hides the arguments of the commands that carry a PIN or password (AT+CPIN=, AT+CPIN2=,
// AT^CPIN=, AT+CPWD=, AT+CLCK=, AT+CSIM=), in what is sent and in its echo alike: fed byte by
// byte, across any cut of the bytes, it writes "***" once in place of all that follows the
// '=' up to the line end.
class SecretMask {
public:
    // Appends byte to out as it may be written down.
    void Put(char byte, std::string& out);

private:
    char m_line[16] = {};  // the start of the line, upper case
    int m_count = 0;
    bool m_secret = false;
    bool m_shown = false;
};

// text with its secrets masked.
std::string MaskSecrets(std::string_view text);

// The process's trace file. Opened once at the program's start, before any thread; off (and
// costing one load per read or write) unless opened.
namespace at_trace {

// What one port has sent and read so far, for the masks that span chunks.
struct Sides {
    SecretMask sent;
    SecretMask read;
};

// Opens path for appending (created 0600) and writes a first note naming who traces;
// false with *error (the path and the reason) when it cannot be opened, and when it is a
// symbolic link, not a regular file, another user's, or open to group or others.
bool Open(const std::string& path, const std::string& who, std::string* error);
// Ends the trace (tests; a program leaves it open to its end).
void Close();
bool On();

// Bytes written to (sent) or read from the modem's line.
void Sent(Sides& sides, const void* data, size_t count);
void Read(Sides& sides, const void* data, size_t count);
// A note about the line ("opened /dev/ttyUSB2 at 115200 baud").
void Note(const std::string& text);

// data as a trace line shows it: <CR>, <LF>, <XX>.
std::string Shown(std::string_view data);

}  // namespace at_trace
