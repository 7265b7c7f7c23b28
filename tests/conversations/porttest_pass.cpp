// The port test tool's modem object against the simulated modem, played in-process on the
// virtual line in virtual time: its stored-message pass that keeps nothing, and sending. Its
// start table and second chance are in start_table.cpp.
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/codepage.h"
#include "modem/modem.h"
#include "modem/modem_clock.h"
#include "modem/sms_queue.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/virtual/sim_on_line.h"
#include "tests/modem_test_support.h"

using namespace std::chrono_literals;

namespace {

std::chrono::steady_clock::time_point TimeOf(const std::vector<ModemSim::Entry>& t, const std::string& text)
{
    for (const ModemSim::Entry& e : t)
        if (e.text == text)
            return e.at;
    ADD_FAILURE() << "not sent: " << text;
    return {};
}

}  // namespace

// The tool's pass keeps nothing and goes on past a refused read; each answer ends on its
// result code, within its 200 ms and a read's span; the delete's answer is not judged.
TEST(ModemReadingPortTest, GoesOnPastFailuresAndKeepsNothing)
{
    SimOnLine line;
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "one")));
    ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000002", "two")));
    ASSERT_TRUE(sim.PlacePdu(5, Pdu("+8613900000005", "five")));
    ASSERT_TRUE(sim.PlacePdu(130, Pdu("+8613900000130", "one thirty")));
    sim.SetFault("AT+CMGR=1", ModemSim::FaultKind::Error, 0, 0, 1);
    sim.SetFault("AT+CMGD=2", ModemSim::FaultKind::Error, 0, 0, 1);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), 0);
    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGR=2", "AT+CMGD=2", "AT+CMGR=5",
                                        "AT+CMGD=5", "AT+CMGR=130", "AT+CMGD=130"}));
    EXPECT_NE(sim.RawInput().find("AT+CMGR=130\r\nAT+CMGD=130\r\n"), std::string::npos);
    std::vector<ModemSim::Entry> t = sim.Transcript();
    EXPECT_LT(TimeOf(t, "AT+CMGD=5") - TimeOf(t, "AT+CMGR=5"), 2200ms);
    EXPECT_LT(TimeOf(t, "AT+CMGR=130") - TimeOf(t, "AT+CMGD=5"), 2200ms);
    // Message 1 was refused; the refused delete of 2 is not retried.
    EXPECT_TRUE(sim.HasMessage(1));
    EXPECT_TRUE(sim.HasMessage(2));
    EXPECT_EQ(sim.MessageCount(), 2);
    EXPECT_EQ(g_smsQueue.Pop(), nullptr);
}

// The tool's pass on a modem whose storages are its own memory: it lists, reads and deletes
// the SIM's messages, and the phone memory's stay.
TEST(ModemReadingPortTest, ListsReadsAndDeletesTheSim)
{
    ModemSim::Options options;
    options.storage = "ME";
    SimOnLine line(options);
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000002", "sim")));
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "phone"), 1, "ME"));
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), 0);
    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=2", "AT+CMGD=2"}));
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_TRUE(sim.HasMessage(1, "ME"));
}

// At most 255 entries are taken from one listing.
TEST(ModemReadingPortTest, TakesAtMost255Entries)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    std::string pdu = Pdu("10086", "x");
    for (int i = 1; i <= 256; ++i)
        ASSERT_TRUE(sim.PlacePdu(i, pdu, 1));
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), 0);
    EXPECT_EQ(sim.CountOf("AT+CMGR="), 255);
    EXPECT_EQ(sim.CountOf("AT+CMGD="), 255);
    ASSERT_EQ(sim.MessageCount(), 1);
    EXPECT_TRUE(sim.HasMessage(256));
}

