// The modem object's start on the virtual seam: probe and reset, the failed step it names, and
// the SIM's PIN, against the modem model in virtual time.
#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/modem.h"
#include "modem/modem_clock.h"
#include "modem/sms_queue.h"
#include "tests/fixtures/virtual/model_modem.h"
#include "tests/fixtures/virtual/virtual_clock.h"
#include "tests/fixtures/virtual/virtual_line.h"

using namespace std::chrono_literals;

namespace {

using K = ModelModem::Refusal;

// A modem model of its own on a fresh line and clock, the modem object's port open on it.
class ModelStart {
public:
    ModelStart() : random(1), model(ModelModem::Options{}, random), world(model)
    {
        virtual_clock::Reset();
        TheLine().Reset();
        TheLine().onWrite = [this](const std::string& bytes) { model.Received(bytes); };
        virtual_clock::SetWorld(&world);
        modem.SetParams("/dev/ttyVIRTUAL0", 115200, 0, 8, 1);
        EXPECT_EQ(modem.Open(), 0);
    }
    ~ModelStart()
    {
        while (SmsRecord* rec = g_smsQueue.Pop())
            delete rec;
        virtual_clock::Reset();
        TheLine().Reset();
    }
    ModelStart(const ModelStart&) = delete;
    ModelStart& operator=(const ModelStart&) = delete;

    struct World final : virtual_clock::World {
        explicit World(ModelModem& modem) : modem(modem) {}
        virtual_clock::TimePoint NextEvent() override { return modem.NextEvent(); }
        void RunDue(virtual_clock::TimePoint now) override { modem.RunDue(now); }
        ModelModem& modem;
    };

    std::mt19937_64 random;
    ModelModem model;
    World world;
    CManageMMS modem;
};

}  // namespace

