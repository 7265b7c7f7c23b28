#include "receiver/dealfilethread.h"

#include <string>

#include "modem/modem.h"
#include "receiver/dealtaskthread.h"
#include "receiver/forwardthread.h"
#include "receiver/global.h"
#include "receiver/health.h"
#include "receiver/modem_manager.h"
#include "receiver/status_texts.h"

namespace {

using status_text::kPortBusy;
using status_text::kPortLent;
using status_text::kRateRefused;
using status_text::kStarterEnded;
using status_text::kStarting;

const char kStarterFailed[] = "短信猫启动线程创建失败！";
const char kReceiverFailed[] = "短信猫接收线程创建失败！";

} // namespace

bool StartModemStarter()
{
    if (!StartWorker<CFileSend>(AppState.starterState, kStarterFailed))
        return false;
    // Messages kept from an earlier run go to the service even while the port is missing.
    if (AppState.forwarderState.load() == Stopped && !StartForwarder()) {
        StopThread(AppState.starterState);
        return false;
    }
    return true;
}

void CFileSend::Execute()
{
    NameWorkerThread("kavo-starter");
    // The receiver keeps ModemManager off the device once it runs; else it may have it back.
    struct ReleasesModemManager {
        ~ReleasesModemManager()
        {
            if (AppState.receiverState.load() == Stopped)
                CModemManagerHold::Shared().Release();
        }
    } releases;
    CManageMMS modem;
    CRunEnd end(modem, AppState.starterState);
    CWorkerProgress progress(HealthWorker::Starter);
    // A baud text that is not a number or any other failure ends the run, and says so.
    try {
        Run(modem);
    } catch (const std::exception& e) {
        ReportWorkerFailure(kStarterEnded, e.what());
    } catch (...) {
        ReportWorkerFailure(kStarterEnded, nullptr);
    }
}

void CFileSend::Run(CManageMMS& modem)
{
    const CRunState& state = AppState.starterState;
    if (AppState.startedByHandOver.load() == 0) {
        ShowStatus(kStarting);
        WaitTenths(state, 10);
    } else {
        // Give the program that asked for the port time to take it.
        WaitTenths(state, 50);
    }

    const std::string portName = AppState.comPort;
    const int32_t baud = std::stoi(AppState.baudText);
    modem.SetParams(portName.c_str(), baud, 0, 8, 1);
    modem.SetHardwareFlowControl(AppState.hardwareFlowControl);

    while (state.load() != StopRequested) {
        Health().NoteProgress(HealthWorker::Starter);
        CModemManagerHold::Shared().Keep(portName);
        if (modem.Open() == 0) {
            modem.Close();
            WaitTenths(state, 50);
            // The port must still be free 5 s later; it stays open here until the
            // receiver runs.
            if (state.load() != StopRequested && modem.Open() == 0
                && StartWorker<CDealTaskThread>(AppState.receiverState, kReceiverFailed))
                return;
            // A receiver that could not be made is tried again after the next probe.
        } else if (modem.RateRefused()) {
            ShowStatus(kRateRefused);
        } else {
            ShowStatus(AppState.startedByHandOver.load() == 0 ? kPortBusy : kPortLent);
        }
        WaitTenths(state, 50);
    }
}
