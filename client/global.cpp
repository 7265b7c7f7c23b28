/*
 * Backs the state that windows, daemon and workers share, ends a worker through its run state, and
 * passes status and operator texts to replaceable sinks. One mutex guards both sinks; the show
 * functions copy a sink under it and call the copy after letting go.
 */
#include "client/global.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

TAppState& AppState = *new TAppState;

std::string TrimText(const std::string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    return text.substr(begin, end - begin);
}

void StopThread(std::atomic<int32_t>& state)
{
    int32_t expected = Running;
    // Succeeds only from Running: a thread already Stopped is not waited for, and a second caller
    // returns at once while the first may still be waiting.
    if (!state.compare_exchange_strong(expected, StopRequested))
        return;
    // Called from the worker itself, this wait would keep it from ever setting Stopped.
    while (state.load() != Stopped)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

namespace {

struct Sinks {
    std::mutex lock;
    StatusSink status;
    MessageSink message;
};

// Never destroyed, like AppState: a worker may report while the process ends.
Sinks& sinks()
{
    static Sinks& s = *new Sinks;
    return s;
}

} // namespace

void SetStatusSink(StatusSink sink)
{
    std::lock_guard<std::mutex> guard(sinks().lock);
    sinks().status = std::move(sink);
}

void ShowStatus(const std::string& text)
{
    // Calling the copy unlocked lets a sink use ShowStatus or SetStatusSink itself without
    // blocking on this mutex.
    StatusSink sink;
    {
        std::lock_guard<std::mutex> guard(sinks().lock);
        sink = sinks().status;
    }
    if (sink)
        sink(text);
}

void SetMessageSink(MessageSink sink)
{
    std::lock_guard<std::mutex> guard(sinks().lock);
    sinks().message = std::move(sink);
}

void ShowMessage(const std::string& text)
{
    MessageSink sink;
    {
        std::lock_guard<std::mutex> guard(sinks().lock);
        sink = sinks().message;
    }
    if (sink)
        sink(text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}
