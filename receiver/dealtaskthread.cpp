#include "receiver/dealtaskthread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <poll.h>
#include <pthread.h>

#include "modem/answer_fields.h"
#include "modem/at_exchange.h"
#include "modem/modem.h"
#include "modem/modem_clock.h"
#include "modem/sms_queue.h"
#include "receiver/forwarding.h"
#include "receiver/forwardthread.h"
#include "receiver/global.h"
#include "receiver/health.h"
#include "receiver/status_texts.h"

namespace {

using Clock = std::chrono::steady_clock;

using status_text::kModemBad;
using status_text::kModemOk;
using status_text::kPinNeeded;
using status_text::kPinWrong;
using status_text::kPortLost;
using status_text::kPukNeeded;
using status_text::kReceiverEnded;
using status_text::kStarted;

const char kSignalQuery[] = "AT+CSQ\r\n";
const char kCountQuery[] = "AT+CPMS?\r\n";
const char kIdentityQuery[] = "AT+CIMI\r\n";

// A turn of the watch loop: a read's span of about 2 s and the 2 s wait after it.
constexpr auto kTurn = std::chrono::milliseconds(4000);

// A PIN that the SIM refused is never sent again by this process, whatever restarts the
// receiver (a hand-over, Stop and Start): the SIM locks itself after three.
class CRefusedPins {
public:
    bool Has(const std::string& pin)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return !pin.empty() && pin == m_refused;
    }
    void Add(const std::string& pin)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_refused = pin;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_refused.clear();
    }

private:
    std::mutex m_lock;
    std::string m_refused;
};

CRefusedPins& RefusedPins()
{
    static CRefusedPins* pins = new CRefusedPins;  // detached workers may use it at the end
    return *pins;
}

// The modem this process started first at each port name, and its SIM: kept across the
// receiver's runs (a hand-over ends one, the window may choose another port), forgotten only
// when the program ends.
class CNotedModem {
public:
    std::string Imei(const std::string& port)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_modems[port].imei;
    }
    void NoteImei(const std::string& port, const std::string& imei)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_modems[port].imei = imei;
    }
    // Notes the SIM's IMSI; the one noted before when it differs, else empty.
    std::string SwapImsi(const std::string& port, const std::string& imsi)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::string& noted = m_modems[port].imsi;
        std::string before;
        if (!imsi.empty() && !noted.empty() && imsi != noted)
            before = noted;
        if (!imsi.empty())
            noted = imsi;
        return before;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_modems.clear();
    }

private:
    struct Noted {
        std::string imei;
        std::string imsi;
    };
    std::mutex m_lock;
    std::map<std::string, Noted> m_modems;
};

CNotedModem& NotedModem()
{
    static CNotedModem* noted = new CNotedModem;  // detached workers may use it at the end
    return *noted;
}

const char* StartStatus(int startResult)
{
    switch (startResult) {
    case 0:
        return kModemOk;
    case kStartNeedsPin:
        return kPinNeeded;
    case kStartPinRefused:
        return kPinWrong;
    case kStartNeedsPuk:
        return kPukNeeded;
    default:
        return kModemBad;
    }
}

// The step of the modem that failed, for the log beside the status line.
void LogStep(const std::string& step)
{
    if (!step.empty())
        LogLine(status_text::kStepFailed + step);
}

// The receiver moves on (for the watchdog).
void Progress()
{
    Health().NoteProgress(HealthWorker::Receiver);
}

// Whether the modem restarted by itself since the last look (counted for monitoring).
bool Restarted(CManageMMS& modem)
{
    if (!modem.RestartNoticed())
        return false;
    Health().NoteModemRestart();
    return true;
}

// The modem had switched its new-message indications off, and they were set again.
void LogIndicationsSetAgain(const CManageMMS& modem)
{
    const std::string& command = modem.IndicationsCommand();
    LogLine(status_text::kIndicationsSetAgain + command.substr(0, command.find_first_of("\r\n")));
}

int MsUntil(Clock::time_point when)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - modem_clock::Now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

} // namespace

void ForgetWhatTheProcessNoted()
{
    NotedModem().Clear();
    RefusedPins().Clear();
}

