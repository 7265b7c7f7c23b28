// The receiver loop on the test's thread in virtual time, driven by steps: what each step
// waits for, how long it may take, what the test does once it came. For the conversation
// suites that run the whole receiver on the simulator played in-process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "modem/modem_clock.h"
#include "receiver/dealtaskthread.h"
#include "receiver/global.h"
#include "tests/fixtures/virtual/sim_on_line.h"

// The receiver loop on this thread: Execute returns once a stop is requested.
class HereReceiver : public CDealTaskThread {
public:
    void Run() { Execute(); }
};

// One step of a run: what it waits for (asked every 100 ms of virtual time), how long it may
// take, and what the test does once it came.
struct Step {
    std::string what;
    std::function<bool()> ready;
    std::chrono::milliseconds within;
    std::function<void()> then = {};
};

// Runs the receiver from now until every step came in turn, then stops it. forward (the
// forwarder's pass) runs at most every forwardEvery while the steps are asked, and once
// after the receiver stopped. stepStart follows when the current step began. The step that
// did not come in its time, or "".
inline std::string RunSteps(SimOnLine& line, const std::vector<Step>& steps, const std::function<void()>& forward,
                            std::chrono::milliseconds forwardEvery, virtual_clock::TimePoint& stepStart)
{
    using namespace std::chrono_literals;
    size_t next = 0;
    stepStart = modem_clock::Now();
    virtual_clock::TimePoint nextForward = stepStart;
    std::string failed;
    std::function<void()> poll = [&] {
        const virtual_clock::TimePoint now = modem_clock::Now();
        if (now >= nextForward) {
            forward();
            nextForward = now + forwardEvery;
        }
        while (next < steps.size() && steps[next].ready()) {
            if (steps[next].then)
                steps[next].then();
            ++next;
            stepStart = modem_clock::Now();
        }
        if (next == steps.size() || modem_clock::Now() > stepStart + steps[next].within) {
            if (next < steps.size())
                failed = steps[next].what;
            AppState.receiverState.store(StopRequested);
            return;
        }
        line.At(modem_clock::Now() + 100ms, poll);
    };
    line.At(modem_clock::Now(), poll);
    AppState.receiverState.store(Running);
    HereReceiver receiver;
    receiver.Run();
    forward();
    return failed;
}

// A step that is there once span has passed since the step before began.
inline Step PauseStep(const virtual_clock::TimePoint& stepStart, std::chrono::milliseconds span)
{
    using namespace std::chrono_literals;
    return {"a pause", [&stepStart, span] { return modem_clock::Now() >= stepStart + span; }, span + 1s};
}
