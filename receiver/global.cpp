/*
 * Keeps the process-wide state and carries out the stop handshake between a stopper and a worker.
 * StopThread turns Running into StopRequested, which makes the worker's event readable. The
 * worker's later store of Stopped clears the event and wakes the stopper.
 */
#include "receiver/global.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

TAppState& AppState = *new TAppState;

std::string TrimText(const std::string& text)
{
    size_t begin = 0, end = text.size();
    // Compared unsigned: a GBK byte such as 0xB0 would be negative as a signed char and be cut as
    // blank.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    return text.substr(begin, end - begin);
}

void TakeServiceSettings(const TSettingsRow& row)
{
    AppState.serviceSecurity.caFile = row.caFile;
    AppState.serviceSecurity.signingSecret = row.signingSecret;
    AppState.extraFields = row.extraFields;
    AppState.modemName = row.modemName;
}

CRunState::CRunState() : m_stopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_stopEvent < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

void CRunState::SignalLocked(int32_t value)
{
    // The event is level-triggered: set while the stop is requested, cleared otherwise.
    const bool want = value == StopRequested;
    // Only a change touches the event: Running to StopRequested writes 1, StopRequested to Stopped
    // reads it back to 0.
    if (want != m_stopSignalled) {
        uint64_t count = 1;
        const ssize_t done = want ? write(m_stopEvent, &count, sizeof count) : read(m_stopEvent, &count, sizeof count);
        (void)done;
        m_stopSignalled = want;
    }
    if (value == Stopped)
        m_stopped.notify_all();
}

void CRunState::store(int32_t value)
{
    // Under the lock, Stopped cannot slip in between WaitStopped's check and its sleep, which
    // would lose the wakeup.
    std::lock_guard<std::mutex> guard(m_lock);
    m_value.store(value);
    SignalLocked(value);
}

bool CRunState::compare_exchange_strong(int32_t& expected, int32_t desired)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_value.compare_exchange_strong(expected, desired))
        return false;
    SignalLocked(desired);
    return true;
}

void CRunState::WaitStopped()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_stopped.wait(guard, [this] { return m_value.load() == Stopped; });
}

void StopThread(CRunState& state)
{
    int32_t expected = Running;
    // A second stopper finds StopRequested here and returns without waiting.
    if (!state.compare_exchange_strong(expected, StopRequested))
        return;
    state.WaitStopped();
}
