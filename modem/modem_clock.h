// The one clock of the modem library and the receiver's loop: every wait of the AT exchange,
// the passes and the watch asks it. The programs link the real one (modem_clock.cpp); the
// test build of the library links a virtual one, so that a modem played in-process answers
// in virtual time and no wall time passes.
#pragma once

#include <chrono>

#include <poll.h>

namespace modem_clock {

using Clock = std::chrono::steady_clock;

Clock::time_point Now();
void SleepFor(std::chrono::milliseconds span);
// poll(2) in this clock's time: waits up to timeoutMs (-1: without limit) for the
// descriptors.
int Poll(pollfd* fds, nfds_t count, int timeoutMs);

}  // namespace modem_clock
