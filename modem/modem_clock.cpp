#include "modem/modem_clock.h"

#include <thread>

namespace modem_clock {

Clock::time_point Now()
{
    return Clock::now();
}

void SleepFor(std::chrono::milliseconds span)
{
    std::this_thread::sleep_for(span);
}

int Poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    return ::poll(fds, count, timeoutMs);
}

}  // namespace modem_clock
