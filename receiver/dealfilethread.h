// Modem starter: waits until the modem's port can be opened twice, 5 s apart, then starts
// the receiver loop and ends.
#pragma once

#include "base/worker_thread.h"

class CManageMMS;

// Starts the modem starter as the Start button, the hand-over request and kavosmsd do:
// starterState to Running, then the thread; and the forwarder beside it when it does not run.
// When a thread cannot be made, its state goes back to Stopped (so a stop never waits for a
// thread that does not exist), the status line says so, and the result is false; the
// starter is stopped again when the forwarder could not be made.
bool StartModemStarter();

class CFileSend : public WorkerThread {
public:
    CFileSend() = default;

protected:
    // However it ends, the port is closed and starterState set to Stopped.
    void Execute() override;

private:
    void Run(CManageMMS& modem);
};
