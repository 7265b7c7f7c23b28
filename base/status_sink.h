// The program's status line and its owner-less messages to the operator, reported by any
// unit and shown as the program chooses (the windows queue them to the UI thread, the daemon
// prints them).
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

// Status line. The sink receives UTF-8 text and must not block; it is installed once by the
// program (the window queues the text to its UI thread, the daemon prints it). Without a
// sink the text is dropped.
using StatusSink = std::function<void(const std::string& text)>;
void SetStatusSink(StatusSink sink);
void ShowStatus(const std::string& text);

// A line for the program's log, beside the status line: what someone looking into a fault
// needs (the command that failed and the modem's own answer, say). The daemon prints it on
// its output as a warning; the windows leave it on standard error. Must not block for long.
// Without a sink it goes to standard error, with the time.
using LogSink = std::function<void(const std::string& text)>;
void SetLogSink(LogSink sink);
void LogLine(const std::string& text);

// Owner-less message to the operator (caption "提示"): a box in the windows, standard error
// in the daemon. Without a sink the text goes to standard error.
using MessageSink = std::function<void(const std::string& text)>;
void SetMessageSink(MessageSink sink);
void ShowMessage(const std::string& text);

// A line of the program's own output, made visible (base/visible_text.h). On a stream that
// goes to the journal it begins with the syslog priority "<N>" that journald reads, and has
// no date (journald stamps each entry); elsewhere it begins with the local date and time of
// when, unless when is 0.
std::string OutputLine(const std::string& text, int priority, bool journal, std::time_t when);

// Prints text on stream as OutputLine makes it, in one write. A text of our own that has
// several lines (ownLines: its line feeds are ours, as in a message for a box) becomes one
// such line each, every one with its priority; otherwise a line feed in it is shown, as any
// control is.
void PrintOutput(std::FILE* stream, const std::string& text, int priority, bool journal, std::time_t when,
                 bool ownLines = false);
