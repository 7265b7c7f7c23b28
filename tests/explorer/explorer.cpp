// The fault explorer: the receiving path as it ships (the receiver loop CDealTaskThread, the
// modem library, the queue and its SQLite journal on disk) against an in-process modem model
// on the virtual line, in virtual time. Each schedule is one seed: messages in both storages
// and some arriving, flash messages handed over directly, and faults at random steps. After
// the schedule has settled it checks that every message reached the service exactly once.
//
//   explorer [--schedules N | --seconds S] [--seed S] [--faults a,b | --without a,b] [--verbose]
//   explorer --replay SEED [--faults ...]     one schedule, with its story
//   explorer --seeds FILE                     the schedules of a table (classes, seed, note)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/status_sink.h"
#include "modem/sms_queue.h"
#include "receiver/dealtaskthread.h"
#include "receiver/forwarding.h"
#include "receiver/forwardthread.h"
#include "receiver/global.h"
#include "receiver/message_fields.h"
#include "receiver/sms_journal.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/virtual/model_modem.h"
#include "tests/fixtures/virtual/virtual_clock.h"
#include "tests/fixtures/virtual/virtual_line.h"

namespace {

using TimePoint = virtual_clock::TimePoint;
using Ms = std::chrono::milliseconds;
using Fault = ModelModem::Fault;

// --- Fault classes, each a switch -------------------------------------------------------
enum FaultClass {
    kRestart,       // the modem restarts (boot lines, storages back to power-on), also mid-command
    kUnplug,        // the port goes away and comes back
    kSilence,       // the modem says nothing for a while; a command is lost
    kLostAnswer,    // a command runs and its answer never comes
    kRepeat,        // an answer comes twice
    kStatusInside,  // a status line inside an answer
    kReadNoStat,    // read answers in other real forms, one per modem: "+CMGR: ,,<length>",
    kReadJunk,      //   a '"' after the PDU,
    kReadLowerCase, //   the PDU in lower case,
    kReadPadded,    //   the PDU padded with "FF"
    kJournalFail,   // a journal write fails
    kDiskFull,      // every journal write fails for a while
    kRefuse,        // the service refuses
    kServiceLost,   // the service takes a message and its answer is lost
    kStop,          // a stop request, the program started again
    kKill,          // the program killed, started again on the same journal
    kFaultClasses
};
const char* const kClassNames[kFaultClasses] = {"restart", "unplug", "silence", "lost-answer", "repeat",
                                                "status-inside", "read-nostat",
                                                "read-junk", "read-lowercase", "read-padded", "journal-fail", "disk-full",
                                                "refuse", "service-lost", "stop", "kill"};

struct Classes {
    bool on[kFaultClasses] = {};
    bool operator[](FaultClass c) const { return on[c]; }
    std::string Text() const
    {
        std::string text;
        for (int c = 0; c < kFaultClasses; ++c)
            if (on[c]) {
                if (!text.empty())
                    text += ',';
                text += kClassNames[c];
            }
        return text.empty() ? "none" : text;
    }
};

bool ParseClasses(const std::string& list, bool value, Classes& classes)
{
    size_t at = 0;
    while (at <= list.size()) {
        const size_t end = std::min(list.find(',', at), list.size());
        const std::string name = list.substr(at, end - at);
        at = end + 1;
        if (name.empty())
            continue;
        if (name == "none")
            continue;
        if (name == "all") {
            for (bool& on : classes.on)
                on = value;
            continue;
        }
        int found = -1;
        for (int c = 0; c < kFaultClasses; ++c)
            if (name == kClassNames[c])
                found = c;
        if (found < 0) {
            std::fprintf(stderr, "unknown fault class %s\n", name.c_str());
            return false;
        }
        classes.on[found] = value;
    }
    return true;
}

// What a schedule did, as a hash of its story (the events told, every byte on the line): a
// schedule run again from its seed alone must do the same, or a printed seed would not
// reproduce what the run found.
constexpr uint64_t kStoryStart = 0xcbf29ce484222325ull;  // FNV-1a offset basis
uint64_t g_story = kStoryStart;
void NoteStory(std::string_view bytes)
{
    for (const char c : bytes)
        g_story = (g_story ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;  // FNV-1a
}

// Status and log lines of the receiver: kept for a replay's story, dropped otherwise.
bool g_verbose = false;
void Tell(const std::string& line)
{
    // What the program says is left out: what it said once before, it need not say again.
    if (!line.starts_with("status: ") && !line.starts_with("log: "))
        NoteStory(line);
    if (g_verbose)
        std::printf("  %s\n", line.c_str());
}

// Bytes of the line as a story line shows them.
std::string Shown(const std::string& bytes)
{
    std::string shown;
    for (char c : bytes)
        shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return shown;
}

// "m7": a message as the story and the checks name it.
std::string Name(int n)
{
    std::string name(1, 'm');
    name += std::to_string(n);
    return name;
}

struct Killed {};

// The receiver loop run on this thread: Execute returns once a stop is requested.
class HereReceiver : public CDealTaskThread {
public:
    void Run() { Execute(); }
};

// The journal as the program uses it, with writes that fail on demand. What it made durable
// is noted for the check that nothing leaves the modem before it is journalled.
class FaultyJournal final : public ISmsJournal {
public:
    CSmsJournal* inner = nullptr;
    std::function<bool()> fails;
    std::function<void(const SmsRecord&)> onAppended;
    std::function<void(const SmsRecord&)> onAppendRefused;
    // A delivery mark that could not be written, with the journal row it was for (0: a record
    // held in memory only) and the message's identity.
    std::function<void(int64_t journalId, const std::string& identity)> onDeliverFailed;

    bool Append(SmsRecord& rec) override
    {
        if (fails && fails()) {
            if (onAppendRefused)
                onAppendRefused(rec);
            return false;
        }
        const bool ok = inner->Append(rec);
        if (ok && onAppended)
            onAppended(rec);
        return ok;
    }
    bool MoveToEnd(const SmsRecord& rec) override { return !(fails && fails()) && inner->MoveToEnd(rec); }
    bool Remove(const SmsRecord& rec) override { return !(fails && fails()) && inner->Remove(rec); }
    bool Deliver(int64_t journalId, const std::string& identity, bool copyGone) override
    {
        const bool written = !(fails && fails()) && inner->Deliver(journalId, identity, copyGone);
        if (!written && onDeliverFailed)
            onDeliverFailed(journalId, identity);
        return written;
    }
    bool WasDelivered(const std::string& identity) override { return inner->WasDelivered(identity); }
    void CopyGone(const std::string& identity) override { inner->CopyGone(identity); }
    bool NoteImsi(const SmsRecord& rec) override { return !(fails && fails()) && inner->NoteImsi(rec); }
};

struct Message {
    std::string pdu;
    std::string text;
    bool flash = false;
    bool reached = false;  // on the modem (stored or handed over)
};

struct Submission {
    int message;
    std::string id;
    bool answerLost;
    // The journal could not note its delivery: a kill before the mark is written again brings
    // it back from the journal, with the same id.
    bool markLost = false;
};

class Schedule final : public virtual_clock::World {
public:
    Schedule(uint64_t seed, const Classes& classes) : m_seed(seed), m_classes(classes), m_random(seed) {}

    // Empty when every check held; else what failed.
    std::string Run();
    long Lives() const { return m_lives; }

    TimePoint NextEvent() override
    {
        TimePoint next = m_modem ? m_modem->NextEvent() : TimePoint::max();
        if (!m_events.empty())
            next = std::min(next, m_events.begin()->first);
        if (m_alive)
            next = std::min(next, m_nextForward);
        return next;
    }

    void RunDue(TimePoint now) override
    {
        const size_t before = TheLine().bursts.size();
        m_modem->RunDue(now);
        for (size_t i = before; i < TheLine().bursts.size(); ++i) {
            NoteStory(TheLine().bursts[i]);
            if (g_verbose)
                Tell("  < " + Shown(TheLine().bursts[i]));
        }
        while (!m_events.empty() && m_events.begin()->first <= now) {
            std::function<void()> event = std::move(m_events.begin()->second);
            m_events.erase(m_events.begin());
            event();
        }
        if (m_alive && m_nextForward <= now)
            ForwardPass(now);
    }

private:
    int Pick(int from, int to) { return std::uniform_int_distribution<int>(from, to)(m_random); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(m_random); }
    TimePoint Now() const { return modem_clock::Now(); }
    // Faults come in the first minutes only; then the schedule settles.
    bool FaultsOn() const { return !m_finalStop && Now() < m_faultsEnd; }
    void At(TimePoint when, std::function<void()> event) { m_events.emplace(when, std::move(event)); }
    void NoteFault(const std::string& what)
    {
        m_lastFault = Now();
        Tell("fault: " + what);
    }
    int MessageOf(const std::string& text) const
    {
        const size_t at = text.find(" m");
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 2);
    }
    int MessageOfPdu(const std::string& pdu) const
    {
        const auto found = m_byPdu.find(pdu);
        return found == m_byPdu.end() ? -1 : found->second;
    }

    void MakeMessages();
    Fault FaultFor(const std::string& command);
    void ForwardPass(TimePoint now);
    void Life();
    void CrashAndReopen();
    bool Settled() const;
    std::string Check() const;

    uint64_t m_seed;
    Classes m_classes;
    std::mt19937_64 m_random;
    std::unique_ptr<ModelModem> m_modem;
    std::multimap<TimePoint, std::function<void()>> m_events;
    std::vector<Message> m_messages;
    std::map<std::string, int> m_byPdu;
    std::vector<Submission> m_service;
    std::set<int> m_journalled, m_delivered;
    // Pushes the modem gave up for good (no acknowledgement asked), and messages a journal
    // write of which was refused.
    std::set<int> m_handedOver, m_appendRefused;
    std::map<int64_t, int> m_messageOfRow;  // journal rows as the journal appended them
    std::vector<std::string> m_violations;
    std::string m_dir;
    std::unique_ptr<CSmsJournal> m_journal;
    FaultyJournal m_faulty;

    double m_faultRate = 0;
    TimePoint m_lastFault{};
    TimePoint m_faultsEnd{};
    TimePoint m_diskFullUntil{};
    TimePoint m_nextForward = TimePoint::max();
    CRetrySchedule m_retry;
    bool m_alive = false;
    bool m_killRequested = false;
    bool m_finalStop = false;
    std::optional<TimePoint> m_stopAt;
    long m_lives = 0;
};

void Schedule::MakeMessages()
{
    // Time stamps and senders differ, texts name their message: each message is its own.
    const int stored = Pick(0, 6);
    const int arriving = Pick(0, 4);
    for (int n = 0; n < stored + arriving; ++n) {
        Message m;
        m.text = "kavo " + Name(n);
        m.flash = n >= stored && Chance(0.3);
        char sender[32];
        std::snprintf(sender, sizeof sender, "+86139%08d", Pick(0, 99999999));
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "2701%02d%02d%02d%02d32", Pick(1, 28), Pick(0, 23), Pick(0, 59), n % 60);
        m.pdu = ModemSim::BuildDeliver(sender, m.text, stamp, "+8613800100500", 1, 8, m.flash ? 0 : -1).front();
        m_byPdu[m.pdu] = n;
        m_messages.push_back(m);
    }
    Tell(std::to_string(stored) + " messages stored, " + std::to_string(arriving) + " to arrive");
    for (int n = 0; n < stored; ++n) {
        m_modem->Place(Chance(0.5) ? "SM" : "ME", m_messages[static_cast<size_t>(n)].pdu, Pick(0, 1));
        m_messages[static_cast<size_t>(n)].reached = true;
    }
    for (int n = stored; n < stored + arriving; ++n)
        At(Now() + Ms(Pick(0, 90000)), [this, n] {
            Message& m = m_messages[static_cast<size_t>(n)];
            m.reached = true;
            Tell("arrives: " + Name(n) + (m.flash ? " (flash)" : ""));
            m_modem->Arrive(m.pdu, m.flash);
        });
}

