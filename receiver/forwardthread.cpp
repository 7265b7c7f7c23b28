#include "receiver/forwardthread.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "modem/sms_queue.h"
#include "receiver/dealtaskthread.h"
#include "receiver/forwarding.h"
#include "receiver/global.h"
#include "receiver/health.h"

namespace {

const char kForwarderFailed[] = "短信转发线程创建失败！";
constexpr int kMarkRetryMs = 10000;

// Readable while something was queued that the forwarder has not looked at. Never closed:
// the receiver may still wake the forwarder while the process ends.
int WakeEvent()
{
    static const int event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return event;
}

void ClearWake()
{
    uint64_t count = 0;
    const ssize_t n = read(WakeEvent(), &count, sizeof count);
    (void)n;
}

// Sleeps until something is queued, a long message in waiting is due to go on incomplete,
// or a stop is requested. Without a wake event (the system had none to give) the queue is
// looked at every second.
void WaitForWork(const CRunState& state)
{
    int timeoutMs = WakeEvent() < 0 ? 1000 : -1;
    // Until the SIM has been read no group is overdue; the receiver wakes the forwarder then.
    const std::optional<std::time_t> due =
        AppState.simTakenIn.load() ? LongMessages().NextOverdue() : std::nullopt;
    if (due) {
        const std::time_t left = std::max<std::time_t>(*due - std::time(nullptr), 0);
        const int dueMs = static_cast<int>(std::min<std::time_t>(left, 3600) * 1000 + 100);
        timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
    }
    // Delivery marks that the journal could not write are tried again before long.
    if (!g_smsQueue.RetryPending())
        timeoutMs = timeoutMs < 0 ? kMarkRetryMs : std::min(timeoutMs, kMarkRetryMs);
    pollfd fds[2] = {{state.StopEvent(), POLLIN, 0}, {WakeEvent(), POLLIN, 0}};
    while (poll(fds, 2, timeoutMs) < 0 && errno == EINTR) {
    }
}

// One pass; a failure inside it counts as a refusal (the message waits for the retry), and
// is said in the log.
ForwardOutcome Pass()
{
    const char kPassFailed[] = "短信转发异常(稍后重试): ";
    try {
        return ForwardQueuedMessages(g_smsQueue);
    } catch (const std::exception& e) {
        LogLine(kPassFailed + std::string(e.what()));
    } catch (...) {
        LogLine(kPassFailed + std::string("unknown failure"));
    }
    return {0, true};
}

// Something was queued: the forwarder makes a pass at once, or when its retry wait is over.
void WakeForwarder()
{
    const uint64_t one = 1;
    const ssize_t n = write(WakeEvent(), &one, sizeof one);
    (void)n;
}

// A message taken off the modem was queued: counted, and the forwarder woken.
void MessageQueued()
{
    Health().NoteReceived(std::time(nullptr));
    WakeForwarder();
}

} // namespace

int CRetrySchedule::NextWaitMs()
{
    const int wait = m_nextMs;
    m_nextMs = std::min(m_nextMs * 2, kLongestMs);
    return wait;
}

void NoteSimTakenIn()
{
    if (AppState.simTakenIn.load())
        return;
    AppState.simTakenIn.store(1);
    WakeForwarder();
}

bool StartForwarder()
{
    // Every message read off the SIM is forwarded as soon as it is in the journal, while
    // the rest of the pass goes on.
    g_smsQueue.SetWaker(MessageQueued);
    return StartWorker<CForwardThread>(AppState.forwarderState, kForwarderFailed);
}

void CForwardThread::Execute()
{
    NameWorkerThread("kavo-forwarder");
    CRunState& state = AppState.forwarderState;
    CRunEnd end(state);
    CWorkerProgress progress(HealthWorker::Forwarder);
    CRetrySchedule retry;
    while (state.load() != StopRequested) {
        Health().NoteProgress(HealthWorker::Forwarder);
        // Taken before the pass: whatever is queued during it wakes the next wait.
        ClearWake();
        const ForwardOutcome outcome = Pass();
        if (outcome.delivered > 0)
            retry.Reset();
        // Waiting for the retry or for work is no hang, unless the retry never comes.
        Health().NoteWaiting(HealthWorker::Forwarder, true, outcome.refused);
        if (outcome.refused)
            WaitTenths(state, retry.NextWaitMs() / 100);  // new messages wait behind it
        else
            WaitForWork(state);
        Health().NoteWaiting(HealthWorker::Forwarder, false);
    }
    Pass();
}
