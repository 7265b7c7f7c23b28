// Every text that leaves a program (a status or log line, a systemd note, the status file,
// kavo-status, the metrics, the window's status label, the AT trace's notes) passes here:
// texts of others (a sender's name, the service's answers, device strings, folder names) must
// not redraw a terminal, start a line of their own or break a format that wants UTF-8.
#pragma once

#include <string>
#include <string_view>

// The UTF-8 text with every control character and every byte that is not valid UTF-8 shown
// as a visible escape, never raw: \n \r \t for those, \xNN for the other C0 controls, DEL and
// the bytes that are not UTF-8, \uNNNN for the C1 controls, the line and paragraph separators
// and the bidirectional overrides. Valid text (Chinese included) stays as it is. A backslash
// stays as it is, so the text made visible twice is the same as made visible once.
std::string VisibleText(std::string_view text);

// The text as valid UTF-8 for a format that escapes controls itself (JSON): only the bytes
// that are not UTF-8 become \xNN.
std::string ValidUtf8(std::string_view text);