Fault Schedule::FaultFor(const std::string& command)
{
    // The receiver gives a PIN up once two of its answers were lost, and waits for the
    // operator (the SIM locks itself after three wrong ones): no faults there.
    if (!FaultsOn() || command.starts_with("AT+CPIN=") || !Chance(m_faultRate))
        return Fault::None;
    std::vector<Fault> can;
    if (m_classes[kRestart]) {
        can.push_back(Fault::RestartBefore);
        can.push_back(Fault::RestartAfter);
    }
    if (m_classes[kSilence])
        can.push_back(Fault::Silence);
    if (m_classes[kLostAnswer])
        can.push_back(Fault::LoseAnswer);
    if (m_classes[kRepeat])
        can.push_back(Fault::Repeat);
    if (m_classes[kStatusInside])
        can.push_back(Fault::StatusInside);
    if (can.empty())
        return Fault::None;
    const Fault fault = can[static_cast<size_t>(Pick(0, static_cast<int>(can.size()) - 1))];
    static const char* const names[] = {"none", "lost answer", "silence", "repeat", "status inside",
                                        "restart before", "restart after"};
    NoteFault(std::string(names[static_cast<int>(fault)]) + " at " + command);
    return fault;
}

// The forwarding pass as receiver/forwarding.cpp makes it, with the service's submit played
// here: records popped in order, a delivered one released, a refused one given back at the
// front and the pass ended, the next after the retry wait.
void Schedule::ForwardPass(TimePoint now)
{
    m_nextForward = now + Ms(500);
    // As the forwarder does between its passes: marks and records the journal refused are
    // offered to it again.
    (void)g_smsQueue.RetryPending();
    while (SmsRecord* rec = g_smsQueue.Pop()) {
        const ForwardDecision decision = JudgeRecord(*rec);
        if (!decision.forward) {
            g_smsQueue.Release(rec);
            continue;
        }
        const bool lateFaults = !FaultsOn();
        if (!lateFaults && m_classes[kRefuse] && Chance(0.15)) {
            NoteFault("service refuses " + std::string(rec->text));
            g_smsQueue.PushFront(rec);
            m_nextForward = now + Ms(m_retry.NextWaitMs());
            return;
        }
        const bool lost = !lateFaults && m_classes[kServiceLost] && Chance(0.08);
        const int n = MessageOf(rec->text);
        m_service.push_back({n, MessageId({rec}), lost});
        Tell("service takes " + Name(n) + " id " + m_service.back().id + " imsi '" +
             std::string(rec->imsi, strnlen(rec->imsi, sizeof rec->imsi)) + "'" + (lost ? ", its answer lost" : ""));
        if (lost) {
            NoteFault("service answer lost");
            g_smsQueue.PushFront(rec);
            m_nextForward = now + Ms(m_retry.NextWaitMs());
            return;
        }
        m_delivered.insert(n);
        m_retry.Reset();
        g_smsQueue.Release(rec);
    }
}