namespace {

struct SendCase {
    std::string name;
    std::function<void(ModemSim&)> setup;
    bool echo;
    std::string number;
    uint8_t dcs;
    std::string text;  // UTF-8; the record gets GBK
    uint8_t result;
    bool pduWritten;
    bool accepted;
};

void PrintTo(const SendCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModemSend : public ::testing::TestWithParam<SendCase> {};

const char* const kTestText = "端口测试【Brenvik】";
// 71 UCS2 characters: one more than a message holds.
const std::string kSeventyOne = [] {
    std::string s;
    for (int i = 0; i < 71; ++i)
        s += "测";
    return s;
}();

}  // namespace

TEST_P(ModemSend, ResultAndRecordedPdu)
{
    const SendCase& c = GetParam();
    ModemSim::Options options;
    options.echo = c.echo;
    SimOnLine line(options);
    ModemSim& sim = line.sim;
    c.setup(sim);
    CManageMMS modem;
    OpenOnLine(modem);

    PduFields fields;
    std::snprintf(fields.number, sizeof fields.number, "%s", c.number.c_str());
    fields.pid = 0;
    fields.dcs = c.dcs;
    std::snprintf(fields.text, sizeof fields.text, "%s", Utf8ToGbk(c.text).c_str());
    EXPECT_EQ(modem.SendSms(fields), c.result);
    line.RunFor(300ms);  // whatever was written has reached the simulator

    std::vector<std::string> commands = sim.Commands();
    if (!c.pduWritten) {
        EXPECT_LE(commands.size(), 1u);
        EXPECT_TRUE(sim.SentPdus().empty());
        return;
    }
    ASSERT_EQ(commands.size(), 2u);
    const std::string& pdu = commands[1];
    // The length counts the octets after the empty service-centre address.
    EXPECT_EQ(commands[0], "AT+CMGS=" + std::to_string(pdu.size() / 2 - 1));
    EXPECT_NE(sim.RawInput().find(commands[0] + "\r" + pdu + "\x1a\r\n"), std::string::npos);
    ModemSim::Decoded d = ModemSim::Decode(pdu);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.submit);
    EXPECT_EQ(d.number, c.number);
    EXPECT_EQ(d.numberType, 0x81);
    EXPECT_EQ(d.dcs, c.dcs);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(sim.SentPdus().size(), c.accepted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PortTest, ModemSend,
    ::testing::Values(
        SendCase{"Ucs2Accepted", [](ModemSim&) {}, false, "13800138000", 8, kTestText, 1, true, true},
        SendCase{"SevenBitAccepted", [](ModemSim&) {}, false, "10086", 0, "hello", 1, true, true},
        SendCase{"ErrorAfterPdu",
                 [](ModemSim& s) { s.SetFault(ModemSim::kSendPdu, ModemSim::FaultKind::Error); }, false,
                 "13800138000", 8, kTestText, 0, true, false},
        SendCase{"CmsErrorAfterPdu",
                 [](ModemSim& s) { s.SetFault(ModemSim::kSendPdu, ModemSim::FaultKind::CmsError, 38); }, false,
                 "13800138000", 8, kTestText, 0, true, false},
        // An echoing modem answers more than the prompt: no PDU goes out.
        SendCase{"EchoingModem", [](ModemSim&) {}, true, "13800138000", 8, kTestText, 0, false, false},
        SendCase{"CommandRefused",
                 [](ModemSim& s) { s.SetFault("AT+CMGS", ModemSim::FaultKind::CmsError, 500); }, false,
                 "13800138000", 8, kTestText, 0, false, false},
        // A prompt that arrives in two reads within a read's span is still the prompt; one
        // that comes later is not waited for.
        SendCase{"PromptSplit", [](ModemSim& s) { s.SetSplitAnswers(2, 1200ms); }, false, "13800138000", 8,
                 kTestText, 1, true, true},
        SendCase{"PromptTooLate", [](ModemSim& s) { s.SetAnswerDelay(2500ms); }, false, "13800138000", 8,
                 kTestText, 0, false, false},
        // What the encoder refuses is not sent: no number, or more than one message of text.
        SendCase{"NoNumber", [](ModemSim&) {}, false, "", 8, kTestText, 0, false, false},
        SendCase{"TextTooLong", [](ModemSim&) {}, false, "13800138000", 8, kSeventyOne, 0, false, false}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

// Five reads of about 2 s each find nothing after the PDU.
TEST(ModemSendPortTest, FiveSilentReadsTakeAboutTenSeconds)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    sim.SetFault(ModemSim::kSendPdu, ModemSim::FaultKind::Silent);
    CManageMMS modem;
    OpenOnLine(modem);
    PduFields fields;
    std::snprintf(fields.number, sizeof fields.number, "%s", "13800138000");
    fields.dcs = 8;
    std::snprintf(fields.text, sizeof fields.text, "%s", Utf8ToGbk(kTestText).c_str());
    auto start = modem_clock::Now();
    EXPECT_EQ(modem.SendSms(fields), 0);
    const auto took = modem_clock::Now() - start;
    EXPECT_GE(took, 9s);
    EXPECT_LE(took, 11s);  // virtual time: no sixth read
    EXPECT_EQ(sim.CountOf("AT+CMGS="), 1);
}