WatchTurn WatchTurnAt(int turn)
{
    WatchTurn plan;
    if (turn >= kWatchTurns) {
        plan.check = IdleCheck::None;
        plan.last = true;
    } else if (turn % 10 == 0) {
        // 10, 30, 50: the signal; 20, 40: a read of the stored messages.
        plan.check = turn / 10 % 2 == 1 ? IdleCheck::Signal : IdleCheck::StoredRead;
    }
    return plan;
}

std::optional<std::vector<int>> StoredCountsIn(const char* answer, int count)
{
    std::optional<AnswerFields> fields = FieldsIn(answer, count, "+CPMS");
    if (!fields)
        return std::nullopt;
    std::vector<int> used;
    while (!fields->AtEnd()) {
        (void)fields->Quoted();  // the storage's name, where the modem gives it
        const std::optional<int> inUse = fields->Number();
        const std::optional<int> total = fields->Number();
        if (!inUse || !total)
            break;
        used.push_back(*inUse);
    }
    if (used.empty())
        return std::nullopt;
    return used;
}

bool CStoredCounts::CallForPass(const std::vector<int>& used, Clock::time_point now)
{
    if (!m_left || m_left->size() != used.size()) {
        m_left.reset();
        return std::any_of(used.begin(), used.end(), [](int n) { return n > 0; });
    }
    bool grew = false, stored = false;
    for (size_t i = 0; i < used.size(); ++i) {
        grew = grew || used[i] > (*m_left)[i];
        stored = stored || used[i] > 0;
        // Fewer now (taken by someone else): held to that.
        (*m_left)[i] = std::min((*m_left)[i], used[i]);
    }
    return grew || (stored && now - m_since >= kRelook);
}

void CStoredCounts::AfterPass(std::optional<std::vector<int>> used, Clock::time_point now)
{
    m_left = std::move(used);
    m_since = now;
}

DeviceVerdict JudgeDevice(const std::string& notedImei, const std::string& imei)
{
    if (notedImei.empty())
        return DeviceVerdict::First;
    if (imei.empty())
        return DeviceVerdict::Unverified;
    return imei == notedImei ? DeviceVerdict::Same : DeviceVerdict::Other;
}

bool WaitTenths(const CRunState& state, int tenths)
{
    const Clock::time_point end = modem_clock::Now() + std::chrono::milliseconds(100) * tenths;
    for (;;) {
        pollfd stop {state.StopEvent(), POLLIN, 0};
        const int n = modem_clock::Poll(&stop, 1, MsUntil(end));
        if (n > 0 || state.load() == StopRequested)
            return false;
        if (n == 0 || errno != EINTR)
            return true;
    }
}

void NameWorkerThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

void ReportWorkerFailure(const char* endedText, const char* what)
{
    const std::string text = std::string(endedText) + ": " + (what && *what ? what : "unknown failure");
    Health().NoteWorkerFailed(text);
    ShowStatus(text);
}

CRunEnd::~CRunEnd()
{
    if (m_modem) {
        m_modem->TakeWaiting();
        m_modem->Close();
    }
    m_state.store(Stopped);
}

void CDealTaskThread::Execute()
{
    NameWorkerThread("kavo-receiver");
    // ModemManager may have the device back once the port is closed.
    struct ReleasesModemManager {
        ~ReleasesModemManager() { CModemManagerHold::Shared().Release(); }
    } releases;
    CManageMMS modem;
    CRunEnd end(modem, AppState.receiverState);
    CWorkerProgress progress(HealthWorker::Receiver);
    // A baud text that is not a number or any other failure ends the run, and says so.
    try {
        Run(modem);
    } catch (const std::exception& e) {
        ReportWorkerFailure(kReceiverEnded, e.what());
    } catch (...) {
        ReportWorkerFailure(kReceiverEnded, nullptr);
    }
}

