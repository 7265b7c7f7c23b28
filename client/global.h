// Process-wide state of the receiving client shared by the windows (or the daemon) and the
// worker threads, the stop procedure and the status line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

enum RunState : int32_t {
    Stopped = -1,
    StopRequested = 0,
    Running = 1,
};

struct TAppState {
    // Flags and run states: loaded and stored whole, never read-modify-write.
    std::atomic<int32_t> loginOk{0};
    std::atomic<int32_t> databaseAvailable{0};
    std::atomic<int32_t> startedByHandOver{0};
    std::atomic<int32_t> starterState{Stopped};
    std::atomic<int32_t> receiverState{Stopped};

    // Settings values (GBK bytes). Written only by the UI thread while no worker reads them.
    std::string serverAddress;
    int32_t serverPort = 0;
    std::string userName;
    std::string password;
    std::string comPort;
    std::string baudText;
};

// Never destroyed: detached workers may still use it while the process ends.
extern TAppState& AppState;

// The text without its leading and trailing bytes of code 0x20 or below, as the login takes
// the typed values.
std::string TrimText(const std::string& text);

// If the state is Running, sets StopRequested and sleeps 200 ms at a time until the
// thread has set Stopped. Does nothing otherwise.
void StopThread(std::atomic<int32_t>& state);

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
