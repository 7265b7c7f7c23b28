/*
 * Keeps three replaceable callbacks behind one mutex. Setters replace a callback under the lock;
 * reporters copy it under the lock and call the copy after release, so a sink may itself report or
 * install a sink without deadlock. A replaced sink can therefore still be running after its setter
 * returns.
 */
#include "base/status_sink.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace {

struct Sinks {
    std::mutex lock;
    StatusSink status;
    MessageSink message;
    LogSink log;
};

// Never destroyed, like AppState: a worker may report while the process ends.
Sinks& sinks()
{
    // Whichever thread calls first creates the object; initialisation of a local static is
    // thread-safe.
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

void SetLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> guard(sinks().lock);
    sinks().log = std::move(sink);
}

void LogLine(const std::string& text)
{
    LogSink sink;
    {
        std::lock_guard<std::mutex> guard(sinks().lock);
        sink = sinks().log;
    }
    if (sink) {
        sink(text);
        return;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    // Fills this call's own struct, where localtime would share one static buffer between threads.
    localtime_r(&now, &local);
    // The stamp takes 19 characters plus the terminator.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}
