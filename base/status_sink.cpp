/*
 * Keeps one replaceable callback each for status text, operator messages and log lines, and
 * formats what goes to a stream. The setters and the reporting functions share one record guarded
 * by a single mutex. A report goes to the installed callback; without one, messages and log lines
 * fall back to PrintOutput, which builds its lines with OutputLine.
 */
#include "base/status_sink.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/visible_text.h"

namespace {

// The windows' and tools' own lines have no priority of their own: notices.
constexpr int kPriorityNotice = 5;

struct Sinks {
    std::mutex lock;
    StatusSink status;
    MessageSink message;
    LogSink log;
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
    // The sink is copied under the lock and called after its release: std::mutex is not recursive,
    // so a sink that itself reports or installs a sink would otherwise lock up. A report already
    // under way can still reach the old sink after SetStatusSink has returned.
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
        PrintOutput(stderr, text, kPriorityNotice, false, 0, true);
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
    PrintOutput(stderr, text, kPriorityNotice, false, std::time(nullptr));
}

std::string OutputLine(const std::string& text, int priority, bool journal, std::time_t when)
{
    char head[32] = "";
    if (journal) {
        std::snprintf(head, sizeof head, "<%d>", priority);
    } else if (when != 0) {
        std::tm local {};
        localtime_r(&when, &local);
        std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S ", &local);
    }
    std::string line = head;
    // Only the text is escaped; the prefix goes in as formatted, "<5>" for priority 5.
    line += VisibleText(text);
    return line;
}

void PrintOutput(std::FILE* stream, const std::string& text, int priority, bool journal, std::time_t when,
                 bool ownLines)
{
    std::string out;
    size_t at = 0;
    for (;;) {
        // With ownLines, "a\nb" gives two prefixed lines, and "a\n" gives "a" and then a line with
        // empty text. Without it, end is npos at once and the loop runs a single time.
        const size_t end = ownLines ? text.find('\n', at) : std::string::npos;
        out += OutputLine(text.substr(at, end == std::string::npos ? std::string::npos : end - at), priority,
                          journal, when);
        out += '\n';
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    // One writer at a time: worker threads report while the main thread prints.
    static std::mutex& lock = *new std::mutex;
    std::lock_guard<std::mutex> guard(lock);
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
}