void CDealTaskThread::Run(CManageMMS& modem)
{
    const CRunState& state = AppState.receiverState;
    const std::string portName = AppState.comPort;
    m_portName = portName;
    const int32_t baud = std::stoi(AppState.baudText);
    modem.SetParams(portName.c_str(), baud, 0, 8, 1);
    modem.SetHardwareFlowControl(AppState.hardwareFlowControl);
    // A pass over a full SIM, or a modem that stopped answering, must not hold a stop up.
    modem.SetStopCheck([&state] { return state.load() == StopRequested; });
    // Progress is the modem answering and messages being taken, not a pass coming to its end.
    modem.SetProgressNote(&Progress);
    // A device that took the port's name after a reopen (USB renumbering) is not read.
    modem.SetDeviceCheck([this, &modem](bool unlocked) { return CheckDevice(modem, unlocked); });
    const std::string pin = AppState.simPin;
    modem.SetPin(pin, RefusedPins().Has(pin));
    modem.SetKeptNote(&TellKeptStored);
    m_modemReady = false;

    bool firstOpen = true;
    while (state.load() != StopRequested) {
        Progress();
        if (!modem.IsOpen()) {
            m_modemReady = false;
            bool opened;
            if (modem.PortLost()) {
                Health().NotePortLost();
                ShowStatus(kPortLost);
                opened = AwaitPort(modem);
            } else {
                opened = OpenPort(modem, firstOpen);
            }
            firstOpen = false;
            if (!opened)
                continue;
            ShowStatus(kStarted);
        }

        int startResult = 0;
        if (!m_modemReady) {
            startResult = modem.StartModem();
            if (state.load() == StopRequested)
                break;  // the start was cut short for it
            if (!modem.IsOpen())
                continue;  // the port went away meanwhile
            if (startResult == kStartPinRefused)
                RefusedPins().Add(pin);
            // Noted first, so that the status file shows a running modem with its signal.
            Health().NoteModemStart(startResult);
            if (startResult == 0) {
                Health().NoteSignalQuality(modem.LastSignalQuality());
                NoteIdentity(modem);
            } else if (startResult == kStartDeviceRefused && m_device == DeviceVerdict::Other) {
                // Said once; nothing more is sent to it until the program is started again.
                ShowStatus(status_text::kOtherModem);
                modem.Close();
                Health().NoteWaiting(HealthWorker::Receiver, true);
                while (WaitTenths(state, 50)) {
                }
                return;  // nothing it handed over is taken either
            } else if (startResult != kStartDeviceRefused) {
                LogStep(modem.FailedStep());
            }
            // Said once per start: the values a modem took instead of ours; the status line
            // then ends on the modem's state.
            if (const std::string& used = modem.NegotiatedSteps(); startResult == 0 && !used.empty()) {
                LogLine(status_text::kModemUses + used);
                ShowStatus(status_text::kModemUses + used);
            }
            ShowStatus(StartStatus(startResult));
        }

        if (startResult == 0) {
            m_modemReady = true;
            // The start ends with a stored-message pass.
            NoteSimTakenIn();
            switch (Watch(modem)) {
            case WatchEnd::TurnsOver:
            case WatchEnd::StopRequested:
            case WatchEnd::PortGone:  // the top of the loop opens the port again, and starts the modem then
                break;
            case WatchEnd::RestartSeen:
            case WatchEnd::ReadFailed:
            case WatchEnd::NotAnswering:
                m_modemReady = false;  // started again on the next pass
                break;
            }
        } else {
            if (startResult < 0)
                RecoveryLoop(modem);
            // modemReady stays false: the modem is started again on the next pass.
            if (modem.IsOpen() || !modem.PortLost())
                WaitTaking(modem, 50);
        }
        modem_clock::SleepFor(std::chrono::milliseconds(1));
    }
    // A message handed over and not yet taken exists nowhere else: journalled before the
    // port goes.
    if (modem.PushedWaiting())
        (void)ActOnPushed(modem);
}

