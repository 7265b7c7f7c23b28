// The start table (modem_test_support.h) on the virtual seam: each step in order, stopping at
// the first failure with the build's code, the simulator played in-process in virtual time.
// Built twice: with the receiving client's library and with the port test tool's
// (KAVO_PORTTEST), which adds its second chance after a reset.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/modem.h"
#include "modem/sms_queue.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/virtual/sim_on_line.h"
#include "tests/modem_test_support.h"

using namespace std::chrono_literals;

namespace {

class ModemStart : public ::testing::TestWithParam<StartCase> {
protected:
    void TearDown() override { DrainQueue(); }
};

}  // namespace

#ifndef KAVO_PORTTEST
// The simulator starts with echo on, so a healthy start also shows that an echoing modem
// passes the probe.
TEST_P(ModemStart, StepsAndCodes)
{
    const StartCase& c = GetParam();
    SimOnLine line;
    ModemSim& sim = line.sim;
    c.setup(sim);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), c.clientCode);
    EXPECT_EQ(sim.Commands(), CommandsOf(c));
    if (c.clientCode == 0) {
        EXPECT_FALSE(sim.Echo());
        EXPECT_EQ(sim.IndicationMode(), 1);
        // Written exactly, each ended by CR LF.
        std::string raw = sim.RawInput();
        for (const std::string& command : kStartCommands)
            EXPECT_NE(raw.find(command + "\r\n"), std::string::npos) << command;
        // An empty SIM and an empty phone memory: the storages are set for the listing (the
        // phone memory's, telling it is empty, is not listed); nothing to read or delete.
        EXPECT_EQ(sim.CountOf("AT+CPMS"), 2);
        EXPECT_EQ(sim.CountOf("AT+CMGR"), 0);
        EXPECT_EQ(sim.CountOf("AT+CMGD"), 0);
        // Each answer ends on its result code, within the old fixed wait and a read's span
        // (none for step 6 and the storages, a single read).
        std::vector<ModemSim::Entry> t = sim.Transcript();
        ASSERT_EQ(t.size(), kStartCommands.size());
        for (size_t i = 1; i < t.size(); ++i) {
            const bool waited =
                t[i - 1].text != "AT+CLIP=1" && t[i - 1].text != kSimStorages && t[i - 1].text != kPhoneStorages;
            EXPECT_LT(t[i].at - t[i - 1].at, waited ? 2500ms : 2000ms) << t[i].text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Client, ModemStart, ::testing::ValuesIn(StartCases()),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

#else

TEST_P(ModemStart, StepsAndCodes)
{
    const StartCase& c = GetParam();
    SimOnLine line;
    c.setup(line.sim);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), c.porttestCode);
    EXPECT_EQ(line.sim.Commands(), CommandsOf(c));
}

INSTANTIATE_TEST_SUITE_P(PortTest, ModemStart, ::testing::ValuesIn(StartCases()),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

// A modem that wakes only on ATZ: the tool resets it, waits 2000 ms and probes once more.
TEST(ModemStartPortTest, SecondChanceAfterReset)
{
    SimOnLine line;
    ModemSim& sim = line.sim;
    sim.SetDeafUntilReset(true);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), 0);
    std::vector<std::string> expected = {"ATE", "ATE", "ATE", "ATZ"};
    expected.insert(expected.end(), kStartCommands.begin(), kStartCommands.end());
    EXPECT_EQ(sim.Commands(), expected);
    std::vector<ModemSim::Entry> t = sim.Transcript();
    ASSERT_GE(t.size(), 5u);
    EXPECT_GE(t[4].at - t[3].at, 1950ms);  // the reset's answer, then the 2000 ms pause
}

TEST(ModemStartPortTest, DeadModemGivesOneAfterSecondProbe)
{
    SimOnLine line;
    ModemSim& sim = line.sim;
    sim.SetFault("AT", ModemSim::FaultKind::Silent);
    sim.SetEcho(false);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), 1);
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"ATE", "ATE", "ATE", "ATZ", "ATE", "ATE", "ATE"}));
}

#endif