// A failed start names the step it failed on and quotes the modem's answer, for the log line
// beside the status text; a PIN never shows.
TEST(SeamStart, FailedStepQuotesTheModem)
{
    const struct {
        const char* name;
        std::function<void(ModelModem&)> setup;
        std::string pin;
        std::string step;
    } cases[] = {
        {"healthy", [](ModelModem&) {}, "", ""},
        {"indications refused", [](ModelModem& s) { s.SetFault("AT+CNMI", K::CmsError, 303); }, "",
         "AT+CNMI=1,1,0,2,1: +CMS ERROR: 303"},
        {"no SIM", [](ModelModem& s) { s.SetSimPresent(false); }, "", "AT+CIMI: +CME ERROR: 10"},
        {"message service silent", [](ModelModem& s) { s.SetFault("AT+CSMS", K::Silent); }, "", "AT+CSMS=1: 无应答"},
        {"deaf modem", [](ModelModem& s) { s.SetDeafUntilReset(true); }, "", "ATE: 无应答"},
        {"listing refused", [](ModelModem& s) { s.SetFault("AT+CMGL=0", K::CmsError, 500); }, "",
         "AT+CMGL=0: +CMS ERROR: 500"},
        {"no PIN set", [](ModelModem& s) { s.SetSimPin("1357"); }, "", "AT+CPIN?: +CPIN: SIM PIN"},
        {"wrong PIN", [](ModelModem& s) { s.SetSimPin("1357"); }, "2468", "AT+CPIN=***: +CME ERROR: 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelStart s;
        c.setup(s.model);
        s.modem.SetPin(c.pin, false);
        const int code = s.modem.StartModem();
        EXPECT_EQ(code == 0, c.step.empty());
        EXPECT_EQ(s.modem.FailedStep(), c.step);
        EXPECT_EQ(s.modem.FailedStep().find("2468"), std::string::npos);
    }
}

// A SIM locked by its PIN: the start asks right after the probe, sends the PIN only when the
// SIM asks for it, never one the SIM refused (not even at the next start: three wrong ones
// lock the SIM), never one that is no PIN, and stops with a code of its own when there is no
// PIN or the SIM wants its PUK. A SIM that is ready hears no PIN. Only the SIM's own refusal
// counts as one: a PIN whose answer was lost ends the start as a silent modem does, and the
// next start asks the SIM before it sends the PIN again, at most once more.
TEST(SeamStart, SimPinStep)
{
    const std::string kSend = "AT+CPIN=\"2468\"";
    ModelModem::PowerOn atOnce;
    atOnce.bootTime = 0ms;
    const struct {
        const char* name;
        std::string simPin;   // what the SIM asks for ("" none)
        bool puk;             // three tries spent already
        std::string pin;      // what the settings hold
        bool refusedBefore;
        std::function<void(ModelModem&)> upset;
        std::vector<int> codes;  // of starts in a row
        std::vector<std::string> commands;  // of the first start, up to the PIN step's end
        int pinsSent;
        int triesLeft;
    } cases[] = {
        {"ReadySimHearsNoPin", "", false, "2468", false, {}, {0, 0}, {"ATE", "AT+CPIN?", "AT+CMGF=0"}, 0, 3},
        {"RightPin", "2468", false, "2468", false, {}, {0, 0}, {"ATE", "AT+CPIN?", kSend, "AT+CMGF=0"}, 1, 3},
        {"WrongPinOnce", "1357", false, "2468", false, {}, {kStartPinRefused, kStartPinRefused},
         {"ATE", "AT+CPIN?", kSend}, 1, 2},
        {"RefusedBeforeIsNotSent", "1357", false, "2468", true, {}, {kStartPinRefused, kStartPinRefused},
         {"ATE", "AT+CPIN?"}, 0, 3},
        {"NoPinSet", "2468", false, "", false, {}, {kStartNeedsPin, kStartNeedsPin}, {"ATE", "AT+CPIN?"}, 0, 3},
        {"NotAPin", "2468", false, "24a8", false, {}, {kStartPinRefused, kStartPinRefused}, {"ATE", "AT+CPIN?"}, 0, 3},
        {"PukLocked", "2468", true, "2468", false, {}, {kStartNeedsPuk, kStartNeedsPuk}, {"ATE", "AT+CPIN?"}, 0, 0},
        // A plain "ERROR", and the SIM still asks: refused.
        {"ErrorAndStillAsked", "2468", false, "2468", false,
         [](ModelModem& s) { s.SetFault("AT+CPIN=", K::Error, 0, 0, 1); }, {kStartPinRefused, kStartPinRefused},
         {"ATE", "AT+CPIN?", kSend, "AT+CPIN?"}, 1, 3},
        // No answer: asked again at the next start, and sent again while the SIM asks.
        {"AnswerLost", "2468", false, "2468", false,
         [](ModelModem& s) { s.SetFault("AT+CPIN=", K::Silent, 0, 0, 1); }, {-1, 0}, {"ATE", "AT+CPIN?", kSend},
         2, 3},
        // Taken, and the answer lost in a restart that locks the SIM again.
        {"TakenAnswerLostInARestart", "2468", false, "2468", false,
         [atOnce](ModelModem& s) { s.RestartAt("AT+CPIN=", 1, atOnce, 0); }, {-1, 0},
         {"ATE", "AT+CPIN?", kSend}, 2, 3},
        // Two answers lost: the SIM's last try is left to the operator.
        {"TwoAnswersLost", "2468", false, "2468", false,
         [](ModelModem& s) { s.SetFault("AT+CPIN=", K::Silent, 0, 0, 2); }, {-1, -1, kStartNeedsPin},
         {"ATE", "AT+CPIN?", kSend}, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelStart s;
        s.model.SetSimPin(c.simPin);
        if (c.puk) {
            // Another program spent the three tries.
            for (int i = 0; i < 3; ++i) {
                char answer[128];
                s.modem.Write("AT+CPIN=\"0000\"\r\n", 16);
                (void)s.modem.ReadAnswer(answer, sizeof answer);
            }
            ASSERT_EQ(s.model.SimLockState(), "SIM PUK");
            s.model.ClearTranscript();
        }
        if (c.upset)
            c.upset(s.model);
        s.modem.SetPin(c.pin, c.refusedBefore);
        std::vector<int> codes;
        for (size_t i = 0; i < c.codes.size(); ++i) {
            codes.push_back(s.modem.StartModem());
            if (i == 0) {
                std::vector<std::string> commands = s.model.Commands();
                commands.resize(std::min(commands.size(), c.commands.size()));
                EXPECT_EQ(commands, c.commands);
            }
        }
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(s.model.CountOf("AT+CPIN="), c.pinsSent);
        EXPECT_EQ(s.model.PinTriesLeft(), c.triesLeft);
    }
}

// The client gives up at the first failed probe, without a reset.
TEST(SeamStart, ModemThatAnswersOnlyAfterResetIsNotStarted)
{
    ModelStart s;
    s.model.SetDeafUntilReset(true);
    const auto start = modem_clock::Now();
    EXPECT_EQ(s.modem.StartModem(), -1);
    // Three attempts of a 500 ms wait and a silent read of about 2 s.
    EXPECT_GE(modem_clock::Now() - start, 6s);
    EXPECT_EQ(s.model.Commands(), (std::vector<std::string>{"ATE", "ATE", "ATE"}));
}

TEST(SeamStart, ProbeAndReset)
{
    ModelStart s;
    EXPECT_EQ(s.modem.CheckModem(), 0);
    EXPECT_FALSE(s.model.Echo());
    EXPECT_EQ(s.modem.ResetModem(), 0);
    EXPECT_TRUE(s.model.Echo());  // ATZ brings the echo back
    s.model.SetFault("ATZ", K::Error);
    EXPECT_EQ(s.modem.ResetModem(), 1);
    s.model.ClearFaults();
    s.model.SetEcho(false);
    s.model.SetFault("ATZ", K::Silent);
    EXPECT_EQ(s.modem.ResetModem(), -1);
    EXPECT_EQ(s.model.Commands(), (std::vector<std::string>{"ATE", "ATZ", "ATZ", "ATZ"}));
}