bool CDealTaskThread::WaitTaking(CManageMMS& modem, int tenths)
{
    const CRunState& state = AppState.receiverState;
    const Clock::time_point end = modem_clock::Now() + std::chrono::milliseconds(100) * tenths;
    // Read as the watch reads: a message handed over meanwhile is framed, and so journalled,
    // as soon as its line is whole. A line still coming stays here, not in the port, so that
    // the wait goes on watching the line for its rest; what is held goes back to the port
    // for the next exchange.
    m_lines.Reset();
    auto putBack = [this, &modem] {
        if (modem.IsOpen())
            HandBackHeld(modem);
        m_lines.Reset();  // what a device that went away left unfinished is no line
    };
    while (modem.IsOpen()) {
        const int left = MsUntil(end);
        if (left == 0)
            break;
        const PortWait wait = modem.WaitForInput(left, state.StopEvent());
        if (wait == PortWait::Woken) {
            putBack();
            return false;
        }
        if (wait != PortWait::Input)
            break;
        const int n = modem.ReadWaiting(m_buffer, static_cast<int>(sizeof m_buffer));
        if (n < 0)
            break;
        if (n == 0) {
            // A read that fails looks like silence, for the rest of the wait.
            putBack();
            return WaitTenths(state, (MsUntil(end) + 99) / 100);
        }
        for (const std::string& item : TakeLines(n).pushed)
            modem.NotePushed(item);
    }
    putBack();
    if (!modem.IsOpen())
        return WaitTenths(state, (MsUntil(end) + 99) / 100);
    return true;
}

bool CDealTaskThread::AwaitPort(CManageMMS& modem)
{
    const CRunState& state = AppState.receiverState;
    for (;;) {
        Progress();
        // The configured name: a by-id link follows the device to its new node.
        CModemManagerHold::Shared().Keep(m_portName);
        if (modem.Open() == 0)
            return true;
        if (!WaitTenths(state, 10))
            return false;
    }
}

bool CDealTaskThread::OpenPort(CManageMMS& modem, bool firstOpen)
{
    const CRunState& state = AppState.receiverState;
    CModemManagerHold::Shared().Keep(m_portName);
    if (modem.Open() == 0)
        return true;
    if (!firstOpen) {
        // Another program holds the port, or it is gone.
        WaitTenths(state, 50);
        return false;
    }
    for (int tries = 0; tries < 25; ++tries) {
        Progress();
        if (!WaitTenths(state, 2))
            return false;
        if (modem.Open() == 0)
            return true;
    }
    return false;
}

CDealTaskThread::WatchEnd CDealTaskThread::Watch(CManageMMS& modem)
{
    // A message handed over during the start is taken first: the modem waits for its
    // acknowledgement. An indication that came during the start leads to another pass; a
    // restart noticed meanwhile to another start.
    if (const std::optional<WatchEnd> end = ActOnPushed(modem))
        return *end;
    const bool announced = modem.NewMessageAnnounced();
    if (announced) {
        const std::optional<WatchEnd> end = ReadMessages(modem);
        if (end)
            return *end;
    }
    const bool restarted = Restarted(modem);
    if (restarted)
        return WatchEnd::RestartSeen;
    return WatchLoop(modem);
}

CDealTaskThread::WatchEnd CDealTaskThread::WatchLoop(CManageMMS& modem)
{
    const CRunState& state = AppState.receiverState;
    HandBackPush(modem);
    m_lines.Reset();
    m_identityAsked = false;

    for (int turn = 1; state.load() != StopRequested; ++turn) {
        // One turn: the line is watched until the turn is over, and what comes is acted on
        // as soon as its line is complete.
        const Clock::time_point turnEnd = modem_clock::Now() + kTurn;
        for (bool over = false; !over;) {
            Progress();
            HeardLines lines;
            // What was handed over meanwhile is taken without waiting.
            const PortWait wait = modem.WaitForInput(modem.PushedWaiting() ? 0 : MsUntil(turnEnd), state.StopEvent());
            if (wait == PortWait::NotOpen)
                return WatchEnd::PortGone;
            if (wait == PortWait::Woken)
                return WatchEnd::StopRequested;  // no idle check
            if (wait == PortWait::Timeout) {
                over = MsUntil(turnEnd) == 0;
            } else {
                const int n = modem.ReadWaiting(m_buffer, static_cast<int>(sizeof m_buffer));
                if (n < 0)
                    return WatchEnd::PortGone;
                if (n == 0) {
                    // A read that fails looks like silence, for the rest of the turn.
                    if (!WaitTenths(state, (MsUntil(turnEnd) + 99) / 100))
                        return WatchEnd::StopRequested;
                    over = true;
                } else {
                    lines = TakeLines(n);
                }
            }
            // A message handed over exists only on our line: journalled before anything
            // else waits (the identity answer may take a read's span).
            for (const std::string& item : lines.pushed)
                modem.NotePushed(item);
            if (lines.newMessage || lines.boot || !lines.pushed.empty()) {
                AwaitIdentityAnswer(modem);
                HandBackHeld(modem);
            } else if (modem.PushedWaiting()) {
                HandBackHeld(modem);
            }
            // The one place of the turn where what the modem handed over is taken: first,
            // since it waits for its acknowledgement. What the commands after it bring is
            // taken at the next step, at once.
            if (const std::optional<WatchEnd> end = ActOnPushed(modem))
                return *end;
            if (const std::optional<WatchEnd> end = ActOn(modem, lines))
                return *end;
        }

        // The idle checks come whatever came meanwhile: lines the modem sends unasked
        // (signal, network, lines no table knows) are no answer to us, and a chatty modem
        // must still have its storages looked at and its restarts noticed.
        const WatchTurn plan = WatchTurnAt(turn);
        if (plan.last)
            return WatchEnd::TurnsOver;
        HandBackHeld(modem);
        if (const std::optional<WatchEnd> end = IdleChecks(modem, plan.check))
            return *end;
    }
    return WatchEnd::StopRequested;
}