bool Schedule::Settled() const
{
    for (size_t n = 0; n < m_messages.size(); ++n)
        if (!m_delivered.count(static_cast<int>(n)))
            return false;
    return m_modem->Messages("SM").empty() && m_modem->Messages("ME").empty() && m_modem->PushesPending() == 0;
}

// Drops what the process held in memory, as a crash does, and opens the journal as the
// program does at its start: the records it holds go back into the queue.
void Schedule::CrashAndReopen()
{
    g_smsQueue.SetJournal(nullptr);
    while (SmsRecord* rec = g_smsQueue.Pop()) {
        // A push the modem gave up for good, held in memory only because the journal could
        // not take it, ends with the program: nothing else has it.
        const int n = MessageOf(rec->text);
        if (n >= 0 && rec->simIndex == kNoStorageCopy && rec->journalId == 0 && m_handedOver.count(n) &&
            m_appendRefused.count(n) && !m_delivered.count(n)) {
            Tell("the program's end lost " + Name(n) + ": handed over for good, the journal refused it");
            m_messages[static_cast<size_t>(n)].reached = false;
        }
        delete rec;
    }
    m_journal.reset();
    m_journal = std::make_unique<CSmsJournal>();
    m_journal->Attach(g_smsQueue, m_dir);
    m_faulty.inner = m_journal.get();
    g_smsQueue.SetJournal(&m_faulty);
}

