#include "client/dealfilethread.h"

#include <chrono>
#include <string>
#include <thread>

#include "client/dealtaskthread.h"
#include "client/global.h"
#include "modem/modem.h"

namespace {

const char kStarting[] = "短信猫正在启动...";
const char kPortBusy[] = "短信猫端口被占用！";
// The program that asked for the port still holds it.
const char kPortLent[] = "短信猫正在发送！";

} // namespace

void CFileSend::Execute()
{
    CManageMMS modem;
    CRunEnd end(modem, AppState.starterState);
    try {
        Run(modem);
    } catch (...) {
        // A baud text that is not a number or any other failure ends the run like a stop.
    }
}

void CFileSend::Run(CManageMMS& modem)
{
    const std::atomic<int32_t>& state = AppState.starterState;
    if (AppState.startedByHandOver.load() == 0) {
        ShowStatus(kStarting);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    } else {
        // Give the program that asked for the port time to take it.
        WaitTenths(state, 50);
    }

    const std::string portName = AppState.comPort;
    const int32_t baud = std::stoi(AppState.baudText);
    modem.SetParams(portName.c_str(), baud, 0, 8, 1);

    while (state.load() != StopRequested) {
        if (modem.Open() == 0) {
            modem.Close();
            WaitTenths(state, 50);
            // The port must still be free 5 s later; it stays open here until the
            // receiver runs.
            if (state.load() != StopRequested && modem.Open() == 0) {
                AppState.receiverState.store(Running);
                try {
                    WorkerThread::Start<CDealTaskThread>();
                } catch (...) {
                    // No receiver exists to mark itself stopped.
                    AppState.receiverState.store(Stopped);
                    throw;
                }
                return;
            }
        } else {
            ShowStatus(AppState.startedByHandOver.load() == 0 ? kPortBusy : kPortLent);
        }
        WaitTenths(state, 50);
    }
}
