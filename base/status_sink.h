// The program's status line and its owner-less messages to the operator, reported by any
// unit and shown as the program chooses (the windows queue them to the UI thread, the daemon
// prints them).
#pragma once

#include <functional>
#include <string>

// Status line. The sink receives UTF-8 text and must not block; it is installed once by the
// program (the window queues the text to its UI thread, the daemon prints it). Without a
// sink the text is dropped.
using StatusSink = std::function<void(const std::string& text)>;
void SetStatusSink(StatusSink sink);
void ShowStatus(const std::string& text);

// Owner-less message to the operator (caption "提示"): a box in the windows, standard error
// in the daemon. Without a sink the text goes to standard error.
using MessageSink = std::function<void(const std::string& text)>;
void SetMessageSink(MessageSink sink);
void ShowMessage(const std::string& text);