// One run of the program, until it is stopped or killed.
void Schedule::Life()
{
    ++m_lives;
    Tell("program starts");
    // A new process: nothing of an earlier run, or an earlier schedule, is left in memory.
    ForgetWhatTheProcessNoted();
    CrashAndReopen();
    m_alive = true;
    m_killRequested = false;
    m_stopAt.reset();
    m_nextForward = Now();
    AppState.simTakenIn.store(0);
    AppState.receiverState.store(Running);
    HereReceiver receiver;
    receiver.Run();
    m_alive = false;
    if (m_stopAt && !m_killRequested) {
        const auto took = std::chrono::duration_cast<Ms>(Now() - *m_stopAt).count();
        if (took > 15000)
            m_violations.push_back("a stop took " + std::to_string(took) + " ms");
        // The forwarder's last pass before the program ends.
        ForwardPass(Now());
    }
    Tell(m_killRequested ? "program killed" : "program stopped");
}

std::string Schedule::Run()
{
    virtual_clock::Reset();
    TheLine().Reset();
    char dir[] = "/dev/shm/kavo-explore-XXXXXX";
    char dirTmp[] = "/tmp/kavo-explore-XXXXXX";
    const char* made = ::mkdtemp(dir);
    if (!made)
        made = ::mkdtemp(dirTmp);
    if (!made)
        return "no temporary folder";
    m_dir = made;

    ModelModem::Options options;
    options.powerOnStorage = Chance(0.5) ? "SM" : "ME";
    options.receiveStorage = Chance(0.5) ? "SM" : "ME";
    options.pin = Chance(0.3) ? "1234" : "";
    options.phase2 = Chance(0.7);
    options.bootTime = Ms(Pick(200, 3000));
    m_modem = std::make_unique<ModelModem>(options, m_random);
    m_modem->faultFor = [this](const std::string& command) { return FaultFor(command); };
    // A modem gives its read answers in one form.
    std::vector<ModelModem::ReadForm> forms;
    for (int c = kReadNoStat; c <= kReadPadded; ++c)
        if (m_classes[static_cast<FaultClass>(c)])
            forms.push_back(static_cast<ModelModem::ReadForm>(c - kReadNoStat + 1));
    const ModelModem::ReadForm form = !forms.empty() && Chance(0.6)
        ? forms[static_cast<size_t>(Pick(0, static_cast<int>(forms.size()) - 1))]
        : ModelModem::ReadForm::Plain;
    if (form != ModelModem::ReadForm::Plain)
        Tell("the modem's read answers come in form " + std::to_string(static_cast<int>(form)));
    m_modem->readForm = [form] { return form; };
    m_modem->onDelete = [this](const std::string& storage, const std::string& pdu) {
        const int n = MessageOfPdu(pdu);
        Tell("modem deletes " + Name(n) + " in " + storage);
        if (n >= 0 && !m_journalled.count(n) && !m_delivered.count(n))
            m_violations.push_back(Name(n) + " deleted from " + storage + " before it was journalled");
    };
    m_modem->onPushedHandedOver = [this](const std::string& pdu) {
        Tell("modem hands over " + Name(MessageOfPdu(pdu)) + " for good");
        m_handedOver.insert(MessageOfPdu(pdu));
    };
    m_modem->onPushLost = [this](const std::string& pdu) {
        const int n = MessageOfPdu(pdu);
        Tell("the modem lost " + Name(n) + ": its push never reached the program whole");
        if (n >= 0)
            m_messages[static_cast<size_t>(n)].reached = false;
    };
    TheLine().onWrite = [this](const std::string& bytes) {
        NoteStory(bytes);
        if (g_verbose)
            Tell("  > " + Shown(bytes));
        m_modem->Received(bytes);
    };
    m_faulty.fails = [this] {
        if (m_finalStop)
            return false;
        if (Now() < m_diskFullUntil)
            return true;
        if (m_classes[kJournalFail] && FaultsOn() && Chance(0.05)) {
            NoteFault("a journal write fails");
            return true;
        }
        return false;
    };
    m_faulty.onAppendRefused = [this](const SmsRecord& rec) { m_appendRefused.insert(MessageOf(rec.text)); };
    m_faulty.onAppended = [this](const SmsRecord& rec) {
        m_journalled.insert(MessageOf(rec.text));
        m_messageOfRow[rec.journalId] = MessageOf(rec.text);
    };
    m_faulty.onDeliverFailed = [this](int64_t journalId, const std::string& identity) {
        // The identity holds the text, and so the message's name.
        const auto row = m_messageOfRow.find(journalId);
        const int n = row != m_messageOfRow.end() ? row->second : MessageOf(identity);
        for (Submission& s : m_service)
            if (s.message == n)
                s.markLost = true;
    };

    AppState.comPort = "/dev/ttyVIRTUAL0";
    AppState.baudText = "115200";
    AppState.simPin = options.pin;
    virtual_clock::SetWorld(this);

    MakeMessages();
    m_faultRate = std::uniform_real_distribution<double>(0.0, 0.06)(m_random);
    m_lastFault = Now();
    // Faults that come at a time rather than with a command.
    const TimePoint start = Now();
    m_faultsEnd = start + Ms(125000);
    auto some = [&](FaultClass c, int most) { return m_classes[c] ? Pick(0, most) : 0; };
    for (int i = some(kRestart, 2); i > 0; --i)
        At(start + Ms(Pick(0, 120000)), [this] {
            if (m_finalStop)
                return;
            NoteFault("modem restarts");
            m_modem->Restart();
        });
    for (int i = some(kUnplug, 2); i > 0; --i)
        At(start + Ms(Pick(0, 120000)), [this] {
            if (m_finalStop || !TheLine().plugged)
                return;
            NoteFault("unplugged");
            // The model first: what waits unread on the line goes with the device.
            m_modem->Unplug();
            TheLine().Unplug();
            At(Now() + Ms(Pick(100, 10000)), [this] {
                NoteFault("plugged in again");
                TheLine().Replug();
                m_modem->Replug();
            });
        });
    for (int i = some(kDiskFull, 1); i > 0; --i)
        At(start + Ms(Pick(0, 120000)), [this] {
            if (m_finalStop)
                return;
            NoteFault("disk full");
            m_diskFullUntil = Now() + Ms(Pick(1000, 30000));
            m_lastFault = m_diskFullUntil;
        });
    for (int i = some(kStop, 2); i > 0; --i)
        At(start + Ms(Pick(0, 120000)), [this] {
            if (m_finalStop || !m_alive || m_stopAt)
                return;
            NoteFault("stop requested");
            m_stopAt = Now();
            AppState.receiverState.store(StopRequested);
        });
    for (int i = some(kKill, 2); i > 0; --i)
        At(start + Ms(Pick(0, 120000)), [this] {
            if (m_finalStop || !m_alive)
                return;
            NoteFault("killed");
            m_killRequested = true;
            throw Killed{};
        });
    // Once the faults are over: the final stop when all has settled, or a stall.
    constexpr auto kSettleWithin = std::chrono::minutes(10);
    std::function<void()> watch = [this, &watch, start, kSettleWithin] {
        const bool faultsOver = Now() > m_faultsEnd && Now() > m_lastFault;
        if (faultsOver && (Settled() || Now() > m_lastFault + kSettleWithin)) {
            m_finalStop = true;
            if (m_alive && !m_stopAt) {
                m_stopAt = Now();
                AppState.receiverState.store(StopRequested);
            }
            return;
        }
        At(Now() + Ms(5000), watch);
    };
    At(start + Ms(5000), watch);

    while (!m_finalStop || m_alive) {
        try {
            Life();
        } catch (const Killed&) {
            // Thrown where no catch of the receiver's took it: a kill all the same.
            m_alive = false;
        }
        if (m_finalStop)
            break;
        // The unit starts the program again after a moment.
        virtual_clock::AdvanceUntil(Now() + Ms(Pick(500, 5000)));
    }

    virtual_clock::SetWorld(nullptr);
    std::string failure = Check();
    TheLine().Reset();
    g_smsQueue.SetJournal(nullptr);
    while (SmsRecord* rec = g_smsQueue.Pop())
        delete rec;
    m_journal.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
    return failure;
}

