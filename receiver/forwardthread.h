// Forwarder: delivers the queued messages beside the receiver, one at a time and in order,
// so that neither a backlog nor a slow service holds the modem up. A refused message is
// tried again on a schedule, first of all.
#pragma once

#include "base/worker_thread.h"

// When a refused message is tried again: 1 s after the first refusal, the wait doubling with
// each further one up to 60 s; a delivery starts the schedule again.
class CRetrySchedule {
public:
    static constexpr int kFirstMs = 1000;
    static constexpr int kLongestMs = 60000;

    // The wait after a refusal.
    int NextWaitMs();
    void Reset() { m_nextMs = kFirstMs; }

private:
    int m_nextMs = kFirstMs;
};

// Starts the forwarder as the modem's starter is started: forwarderState to Running, then the
// thread; from then on every record queued wakes it. False, with forwarderState back at Stopped and the status line saying so, when the
// thread cannot be made.
bool StartForwarder();

// The receiver's stored-message pass has taken in what the SIM holds: sets
// AppState.simTakenIn the first time and wakes the forwarder, which may now judge the long
// messages it holds.
void NoteSimTakenIn();

class CForwardThread : public WorkerThread {
public:
    CForwardThread() = default;

protected:
    // Passes until forwarderState reads StopRequested, then finishes the request in flight
    // and makes one last pass; however it ends, forwarderState is set to Stopped.
    void Execute() override;
};