std::optional<CDealTaskThread::WatchEnd> CDealTaskThread::IdleChecks(CManageMMS& modem, IdleCheck check)
{
    switch (check) {
    case IdleCheck::StoredCount:
        return CountCheck(modem);
    case IdleCheck::Signal:
        return SignalCheck(modem);
    case IdleCheck::StoredRead:
        // A modem that hands messages over may have switched its indications off when an
        // acknowledgement went missing: looked at before the storages are read, which then
        // takes what it stored unannounced.
        if (modem.PushesSeen() && modem.MendIndications())
            LogIndicationsSetAgain(modem);
        return ReadMessages(modem);
    case IdleCheck::None:
        break;
    }
    return std::nullopt;
}

std::optional<std::vector<int>> CDealTaskThread::AskCounts(CManageMMS& modem, int* count)
{
    AwaitIdentityAnswer(modem);
    modem.Write(kCountQuery, static_cast<int>(sizeof kCountQuery - 1));
    std::memset(m_buffer, 0, sizeof m_buffer);
    m_lines.Reset();
    const int m = modem.ReadAnswer(m_buffer, sizeof m_buffer);
    modem.NoteAnswerOf(kCountQuery, m_buffer, m);
    *count = m;
    return m > 0 ? StoredCountsIn(m_buffer, m) : std::nullopt;
}

std::optional<CDealTaskThread::WatchEnd> CDealTaskThread::CountCheck(CManageMMS& modem)
{
    int m = 0;
    std::optional<std::vector<int>> used = AskCounts(modem, &m);
    if (m == 0)
        used = AskCounts(modem, &m);  // one answer may go missing
    if (m < 0)
        return WatchEnd::PortGone;
    if (m == 0) {
        // Silent twice: said now, not only once the start that follows has failed.
        LogStep(StepText(kCountQuery, m_buffer, 0));
        ShowStatus(kModemBad);
        return WatchEnd::NotAnswering;
    }
    if (Restarted(modem))
        return WatchEnd::RestartSeen;
    if (modem.NewMessageAnnounced())
        return ReadMessages(modem);
    // A modem that refuses the query still answers: the reads of the schedule stay.
    if (!used || !m_counts.CallForPass(*used, modem_clock::Now()))
        return std::nullopt;
    // Stored and not announced: a modem that hands messages over may have switched its
    // indications off.
    if (modem.PushesSeen() && modem.MendIndications())
        LogIndicationsSetAgain(modem);
    return ReadMessages(modem);
}

std::optional<CDealTaskThread::WatchEnd> CDealTaskThread::ActOn(CManageMMS& modem, const HeardLines& lines)
{
    if (lines.boot) {
        // Some sticks repeat their boot line while they run: asked, not assumed.
        const bool kept = modem.SettingsKept();
        if (!kept) {
            // The modem started afresh: set it up again at once; the start reads the SIM.
            Health().NoteModemRestart();
            return WatchEnd::RestartSeen;
        }
        // An indication that came with the answers of the check.
        const bool announced = modem.NewMessageAnnounced();
        if (announced) {
            const std::optional<WatchEnd> end = ReadMessages(modem);
            if (end)
                return end;
        }
    }
    if (lines.newMessage)
        return ReadMessages(modem, lines.places);
    return std::nullopt;
}