std::string Schedule::Check() const
{
    std::string failure;
    auto fail = [&](const std::string& what) {
        if (failure.size() >= 600)
            return;
        if (!failure.empty())
            failure += "; ";
        failure += what;
    };
    for (const std::string& v : m_violations)
        fail(v);
    for (size_t n = 0; n < m_messages.size(); ++n) {
        std::vector<const Submission*> got;
        for (const Submission& s : m_service)
            if (s.message == static_cast<int>(n))
                got.push_back(&s);
        const std::string name = Name(n);
        if (m_messages[n].reached && got.empty()) {
            fail(name + " never reached the service");
            continue;
        }
        // Again only after an answer that was lost, or a delivery the journal could not note,
        // and then with the same id.
        for (size_t i = 1; i < got.size(); ++i)
            if (!(got[i - 1]->answerLost || got[i - 1]->markLost) || got[i]->id != got[0]->id) {
                fail(name + " reached the service " + std::to_string(got.size()) + " times" +
                     (got[i]->id != got[0]->id ? " (another id)" : ""));
                break;
            }
    }
    for (const char* storage : {"SM", "ME"})
        for (const auto& [index, msg] : m_modem->Messages(storage))
            fail(Name(MessageOfPdu(msg.pdu)) + " left on the modem (" + storage + " " +
                 std::to_string(index) + ")");
    if (m_modem->PushesPending() > 0)
        fail("a pushed message never acknowledged");
    return failure;
}

