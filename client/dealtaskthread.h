// Receiver loop: keeps the modem's port open and the modem set up, watches for new-message
// indications, reads the SIM into the queue and forwards what was queued.
#pragma once

#include <atomic>
#include <cstdint>

#include "forms/worker_thread.h"

class CManageMMS;

// Sleeps 100 ms at a time, at most tenths times, and stops as soon as state reads
// StopRequested after a sleep. False when the wait ended on a stop request.
bool WaitTenths(const std::atomic<int32_t>& state, int tenths);

// Closes the thread's port and then marks the thread stopped when it goes out of scope, so
// that a waiting stop request returns however the run ends.
class CRunEnd {
public:
    CRunEnd(CManageMMS& modem, std::atomic<int32_t>& state) : m_modem(modem), m_state(state) {}
    CRunEnd(const CRunEnd&) = delete;
    CRunEnd& operator=(const CRunEnd&) = delete;
    ~CRunEnd();

private:
    CManageMMS& m_modem;
    std::atomic<int32_t>& m_state;
};

class CDealTaskThread : public WorkerThread {
public:
    CDealTaskThread() = default;

protected:
    // Runs until receiverState reads StopRequested; however it ends, the port is closed
    // and receiverState set to Stopped.
    void Execute() override;

private:
    void Run(CManageMMS& modem);
    // Watches the line for indications and makes the idle checks; returns after 60 turns,
    // on a stop request or when the modem needs to be started again.
    void WatchLoop(CManageMMS& modem);
    // Resets and probes a modem that does not answer until it answers, the port cannot be
    // reopened or a stop is requested.
    void RecoveryLoop(CManageMMS& modem);

    char m_buffer[512] = {};
    bool m_modemReady = false;
};
