// Modem conversations as data, on the virtual seam (tests/fixtures/virtual/): the modem
// library as it ships, its line and clock virtual, so that no wall time passes. Each
// tests/fixtures/conversations/*.trace is a trace as kavosmsd --trace-at writes it (or one
// written by hand in that form) with what it must come to in its notes:
//   # pin: 1234                     the PIN the receiver has (none unless named)
//   # expect-start: 0               what StartModem returns
//   # expect-texts: kavo m0|kavo m1 the texts the queue then holds, in order
//   # expect-failed-step: ...       the step that failed, as the log line beside it says
// Played as the modem, it must take the program's commands as they are, to its end.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/at_trace.h"
#include "modem/modem.h"
#include "modem/sms_queue.h"
#include "receiver/dealtaskthread.h"
#include "receiver/global.h"
#include "receiver/sms_journal.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/trace_modem.h"
#include "tests/fixtures/virtual/model_modem.h"
#include "tests/fixtures/virtual/trace_player.h"
#include "tests/fixtures/virtual/virtual_clock.h"
#include "tests/fixtures/virtual/virtual_line.h"

namespace fs = std::filesystem;

namespace {

struct Notes {
    std::string pin;
    std::optional<int> start;
    std::optional<std::vector<std::string>> texts;
    std::optional<std::string> failedStep;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Notes NotesOf(const std::string& trace)
{
    Notes notes;
    std::istringstream lines(trace);
    std::string line;
    auto value = [&](const std::string& key) -> std::optional<std::string> {
        const std::string head = "# " + key + ": ";
        if (!line.starts_with(head))
            return std::nullopt;
        return line.substr(head.size());
    };
    while (std::getline(lines, line)) {
        if (const auto v = value("pin"))
            notes.pin = *v;
        if (const auto v = value("expect-start"))
            notes.start = std::stoi(*v);
        if (const auto v = value("expect-failed-step"))
            notes.failedStep = *v;
        if (const auto v = value("expect-texts")) {
            std::vector<std::string> texts;
            std::istringstream parts(*v);
            std::string part;
            while (std::getline(parts, part, '|'))
                texts.push_back(part);
            notes.texts = texts;
        }
    }
    return notes;
}

// The modem model as the virtual world.
struct ModelWorld final : virtual_clock::World {
    explicit ModelWorld(ModelModem& modem) : modem(modem) {}
    virtual_clock::TimePoint NextEvent() override { return modem.NextEvent(); }
    void RunDue(virtual_clock::TimePoint now) override { modem.RunDue(now); }
    ModelModem& modem;
};

// A fresh line and clock, and the process's queue with its journal in a folder of the
// test's own, as the receiving client has them.
class Seam : public ::testing::Test {
protected:
    void SetUp() override
    {
        virtual_clock::Reset();
        TheLine().Reset();
        char pattern[] = "/tmp/kavo-conversation-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        Reopen();
    }
    void TearDown() override
    {
        at_trace::Close();
        Drop();
        virtual_clock::Reset();
        TheLine().Reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // A journal of its own in a new folder under dir.
    void Reopen()
    {
        Drop();
        const std::string where = dir + "/" + std::to_string(++journals);
        fs::create_directories(where);
        journal = std::make_unique<CSmsJournal>();
        ASSERT_TRUE(journal->Attach(g_smsQueue, where));
    }
    void Drop()
    {
        g_smsQueue.SetJournal(nullptr);
        while (SmsRecord* rec = g_smsQueue.Pop())
            delete rec;
        journal.reset();
    }
    // The texts queued, in order, released.
    std::vector<std::string> Queued()
    {
        std::vector<std::string> texts;
        while (SmsRecord* rec = g_smsQueue.Pop()) {
            texts.emplace_back(rec->text, static_cast<size_t>(rec->textLength));
            g_smsQueue.Release(rec);
        }
        return texts;
    }
    // Opens the port and starts the modem object as the receiver does.
    static int Start(CManageMMS& modem, const std::string& pin)
    {
        modem.SetParams("/dev/ttyVIRTUAL0", 115200, 0, 8, 1);
        if (modem.Open() != 0)
            return -100;
        modem.SetPin(pin, false);
        return modem.StartModem();
    }

    std::string dir;
    int journals = 0;
    std::unique_ptr<CSmsJournal> journal;
};

std::vector<std::string> ConversationFiles()
{
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(KAVO_SOURCE_DIR "/tests/fixtures/conversations"))
        if (entry.path().extension() == ".trace")
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

class Conversation : public Seam, public ::testing::WithParamInterface<std::string> {};

TEST_P(Conversation, PlaysToWhatItsNotesSay)
{
    const std::string trace = ReadFile(GetParam());
    const Notes notes = NotesOf(trace);
    ASSERT_TRUE(notes.start || notes.texts || notes.failedStep) << "a case without expectations: " << GetParam();
    TracePlayer player(kavo::test::ParseTrace(trace));
    TheLine().onWrite = [&player](const std::string& bytes) { player.Received(bytes); };
    virtual_clock::SetWorld(&player);

    CManageMMS modem;
    const int start = Start(modem, notes.pin);
    if (notes.start) {
        EXPECT_EQ(start, *notes.start) << modem.FailedStep();
    }
    if (notes.failedStep) {
        EXPECT_EQ(modem.FailedStep(), *notes.failedStep);
    }
    if (notes.texts) {
        EXPECT_EQ(Queued(), *notes.texts);
    }
    EXPECT_EQ(player.Divergences(), std::vector<std::string>{});
    EXPECT_TRUE(player.Finished()) << "the program stopped short of the trace's end";
}

INSTANTIATE_TEST_SUITE_P(Traces, Conversation, ::testing::ValuesIn(ConversationFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = fs::path(info.param).stem().string();
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// What the port writes down of a start against the modem model is a trace that, played
// back as the modem, brings the same messages: a trace from the field replays as it stands.
TEST_F(Seam, ATraceWrittenOfAStartReplaysToTheSameMessages)
{
    std::mt19937_64 random(7);
    ModelModem model(ModelModem::Options{}, random);
    std::vector<std::string> sent;
    for (int n = 0; n < 4; ++n) {
        const std::string stamp = "27010412000" + std::to_string(n) + "32";
        const std::string pdu =
            ModemSim::BuildDeliver("+8613912345678", "kavo m" + std::to_string(n), stamp).front();
        model.Place(n % 2 == 0 ? "SM" : "ME", pdu, n % 2);
    }
    ModelWorld world(model);
    TheLine().onWrite = [&model](const std::string& bytes) { model.Received(bytes); };
    virtual_clock::SetWorld(&world);
    const std::string path = dir + "/at.trace";
    std::string error;
    ASSERT_TRUE(at_trace::Open(path, "conversations", &error)) << error;
    {
        CManageMMS modem;
        ASSERT_EQ(Start(modem, ""), 0) << modem.FailedStep();
    }
    at_trace::Close();
    const std::vector<std::string> taken = Queued();
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_TRUE(model.Messages("SM").empty() && model.Messages("ME").empty());

    virtual_clock::Reset();
    TheLine().Reset();
    Reopen();
    TracePlayer player(kavo::test::TraceModem::Load(path));
    TheLine().onWrite = [&player](const std::string& bytes) { player.Received(bytes); };
    virtual_clock::SetWorld(&player);
    CManageMMS modem;
    EXPECT_EQ(Start(modem, ""), 0) << modem.FailedStep();
    EXPECT_EQ(Queued(), taken);
    EXPECT_EQ(player.Divergences(), std::vector<std::string>{});
    EXPECT_TRUE(player.Finished());
}

// The seam holds only while every wait of the library and of the receiver's loop asks the
// one clock: the serial port (which the seam replaces) and the clock itself aside, none of
// their sources reads the steady clock or sleeps on its own.
TEST(SeamRule, TheLibraryWaitsOnlyOnItsClock)
{
    std::vector<fs::path> sources;
    for (const fs::directory_entry& entry : fs::directory_iterator(KAVO_SOURCE_DIR "/modem"))
        sources.push_back(entry.path());
    sources.push_back(KAVO_SOURCE_DIR "/receiver/dealtaskthread.cpp");
    int looked = 0;
    for (const fs::path& path : sources) {
        const std::string name = path.filename().string();
        if (name == "serial_port.cpp" || name.starts_with("modem_clock.") ||
            (path.extension() != ".cpp" && path.extension() != ".h"))
            continue;
        ++looked;
        const std::string text = ReadFile(path.string());
        for (const char* call : {"steady_clock::now", "system_clock::now", "sleep_for", "sleep_until", "usleep(",
                                 " poll(", "::poll("})
            EXPECT_EQ(text.find(call), std::string::npos) << name << " calls " << call;
    }
    EXPECT_GT(looked, 10);
}

// The seam keeps the library's own waits: a modem that never answers costs the probe its
// three attempts of 500 ms and a read's span each, and a wait of the receiver's loop its
// tenths, all in virtual time.
TEST_F(Seam, FixedWaitsPassInVirtualTime)
{
    CManageMMS modem;
    modem.SetParams("/dev/ttyVIRTUAL0", 115200, 0, 8, 1);
    ASSERT_EQ(modem.Open(), 0);
    const auto before = modem_clock::Now();
    EXPECT_NE(modem.CheckModem(), 0);
    const auto probed = modem_clock::Now();
    EXPECT_EQ(TheLine().written, (std::vector<std::string>{"ATE\r\n", "ATE\r\n", "ATE\r\n"}));
    EXPECT_GE(probed - before, std::chrono::milliseconds(3 * (500 + kReadSpanMs)));
    EXPECT_LT(probed - before, std::chrono::milliseconds(3 * (500 + kReadSpanMs) + 100));

    CRunState state;
    state.store(Running);
    EXPECT_TRUE(WaitTenths(state, 50));
    EXPECT_EQ(modem_clock::Now() - probed, std::chrono::milliseconds(5000));
}

}  // namespace