// Every this many schedules, one is run again as a replay (see the loop in main).
constexpr long kReplayEvery = 50;

// The story hash of seed replayed by this program in a process of its own; nothing when that
// could not run.
std::optional<uint64_t> StoryOfReplay(uint64_t seed, const Classes& classes)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return std::nullopt;
    self[length] = '\0';
    const std::string command = "'" + std::string(self) + "' --story --replay " + std::to_string(seed) + " --faults " +
                                classes.Text();
    std::FILE* child = popen(command.c_str(), "r");
    if (!child)
        return std::nullopt;
    unsigned long long story = 0;
    const bool read = std::fscanf(child, "story %llx", &story) == 1;
    const int status = pclose(child);
    if (!read || status == -1)
        return std::nullopt;
    return story;
}

uint64_t SeedOf(uint64_t start, long i)
{
    // splitmix64: neighbouring schedules get unrelated seeds.
    uint64_t z = start + static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char** argv)
{
    long schedules = 100;
    double seconds = 0;
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    std::optional<uint64_t> replay;
    std::string seedsFile;
    bool progress = false;
    bool story = false;
    Classes classes;
    ParseClasses("all", true, classes);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--schedules")
            schedules = std::atol(value), ++i;
        else if (arg == "--seconds")
            seconds = std::atof(value), ++i;
        else if (arg == "--seed")
            seed = std::strtoull(value, nullptr, 0), ++i;
        else if (arg == "--seeds")
            seedsFile = value, ++i;
        else if (arg == "--replay")
            replay = std::strtoull(value, nullptr, 0), ++i;
        else if (arg == "--faults") {
            classes = Classes{};
            if (!ParseClasses(value, true, classes))
                return 2;
            ++i;
        } else if (arg == "--without") {
            if (!ParseClasses(value, false, classes))
                return 2;
            ++i;
        } else if (arg == "--progress") {
            progress = true;
        } else if (arg == "--story") {
            story = true;  // with --replay: only the story's hash, for the run that asks
        } else if (arg == "--verbose")
            g_verbose = true;
        else {
            std::fprintf(stderr, "usage: %s [--schedules N | --seconds S] [--seed S] [--replay SEED] "
                                 "[--faults a,b | --without a,b] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    SetStatusSink([](const std::string& text) { Tell("status: " + text); });
    SetLogSink([](const std::string& text) { Tell("log: " + text); });
    SetMessageSink([](const std::string& text) { Tell("message: " + text); });

    if (!seedsFile.empty()) {
        std::FILE* in = std::fopen(seedsFile.c_str(), "r");
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", seedsFile.c_str());
            return 2;
        }
        long rows = 0, failed = 0;
        char line[1024];
        while (std::fgets(line, sizeof line, in)) {
            const std::string row(line);
            if (row.empty() || row[0] == '#' || row[0] == '\n')
                continue;
            const size_t tab = row.find('\t');
            const size_t tab2 = tab == std::string::npos ? std::string::npos : row.find('\t', tab + 1);
            Classes rowClasses;
            if (tab == std::string::npos || !ParseClasses(row.substr(0, tab), true, rowClasses)) {
                std::fprintf(stderr, "not a row: %s", line);
                return 2;
            }
            const uint64_t s = std::strtoull(row.c_str() + tab + 1, nullptr, 10);
            const std::string note = tab2 == std::string::npos ? "" : row.substr(tab2 + 1, row.find('\n') - tab2 - 1);
            Schedule schedule(s, rowClasses);
            const std::string failure = schedule.Run();
            ++rows;
            failed += failure.empty() ? 0 : 1;
            std::printf("%s seed %llu (%s): %s\n  %s\n", failure.empty() ? "holds " : "FAILED",
                        static_cast<unsigned long long>(s), rowClasses.Text().c_str(), note.c_str(),
                        failure.empty() ? "every check holds" : failure.c_str());
        }
        std::fclose(in);
        std::printf("%ld seeds, %ld failed\n", rows, failed);
        return failed == 0 ? 0 : 1;
    }

    if (replay && story) {
        g_story = kStoryStart;
        Schedule schedule(*replay, classes);
        (void)schedule.Run();
        std::printf("story %016llx\n", static_cast<unsigned long long>(g_story));
        return 0;
    }
    if (replay) {
        g_verbose = true;
        Schedule schedule(*replay, classes);
        const std::string failure = schedule.Run();
        std::printf("seed %llu (faults %s): %s\n", static_cast<unsigned long long>(*replay), classes.Text().c_str(),
                    failure.empty() ? "all checks hold" : failure.c_str());
        return failure.empty() ? 0 : 1;
    }

    std::printf("explorer: seed %llu, faults %s\n", static_cast<unsigned long long>(seed), classes.Text().c_str());
    std::fflush(stdout);
    const auto began = std::chrono::steady_clock::now();
    long ran = 0, failed = 0, lives = 0;
    for (long i = 0;; ++i) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (seconds > 0 ? elapsed >= seconds : i >= schedules)
            break;
        const uint64_t s = SeedOf(seed, i);
        if (progress)
            std::fprintf(stderr, "schedule %ld: seed %llu\n", i, static_cast<unsigned long long>(s));
        g_story = kStoryStart;
        Schedule schedule(s, classes);
        std::string failure = schedule.Run();
        ++ran;
        lives += schedule.Lives();
        // Now and then the same seed again, as a replay runs it: alone, in a process of its
        // own. It must tell the same story, or state left from the schedules before steered it.
        if (i % kReplayEvery == kReplayEvery - 1 && failure.empty()) {
            const std::optional<uint64_t> story = StoryOfReplay(s, classes);
            if (!story || *story != g_story)
                failure = "replayed alone, the schedule went otherwise (state left from the schedules before)";
        }
        if (!failure.empty()) {
            ++failed;
            std::printf("FAILED seed %llu: %s\n", static_cast<unsigned long long>(s), failure.c_str());
            if (failed <= 20)
                std::printf("  replay: explorer --replay %llu --faults %s\n", static_cast<unsigned long long>(s),
                            classes.Text().c_str());
            std::fflush(stdout);
        }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%ld schedules, %ld failed, %ld program runs, %.1f s, %.0f schedules per second (seed %llu)\n", ran,
                failed, lives, elapsed, ran / std::max(elapsed, 1e-9), static_cast<unsigned long long>(seed));
    return failed == 0 ? 0 : 1;
}