std::optional<CDealTaskThread::WatchEnd> CDealTaskThread::SignalCheck(CManageMMS& modem)
{
    modem.Write(kSignalQuery, 8);
    std::memset(m_buffer, 0, sizeof m_buffer);
    m_lines.Reset();
    const int m = modem.ReadAnswer(m_buffer, sizeof m_buffer);
    modem.NoteAnswerOf(kSignalQuery, m_buffer, m);
    Health().NoteSignalQuality(modem.LastSignalQuality());
    if (m > 0 && !FinalResultOf(m_buffer, m).Ok()) {
        LogStep(StepText(kSignalQuery, m_buffer, m));
        return WatchEnd::NotAnswering;
    }
    // A restart seen in the answer: the modem is set up again at once, without a query whose
    // late answer would cross the start's first ones.
    const bool restarted = Restarted(modem);
    if (restarted)
        return WatchEnd::RestartSeen;
    if (m == 0)
        return CountCheck(modem);  // silent: asked again, and said when it stays so
    if (m > 0) {
        modem.Write(kIdentityQuery, 9);  // its answer is left for the next turn's read
        m_identityAsked = true;
    }
    const bool announced = modem.NewMessageAnnounced();
    if (announced) {
        AwaitIdentityAnswer(modem);
        return ReadMessages(modem);
    }
    return std::nullopt;
}

CDealTaskThread::HeardLines CDealTaskThread::TakeLines(int count)
{
    HeardLines heard;
    std::string_view input(m_buffer, static_cast<size_t>(count));
    while (const std::optional<Framed> piece = m_lines.Next(input)) {
        if (piece->type != Framed::Type::Line)
            continue;
        switch (piece->kind) {
        case LineKind::NewMessage:
            heard.newMessage = true;
            if (std::optional<AnnouncedPlace> place = AnnouncedIn(piece->text))
                heard.places.push_back(std::move(*place));
            break;
        case LineKind::Boot:
            heard.boot = true;
            break;
        case LineKind::Pushed:
            heard.pushed.emplace_back(piece->text);
            break;
        case LineKind::Status:
            break;
        case LineKind::Answer:
            if (IsFinalResult(piece->text))
                m_identityAsked = false;
            break;
        }
    }
    return heard;
}

void CDealTaskThread::AwaitIdentityAnswer(CManageMMS& modem)
{
    if (!m_identityAsked)
        return;
    m_identityAsked = false;
    // What the watch holds of it goes back to the port, to be read with the rest.
    modem.PutBack(m_lines.Held());
    m_lines.Reset();
    char answer[256];
    const int count = modem.ReadAnswer(answer, static_cast<int>(sizeof answer));
    modem.NoteAnswerOf(kIdentityQuery, answer, count);
}

std::optional<CDealTaskThread::WatchEnd> CDealTaskThread::ReadMessages(CManageMMS& modem,
                                                                       const std::vector<AnnouncedPlace>& announced)
{
    // What an indication names is taken at once; the pass after it finds whatever else came.
    for (const AnnouncedPlace& place : announced) {
        Progress();
        if (modem.ReadAnnounced(place) != 0) {
            LogStep(modem.FailedStep());
            return WatchEnd::ReadFailed;
        }
    }
    std::optional<std::vector<int>> left;
    for (bool again = true; again;) {
        Progress();
        const int read = modem.ReadNewMessages();
        if (read != 0) {
            LogStep(modem.FailedStep());
            return WatchEnd::ReadFailed;
        }
        // What the pass left, which the idle checks' counts are held to.
        int m = 0;
        left = AskCounts(modem, &m);
        again = modem.NewMessageAnnounced();
    }
    m_counts.AfterPass(std::move(left), modem_clock::Now());
    NoteSimTakenIn();
    // A restart seen in the answers needs the start, which reads the SIM once more.
    const bool restarted = Restarted(modem);
    if (restarted)
        return WatchEnd::RestartSeen;
    return std::nullopt;
}

