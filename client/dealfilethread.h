// Modem starter: waits until the modem's port can be opened twice, 5 s apart, then starts
// the receiver loop and ends.
#pragma once

#include "forms/worker_thread.h"

class CManageMMS;

class CFileSend : public WorkerThread {
public:
    CFileSend() = default;

protected:
    // However it ends, the port is closed and starterState set to Stopped.
    void Execute() override;

private:
    void Run(CManageMMS& modem);
};
