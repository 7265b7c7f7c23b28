// Process-wide state of the receiving client shared by the windows (or the daemon) and the
// worker threads, the stop procedure and the status line.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/status_sink.h"
#include "service/http_request.h"
#include "settings/datamodul.h"

enum RunState : int32_t {
    Stopped = -1,
    StopRequested = 0,
    Running = 1,
};

// A worker thread's run state with two events, so that nobody polls it: StopEvent() is
// readable while a stop is requested (a worker's waits poll it beside what they wait for),
// and the stopper sleeps until the thread has set Stopped.
class CRunState {
public:
    CRunState();
    CRunState(const CRunState&) = delete;
    CRunState& operator=(const CRunState&) = delete;

    int32_t load() const { return m_value.load(); }
    void store(int32_t value);
    // Moves expected to desired when the state is expected; else loads it into expected.
    bool compare_exchange_strong(int32_t& expected, int32_t desired);

    int StopEvent() const { return m_stopEvent; }
    // Sleeps until the state is Stopped.
    void WaitStopped();

private:
    void SignalLocked(int32_t value);

    std::atomic<int32_t> m_value{Stopped};
    std::mutex m_lock;
    std::condition_variable m_stopped;
    int m_stopEvent = -1;
    bool m_stopSignalled = false;
};

struct TAppState {
    // Flags: loaded and stored whole, never read-modify-write.
    std::atomic<int32_t> loginOk{0};
    std::atomic<int32_t>& databaseAvailable = SettingsDatabaseAvailable();  // kept by the settings store
    std::atomic<int32_t> startedByHandOver{0};
    // Set by the receiver once a stored-message pass since the start has taken in what the
    // SIM holds: only then may a long message kept from before the start, whose missing part
    // may wait on the SIM, be judged overdue.
    std::atomic<int32_t> simTakenIn{0};
    // Run states of the starter, the receiver and the forwarder.
    CRunState starterState;
    CRunState receiverState;
    CRunState forwarderState;

    // Settings values (GBK bytes). Written only by the UI thread while no worker reads them.
    std::string serverAddress;
    int32_t serverPort = 0;
    std::string userName;
    std::string password;
    std::string comPort;
    std::string baudText;
    // The SIM's PIN from the settings; empty when none is kept. Never shown or logged.
    std::string simPin;
    // The service link: the CA file for HTTPS and the signing secret (never shown or
    // logged); whether forwards carry id, sent and modem, the modem named modemName (GBK;
    // empty: the SIM's IMSI).
    ServiceSecurity serviceSecurity;
    bool extraFields = false;
    std::string modemName;
    // Hardware flow control (RTS/CTS) on the modem's port.
    bool hardwareFlowControl = false;
};

// Never destroyed: detached workers may still use it while the process ends.
extern TAppState& AppState;

// Takes the service link's settings of the row into AppState.
void TakeServiceSettings(const TSettingsRow& row);

// The text without its leading and trailing bytes of code 0x20 or below, as the login takes
// the typed values.
std::string TrimText(const std::string& text);

// If the state is Running, sets StopRequested, which wakes the thread's waits, and sleeps
// until the thread has set Stopped. Does nothing otherwise.
void StopThread(CRunState& state);
