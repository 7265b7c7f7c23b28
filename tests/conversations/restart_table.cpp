// The restart table on the virtual seam: the modem object against the modem model, which
// restarts in the middle of a pass, in virtual time.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/modem.h"
#include "modem/sms_queue.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/virtual/model_modem.h"
#include "tests/fixtures/virtual/virtual_clock.h"
#include "tests/fixtures/virtual/virtual_line.h"

using namespace std::chrono_literals;

namespace {

std::string Text(const SmsRecord& rec)
{
    return std::string(rec.text, static_cast<size_t>(rec.textLength));
}

// A journal that takes every message and counts them by text.
class CountingJournal : public ISmsJournal {
public:
    bool Append(SmsRecord& rec) override
    {
        ++taken[Text(rec)];
        rec.journalId = ++m_rows;
        return true;
    }
    bool MoveToEnd(const SmsRecord&) override { return true; }
    bool Remove(const SmsRecord&) override { return true; }

    std::map<std::string, int> taken;

private:
    int64_t m_rows = 0;
};

enum class Boot { Lines, Huawei, TextMode, Quiet, SlowBoot, SlowAnswers };

struct RestartCase {
    const char* name;
    const char* prefix;  // the modem restarts with the occurrence-th command that begins so
    int occurrence;
    int answered;        // lines of that command's answer that still come; -1: the command is lost
    Boot boot;
    bool inStart;        // in the pass that ends the start, else in a later pass
    const char* powerOnStorage = "SM";
};

void PrintTo(const RestartCase& c, std::ostream* os)
{
    *os << c.name;
}

ModelModem::PowerOn PowerOnOf(Boot boot)
{
    ModelModem::PowerOn how;
    how.bootTime = 300ms;
    if (boot == Boot::Huawei)
        how.bootLines = {"^SYSSTART"};
    if (boot == Boot::TextMode)
        how.textMode = true;
    if (boot == Boot::Quiet) {
        how.bootLines.clear();
        how.bootTime = 0ms;
    }
    if (boot == Boot::SlowBoot)
        how.bootTime = 3s;  // deaf through the read after a listing's end
    return how;
}

struct ModelWorld final : virtual_clock::World {
    explicit ModelWorld(ModelModem& modem) : modem(modem) {}
    virtual_clock::TimePoint NextEvent() override { return modem.NextEvent(); }
    void RunDue(virtual_clock::TimePoint now) override { modem.RunDue(now); }
    ModelModem& modem;
};

class RestartMidPass : public ::testing::TestWithParam<RestartCase> {
protected:
    void SetUp() override
    {
        virtual_clock::Reset();
        TheLine().Reset();
    }
    void TearDown() override
    {
        g_smsQueue.SetJournal(nullptr);
        while (SmsRecord* rec = g_smsQueue.Pop())
            delete rec;
        virtual_clock::Reset();
        TheLine().Reset();
    }
};

}  // namespace

// Messages 1-8 in the modem's own memory and others at 1-8 on the SIM, and the modem restarts
// in the middle of a pass (back on its power-on storage, the SIM, with echo on): at a read, a
// delete, the storage selection, during a listing, in either storage's part of the pass. Driven
// as the receiver drives it (a pass that fails, or a restart seen, leads to a new start; a modem
// that does not answer is reset), every message is journalled and taken exactly once, and both
// storages end empty: nothing is deleted that the journal did not take.
TEST_P(RestartMidPass, EveryMessageOnceNothingDeletedUnsaved)
{
    const RestartCase& c = GetParam();
    ModelModem::Options options;
    options.powerOnStorage = c.powerOnStorage;
    options.receiveStorage = c.powerOnStorage;
    std::mt19937_64 random(1);
    ModelModem model(options, random);
    if (c.boot == Boot::SlowAnswers)
        model.SetAnswerDelay(400ms);
    ModelWorld world(model);
    TheLine().onWrite = [&model](const std::string& bytes) { model.Received(bytes); };
    virtual_clock::SetWorld(&world);
    CountingJournal journal;
    g_smsQueue.SetJournal(&journal);
    CManageMMS modem;
    modem.SetParams("/dev/ttyVIRTUAL0", 115200, 0, 8, 1);
    ASSERT_EQ(modem.Open(), 0);
    if (!c.inStart) {
        ASSERT_EQ(modem.StartModem(), 0);
    }
    std::vector<std::string> texts;
    for (int n = 1; n <= 8; ++n) {
        texts.push_back("phone " + std::to_string(n));
        model.Place("ME", ModemSim::BuildDeliver("+8613900000001", texts.back(), "08123114253032")[0]);
        texts.push_back("sim " + std::to_string(n));
        model.Place("SM", ModemSim::BuildDeliver("+8613900000002", texts.back(), "08123114253032")[0]);
    }
    model.RestartAt(c.prefix, c.occurrence, PowerOnOf(c.boot), c.answered);

    auto left = [&] { return model.Messages("SM").size() + model.Messages("ME").size(); };
    std::map<std::string, int> forwarded;
    bool started = !c.inStart;
    for (int round = 0; round < 6 && (!started || left() > 0); ++round) {
        if (started) {
            started = modem.ReadNewMessages() == 0 && !modem.RestartNoticed();
        } else {
            const int code = modem.StartModem();
            if (code < 0)
                modem.ResetModem();
            started = code == 0 && !modem.RestartNoticed();
        }
        while (SmsRecord* rec = g_smsQueue.Pop()) {
            ++forwarded[Text(*rec)];
            g_smsQueue.Release(rec);
        }
    }
    EXPECT_EQ(model.Restarts(), 1);
    EXPECT_TRUE(started);
    EXPECT_EQ(model.Messages("SM").size(), 0u);
    EXPECT_EQ(model.Messages("ME").size(), 0u);
    for (const std::string& text : texts) {
        EXPECT_EQ(journal.taken[text], 1) << text;
        EXPECT_EQ(forwarded[text], 1) << text;
    }
    EXPECT_EQ(forwarded.size(), texts.size());
}

