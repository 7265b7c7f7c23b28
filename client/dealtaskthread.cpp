#include "client/dealtaskthread.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/forwarding.h"
#include "client/global.h"
#include "client/health.h"
#include "modem/at_exchange.h"
#include "modem/modem.h"
#include "modem/sms_queue.h"

namespace {

const char kStarted[] = "短信猫已经启动！";
const char kModemOk[] = "短信猫使用正常！";
const char kModemBad[] = "短信猫使用不正常,请检查其配置以及连接是否正常！";

const char kNewMessage[] = "+CMTI: \"SM\"";
const char kSignalQuery[] = "AT+CSQ\r\n";
const char kIdentityQuery[] = "AT+CIMI\r\n";

} // namespace

bool WaitTenths(const std::atomic<int32_t>& state, int tenths)
{
    for (int i = 0; i < tenths; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (state.load() == StopRequested)
            return false;
    }
    return true;
}

CRunEnd::~CRunEnd()
{
    m_modem.Close();
    m_state.store(Stopped);
}

void CDealTaskThread::Execute()
{
    std::atomic<int32_t>& state = AppState.receiverState;
    CManageMMS modem;
    CRunEnd end(modem, state);
    try {
        Run(modem);
    } catch (...) {
        // A baud text that is not a number or any other failure ends the run like a stop.
    }
    try {
        // Whatever the state of the modem, the queue is drained once more.
        ForwardQueuedMessages(g_smsQueue);
    } catch (...) {
    }
}

void CDealTaskThread::Run(CManageMMS& modem)
{
    const std::atomic<int32_t>& state = AppState.receiverState;
    const std::string portName = AppState.comPort;
    const int32_t baud = std::stoi(AppState.baudText);
    modem.SetParams(portName.c_str(), baud, 0, 8, 1);
    m_modemReady = false;

    while (state.load() != StopRequested) {
        if (!modem.IsOpen()) {
            m_modemReady = false;
            if (modem.Open() != 0) {
                // The starter may still hold the port for a moment, or another program does.
                WaitTenths(state, 50);
                continue;
            }
            ShowStatus(kStarted);
        }

        int startResult = 0;
        if (!m_modemReady) {
            startResult = modem.StartModem();
            ShowStatus(startResult == 0 ? kModemOk : kModemBad);
        }

        if (startResult == 0) {
            m_modemReady = true;
            Health().NoteSignalQuality(modem.LastSignalQuality());
            ForwardQueuedMessages(g_smsQueue);
            WatchLoop(modem);
        } else {
            if (startResult < 0)
                RecoveryLoop(modem);
            // modemReady stays false: the modem is started again on the next pass.
            WaitTenths(state, 50);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void CDealTaskThread::WatchLoop(CManageMMS& modem)
{
    const std::atomic<int32_t>& state = AppState.receiverState;
    CMMSPacket packet;
    int turnsLeft = 60;
    int idleChecks = 0;

    while (state.load() != StopRequested) {
        const int n = modem.Read(m_buffer, sizeof m_buffer);
        if (n > 0 && packet.Find(m_buffer, kNewMessage, n) == 0) {
            if (modem.ReadNewMessages() != 0) {
                m_modemReady = false;
                return;
            }
            ForwardQueuedMessages(g_smsQueue);
        }
        if (n < 0)
            return; // the port is not open

        if (!WaitTenths(state, 20))
            turnsLeft = 0;
        turnsLeft -= 1;
        if (turnsLeft <= 0)
            return;

        // Idle checks only after a quiet turn, at 50, 40, 30, 20 and 10 turns left.
        if (n == 0 && turnsLeft % 10 == 0) {
            if (idleChecks % 2 == 0) {
                // Signal check as a sign of life.
                modem.Write(kSignalQuery, 8);
                std::memset(m_buffer, 0, sizeof m_buffer);
                const int m = modem.Read(m_buffer, sizeof m_buffer);
                if (m > 0) {
                    if (packet.Find(m_buffer, "OK", m) == 0) {
                        // Its answer is left for the next turn's read.
                        modem.Write(kIdentityQuery, 9);
                    } else {
                        m_modemReady = false;
                        return;
                    }
                }
            } else {
                // Reads messages whose indication was missed.
                if (modem.ReadNewMessages() != 0) {
                    m_modemReady = false;
                    return;
                }
                ForwardQueuedMessages(g_smsQueue);
            }
            idleChecks += 1;
        }
    }
}

void CDealTaskThread::RecoveryLoop(CManageMMS& modem)
{
    const std::atomic<int32_t>& state = AppState.receiverState;
    while (state.load() != StopRequested) {
        modem.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (modem.Open() != 0)
            return;
        modem.ResetModem();
        std::this_thread::sleep_for(std::chrono::milliseconds(5000));
        if (modem.CheckModem() == 0)
            return;
        ShowStatus(kModemBad);
    }
}