std::optional<CDealTaskThread::WatchEnd> CDealTaskThread::ActOnPushed(CManageMMS& modem,
                                                                      const std::vector<std::string>& pushed)
{
    for (const std::string& item : pushed)
        modem.NotePushed(item);
    // Each acknowledgement and pass may bring more: a bounded number of rounds at once, the
    // rest at the next look.
    for (int round = 0; round < 4 && modem.PushedWaiting(); ++round) {
        Progress();
        const CManageMMS::PushedTaken taken = modem.TakePushed();
        for (int i = 0; i < taken.reports; ++i) {
            Health().NoteSkipped("status-report");
            ShowStatus(status_text::kPushedReport);
        }
        if (taken.notKept > 0)
            LogLine(modem.AcknowledgesPushed() ? status_text::kPushedNotKept : status_text::kPushedHeldInMemory);
        if (taken.undecodable > 0) {
            Health().NoteSkipped("undecodable");
            LogLine(status_text::kPushedUndecodable
                    + AnswerQuote(taken.lastUndecodable.data(), static_cast<int>(taken.lastUndecodable.size())));
        }
        if (!modem.IsOpen())
            return WatchEnd::PortGone;
        if (taken.indicationsSetAgain && taken.indicationsRefused)
            LogStep(modem.FailedStep());
        else if (taken.indicationsSetAgain)
            LogIndicationsSetAgain(modem);
        // What the acknowledgements' answers brought besides: a restart, an indication. And
        // what the modem stored while its indications were off was never announced.
        if (Restarted(modem))
            return WatchEnd::RestartSeen;
        const bool announced = modem.NewMessageAnnounced();
        if (taken.indicationsSetAgain || announced) {
            if (const std::optional<WatchEnd> end = ReadMessages(modem))
                return end;
        }
    }
    return std::nullopt;
}

void CDealTaskThread::HandBackPush(CManageMMS& modem)
{
    if (m_lines.PushHeld())
        HandBackHeld(modem);
}

void CDealTaskThread::HandBackHeld(CManageMMS& modem)
{
    modem.PutBack(m_lines.Held());
    m_lines.Reset();
}

CManageMMS::DeviceAnswer CDealTaskThread::CheckDevice(CManageMMS& modem, bool unlocked)
{
    using Answer = CManageMMS::DeviceAnswer;
    const std::string noted = NotedModem().Imei(m_portName);
    const std::string imei = modem.ReadImei();
    m_device = JudgeDevice(noted, imei);
    switch (m_device) {
    case DeviceVerdict::First:
        NotedModem().NoteImei(m_portName, imei);
        return Answer::Go;
    case DeviceVerdict::Same:
        return Answer::Go;
    case DeviceVerdict::Other: {
        const std::string seen = status_text::kOtherModemSeen + noted + " → " + imei;
        LogLine(seen);
        Health().NoteOtherModem(seen);
        return Answer::Refuse;
    }
    case DeviceVerdict::Unverified:
        break;
    }
    // A modem that keeps its IMEI behind the SIM's PIN is asked again once the SIM is open.
    if (!unlocked)
        return Answer::AskAfterUnlock;
    LogStep(StepText("AT+CGSN\r\n", "没有IMEI，未读取短信"));
    return Answer::Refuse;
}

void CDealTaskThread::NoteIdentity(CManageMMS& modem)
{
    // Once per start, after it and its pass: which modem and SIM this is.
    const ModemIdentity identity = modem.ReadIdentity();
    if (const std::string before = NotedModem().SwapImsi(m_portName, identity.imsi); !before.empty())
        LogLine(status_text::kSimChanged + before + " → " + identity.imsi);
    Health().NoteModemIdentity(identity);
}

void CDealTaskThread::RecoveryLoop(CManageMMS& modem)
{
    const CRunState& state = AppState.receiverState;
    while (state.load() != StopRequested) {
        Progress();
        modem.TakeWaiting();
        modem.Close();
        if (!WaitTenths(state, 5))
            return;
        if (modem.Open() != 0)
            return;
        modem.ResetModem();
        // The modem needs its time after the reset; a stop need not wait for it.
        if (!WaitTaking(modem, 50))
            return;
        const int probe = modem.CheckModem();
        if (probe == 0 || modem.PortLost())
            return;
        ShowStatus(kModemBad);
    }
}