INSTANTIATE_TEST_SUITE_P(
    Seam, RestartMidPass,
    ::testing::Values(
        // Every step of a later pass, the modem announcing its restart with boot lines.
        RestartCase{"PhoneMemoryListingSelection", "AT+CPMS=\"ME\",", 1, -1, Boot::Lines, false},
        RestartCase{"PhoneMemoryListing", "AT+CMGL=1", 1, 3, Boot::Lines, false},
        RestartCase{"PhoneMemorySelection", "AT+CPMS=\"ME\"", 2, -1, Boot::Lines, false},
        RestartCase{"PhoneMemoryRead", "AT+CMGR=2", 1, -1, Boot::Lines, false},
        RestartCase{"PhoneMemoryDelete", "AT+CMGD=3", 1, -1, Boot::Lines, false},
        RestartCase{"PhoneMemoryDeleteDoneAnswerLost", "AT+CMGD=3", 1, 0, Boot::Lines, false},
        RestartCase{"SimListingSelection", "AT+CPMS=\"SM\",", 1, -1, Boot::Lines, false},
        RestartCase{"SimUnreadListing", "AT+CMGL=0", 2, 3, Boot::Lines, false},
        RestartCase{"SimListing", "AT+CMGL=1", 2, 5, Boot::Lines, false},
        RestartCase{"SimSelection", "AT+CPMS=\"SM\"", 2, -1, Boot::Lines, false},
        RestartCase{"SimRead", "AT+CMGR=4", 2, -1, Boot::Lines, false},
        RestartCase{"SimDelete", "AT+CMGD=5", 2, -1, Boot::Lines, false},
        // The other ways a modem comes back.
        RestartCase{"PhoneMemoryReadHuawei", "AT+CMGR=2", 1, -1, Boot::Huawei, false},
        RestartCase{"PhoneMemoryReadTextMode", "AT+CMGR=2", 1, -1, Boot::TextMode, false},
        RestartCase{"PhoneMemoryReadQuiet", "AT+CMGR=2", 1, -1, Boot::Quiet, false},
        RestartCase{"PhoneMemoryReadSlowAnswers", "AT+CMGR=2", 1, -1, Boot::SlowAnswers, false},
        RestartCase{"PhoneMemoryListingQuiet", "AT+CMGL=1", 1, 3, Boot::Quiet, false},
        RestartCase{"PhoneMemoryListingSlowBoot", "AT+CMGL=1", 1, 3, Boot::SlowBoot, false},
        RestartCase{"SimReadHuawei", "AT+CMGR=4", 2, -1, Boot::Huawei, false},
        RestartCase{"SimReadTextMode", "AT+CMGR=4", 2, -1, Boot::TextMode, false},
        RestartCase{"SimDeleteQuiet", "AT+CMGD=5", 2, -1, Boot::Quiet, false},
        // A modem whose power-on storage is its own memory: the SIM's listing meets that.
        RestartCase{"SimListingSelectionBackInPhoneMemory", "AT+CPMS=\"SM\",", 1, -1, Boot::Lines, false, "ME"},
        RestartCase{"SimListingBackInPhoneMemory", "AT+CMGL=1", 2, 5, Boot::Quiet, false, "ME"},
        RestartCase{"SimReadBackInPhoneMemory", "AT+CMGR=4", 2, -1, Boot::Lines, false, "ME"},
        // In the pass that ends a start.
        RestartCase{"StartPhoneMemoryRead", "AT+CMGR=2", 1, -1, Boot::Lines, true},
        RestartCase{"StartPhoneMemoryListingQuiet", "AT+CMGL=1", 1, 3, Boot::Quiet, true},
        RestartCase{"StartSimRead", "AT+CMGR=4", 2, -1, Boot::TextMode, true}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });
