// The receiving client's modem object against the simulated modem, played in-process on the
// virtual line in virtual time (sim_on_line.h): the stored-message pass, the signal quality
// and the SIM's identity, and what the start falls back to. The start table, the restart
// table, the probe, the failed step and the PIN have files of their own here.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/codepage.h"
#include "modem/modem.h"
#include "modem/modem_clock.h"
#include "modem/signal_quality.h"
#include "modem/sim_identity.h"
#include "modem/sms_queue.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/virtual/sim_on_line.h"
#include "tests/modem_test_support.h"

using namespace std::chrono_literals;

namespace {

std::string Text(const SmsRecord& rec)
{
    return std::string(rec.text, static_cast<size_t>(rec.textLength));
}

}  // namespace

// The signal quality in the answer to "AT+CSQ": the <rssi> of a whole "+CSQ" line only.
TEST(SignalQuality, ReadFromTheAnswer)
{
    const struct {
        const char* answer;
        int rssi;
    } cases[] = {
        {"\r\n+CSQ: 20,99\r\n\r\nOK\r\n", 20},
        {"AT+CSQ\r\r\n+CSQ: 0,0\r\nOK\r\n", 0},   // echoed command before it
        {"\r\n+CSQ:31,7\r\n", 31},
        {"\r\n+CSQ: 99,99\r\nOK\r\n", 99},          // not known to the modem
        {"\r\n+CSQ: 45,99\r\nOK\r\n", -1},          // out of range
        {"\r\n+CSQ: 2", -1},                            // cut off: the number may go on
        {"\r\n+CSQ: ,99\r\n", -1},
        {"\r\nOK\r\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(SignalQualityIn(c.answer, static_cast<int>(std::strlen(c.answer))), c.rssi);
    }
    EXPECT_EQ(SignalQualityIn("\r\n+CSQ: 20,99\r\n", 8), -1);  // only the bytes read count
}

// The modem object keeps what its start saw, and what a later read of "AT+CSQ" brings.
TEST(SignalQuality, KeptByTheModemObject)
{
    SimOnLine line;
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.LastSignalQuality(), -1);
    ASSERT_EQ(modem.StartModem(), 0);
    EXPECT_EQ(modem.LastSignalQuality(), 20);
    DrainQueue();
    modem.Close();

    // The receiver's sign-of-life check writes the query and reads the answer itself.
    CManageMMS again;
    OpenOnLine(again);
    again.Write("AT+CSQ\r\n", 8);
    char answer[512] = {};
    EXPECT_GT(again.Read(answer, sizeof answer), 0);
    EXPECT_EQ(again.LastSignalQuality(), 20);
}

// The IMSI of the answer to "AT+CIMI": a line of digits alone, with or without "+CIMI: ".
TEST(SimIdentity, ImsiReadFromTheAnswer)
{
    const struct {
        const char* answer;
        const char* imsi;
    } cases[] = {
        {"\r\n460001234567890\r\n\r\nOK\r\n", "460001234567890"},
        {"AT+CIMI\r\r\n460001234567890\r\nOK\r\n", "460001234567890"},  // echoed command before it
        {"\r\n+CIMI: 262011234567890\r\nOK\r\n", "262011234567890"},
        {"\r\n4600012345678901\r\nOK\r\n", ""},  // 16 digits: no IMSI
        {"\r\n+CME ERROR: 10\r\n", ""},
        {"\r\nOK\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(ImsiIn(c.answer, static_cast<int>(std::strlen(c.answer))), c.imsi);
    }
}

// The other identity answers, as makers give them: the command's name, quotes, a label,
// an echo before them; a refusal, an answer without "OK" or a value of the wrong form gives
// nothing.
TEST(SimIdentity, OtherAnswersReadAsMakersGiveThem)
{
    using Parse = std::string (*)(const char*, int);
    const struct {
        const char* name;
        Parse parse;
        const char* answer;
        const char* value;
    } cases[] = {
        {"maker", InfoTextIn, "\r\nhuawei\r\n\r\nOK\r\n", "huawei"},
        {"maker named", InfoTextIn, "\r\n+CGMI: \"Quectel\"\r\nOK\r\n", "Quectel"},
        {"maker echoed", InfoTextIn, "AT+CGMI\r\r\nSIMCOM_Ltd\r\n\r\nOK\r\n", "SIMCOM_Ltd"},
        {"model", InfoTextIn, "\r\n+CGMM: E3372\r\n\r\nOK\r\n", "E3372"},
        {"firmware label", InfoTextIn, "\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n", "EC25EFAR06A06M4G"},
        {"first line of several", InfoTextIn, "\r\n22.200.15.00.00\r\nbuilt 2019\r\nOK\r\n", "22.200.15.00.00"},
        {"not printable", InfoTextIn, "\r\nA\x01" "B\xC3\xA9" "C\r\nOK\r\n", "ABC"},
        {"refused", InfoTextIn, "\r\nERROR\r\n", ""},
        {"no final result", InfoTextIn, "\r\nhuawei\r\n", ""},
        {"only OK", InfoTextIn, "\r\nOK\r\n", ""},
        {"imei", ImeiIn, "\r\n861234567890123\r\n\r\nOK\r\n", "861234567890123"},
        {"imei named and quoted", ImeiIn, "\r\n+CGSN: \"356938035643809\"\r\nOK\r\n", "356938035643809"},
        {"imei too short", ImeiIn, "\r\n1234567890123\r\nOK\r\n", ""},
        {"imei not digits", ImeiIn, "\r\n86123456789012X\r\nOK\r\n", ""},
        {"iccid", IccidIn, "\r\n+CCID: 89860012345678901234\r\nOK\r\n", "89860012345678901234"},
        {"iccid plain, padded", IccidIn, "\r\n8986001234567890123F\r\nOK\r\n", "8986001234567890123"},
        {"iccid huawei", IccidIn, "\r\n^ICCID: 98681031098310024233\r\nOK\r\n", "98681031098310024233"},
        {"iccid quectel", IccidIn, "\r\n+QCCID: 89860318760240009001\r\nOK\r\n", "89860318760240009001"},
        {"iccid simcom", IccidIn, "\r\nICCID: 89860318760240009001\r\nOK\r\n", "89860318760240009001"},
        {"iccid refused", IccidIn, "\r\n+CME ERROR: 10\r\n", ""},
        {"operator", OperatorIn, "\r\n+COPS: 0,0,\"CHINA MOBILE\",7\r\n\r\nOK\r\n", "CHINA MOBILE"},
        {"operator numeric", OperatorIn, "\r\n+COPS: 0,2,\"46000\"\r\nOK\r\n", "46000"},
        {"no network", OperatorIn, "\r\n+COPS: 0\r\n\r\nOK\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.parse(c.answer, static_cast<int>(std::strlen(c.answer))), c.value);
    }
}

// Read after a start, one short question each; a modem that refuses one leaves that field
// out, the makers' forms of the ICCID are tried in turn, and a modem gone silent is asked
// nothing more.
TEST(SimIdentity, ReadAfterTheStart)
{
    SimOnLine line;
    ModemSim& sim = line.sim;
    CManageMMS modem;
    OpenOnLine(modem);
    ASSERT_EQ(modem.StartModem(), 0);
    sim.ClearTranscript();
    const ModemIdentity identity = modem.ReadIdentity();
    EXPECT_EQ(identity.manufacturer, "Kavo");
    EXPECT_EQ(identity.model, "Kavo GSM modem simulator");
    EXPECT_EQ(identity.firmware, "1.0");
    EXPECT_EQ(identity.imei, "861234567890123");
    EXPECT_EQ(identity.imsi, "460001234567890");
    EXPECT_EQ(identity.iccid, "89860012345678901234");
    EXPECT_EQ(identity.operatorName, "CHINA MOBILE");
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"AT+CGMI", "AT+CGMM", "AT+CGMR", "AT+CGSN", "AT+COPS?",
                                                         "AT+CCID"}));

    // A modem without AT+CCID and one that refuses its firmware.
    sim.SetFault("AT+CGMR", ModemSim::FaultKind::Error);
    sim.SetFault("AT+CCID", ModemSim::FaultKind::CmeError, 100);
    sim.ClearTranscript();
    const ModemIdentity partial = modem.ReadIdentity();
    EXPECT_EQ(partial.firmware, "");
    EXPECT_EQ(partial.iccid, "");
    EXPECT_EQ(partial.imei, "861234567890123");
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"AT+CGMI", "AT+CGMM", "AT+CGMR", "AT+CGSN", "AT+COPS?",
                                                         "AT+CCID", "AT^ICCID?", "AT+QCCID", "AT+ICCID",
                                                         "AT+CICCID"}));

    // Silent from the model on: one question waits its span, then nothing more is asked.
    sim.ClearFaults();
    sim.SetFault("AT+CGMM", ModemSim::FaultKind::Silent);
    sim.ClearTranscript();
    const auto start = modem_clock::Now();
    const ModemIdentity silent = modem.ReadIdentity();
    EXPECT_LT(modem_clock::Now() - start, std::chrono::seconds(4));
    EXPECT_EQ(silent.manufacturer, "Kavo");
    EXPECT_EQ(silent.model, "");
    EXPECT_EQ(silent.imei, "");
    EXPECT_EQ(silent.imsi, "460001234567890");
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"AT+CGMI", "AT+CGMM"}));
}

// The modem object keeps the IMSI its start read, and each record it queues carries it with
// the message's whole time stamp, time zone included.
TEST(SimIdentity, KeptByTheModemObjectAndItsRecords)
{
    ModemSim::Options options;
    options.imsi = "262019876543210";
    SimOnLine line(options);
    ModemSim& sim = line.sim;
    sim.SetTimeStamp("26121420000032");
    ASSERT_EQ(sim.InjectText("+8613912345678", "hello"), std::vector<int>{1});
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.Imsi(), "");
    ASSERT_EQ(modem.StartModem(), 0);
    EXPECT_EQ(modem.Imsi(), "262019876543210");
    std::vector<SmsRecord> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_STREQ(queued[0].imsi, "262019876543210");
    EXPECT_STREQ(queued[0].scts, "26121420000032");
    EXPECT_STREQ(queued[0].scTime, "20261214200000");
}

// A start on a SIM with messages at 1, 2 and 5: queued in listing order, then read and
// deleted in that order.
TEST(ModemReadingClient, StartQueuesThenReadsAndDeletesInOrder)
{
    SimOnLine line;
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "first")));
    ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000002", "second"), 1));
    ASSERT_TRUE(sim.PlacePdu(5, Pdu("+8613900000005", "fifth")));
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), 0);

    std::vector<SmsRecord> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(Text(queued[0]), "first");
    EXPECT_EQ(Text(queued[1]), "second");
    EXPECT_EQ(Text(queued[2]), "fifth");
    EXPECT_STREQ(queued[2].sender, "8613900000005");
    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2",
                                        "AT+CMGR=5", "AT+CMGD=5"}));
    EXPECT_NE(sim.RawInput().find("AT+CPMS=\"SM\"\r\nAT+CMGR=1\r\nAT+CMGD=1\r\n"), std::string::npos);
    EXPECT_EQ(sim.MessageCount(), 0);
}

TEST(ModemReadingClient, ReadNewMessagesListsUnreadThenReadWithoutPause)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(130, Pdu("+8613900000130", "at 130")));
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{kPhoneStorages, kSimStorages, "AT+CMGL=0", "AT+CMGL=1",
                                                        "AT+CPMS=\"SM\"", "AT+CMGR=130", "AT+CMGD=130"}));
    std::string raw = sim.RawInput();
    EXPECT_NE(raw.find("AT+CMGR=130\r\n"), std::string::npos);
    EXPECT_NE(raw.find("AT+CMGD=130\r\n"), std::string::npos);
    EXPECT_FALSE(sim.HasMessage(130));
    std::vector<SmsRecord> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(Text(queued[0]), "at 130");
}

TEST(ModemReadingClient, RefusedUnreadListingEndsThePass)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "stays")));
    sim.SetFault("AT+CMGL=0", ModemSim::FaultKind::Error);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.ReadNewMessages(), 1);
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{kPhoneStorages, kSimStorages, "AT+CMGL=0"}));
    EXPECT_TRUE(DrainQueue().empty());
    EXPECT_TRUE(sim.HasMessage(1));
}

TEST(ModemReadingClient, ListingErrorTakesNothing)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "stays")));
    sim.SetFault("AT+CMGL=1", ModemSim::FaultKind::CmsError, 500);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{kPhoneStorages, kSimStorages, "AT+CMGL=0", "AT+CMGL=1"}));
    EXPECT_TRUE(DrainQueue().empty());
    EXPECT_TRUE(sim.HasMessage(1));
}

// A refused read leaves that message, not the ones after it: it comes back at the next pass
// (queued again where no journal guards it) and is taken then; nothing is lost.
TEST(ModemReadingClient, RefusedReadLeavesThatMessageOnly)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "one")));
    ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000002", "two")));
    sim.SetFault("AT+CMGR", ModemSim::FaultKind::Error, 0, 0, 1);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGR=2", "AT+CMGD=2"}));
    EXPECT_EQ(sim.MessageCount(), 1);
    EXPECT_TRUE(sim.HasMessage(1));
    std::vector<SmsRecord> first = DrainQueue();
    ASSERT_EQ(first.size(), 2u);

    sim.ClearTranscript();
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1"}));
    EXPECT_EQ(sim.MessageCount(), 0);
    std::vector<SmsRecord> second = DrainQueue();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(Text(second[0]), "one");
}

// What ends the reads and deletes early. A refused delete leaves this message and the later
// ones for the next pass (a refused read only this one); a storage selection, read or delete
// that goes unanswered cuts the pass: the modem needs a new start before anything more is
// deleted.
TEST(ModemReadingClient, WhatEndsTheReadsAndDeletes)
{
    using K = ModemSim::FaultKind;
    const std::vector<std::string> upTo2 = {"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2"};
    const struct {
        const char* name;
        const char* prefix;
        K kind;
        int skip;
        int result;
        std::vector<std::string> commands;  // after the read listing
        int left;                          // messages still on the SIM
    } cases[] = {
        {"ReadSilent", "AT+CMGR=2", K::Silent, 0, kReadCut, upTo2, 2},
        {"ReadRefused", "AT+CMGR=2", K::Error, 0, 0, {upTo2[0], upTo2[1], upTo2[2], upTo2[3], "AT+CMGR=3", "AT+CMGD=3"},
         1},
        {"DeleteSilent", "AT+CMGD=2", K::Silent, 0, kReadCut, {upTo2[0], upTo2[1], upTo2[2], upTo2[3], "AT+CMGD=2"}, 2},
        {"DeleteRefused", "AT+CMGD=2", K::CmsError, 0, 0, {upTo2[0], upTo2[1], upTo2[2], upTo2[3], "AT+CMGD=2"}, 2},
        // The first such selection is the listing's, which is not judged.
        {"SelectionSilent", "AT+CPMS=\"SM\"", K::Silent, 1, kReadCut, {"AT+CPMS=\"SM\""}, 3},
        // A refused one is asked in the other form (learning what the modem takes) first.
        {"SelectionRefused", "AT+CPMS=\"SM\"", K::CmsError, 1, 0, {"AT+CPMS=\"SM\"", "AT+CPMS=?", kSimStorages}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimOnLine line(NoEcho());
        ModemSim& sim = line.sim;
        for (int i = 1; i <= 3; ++i) {
            const std::string n = std::to_string(i);
            ASSERT_TRUE(sim.PlacePdu(i, Pdu("+861390000000" + n, "m" + n)));
        }
        sim.SetFault(c.prefix, c.kind, 500, c.skip, c.kind == K::CmsError && c.skip ? 2 : 1);
        CManageMMS modem;
        OpenOnLine(modem);
        EXPECT_EQ(modem.ReadNewMessages(), c.result);
        EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"), c.commands);
        EXPECT_EQ(sim.MessageCount(), c.left);
        EXPECT_EQ(DrainQueue().size(), 3u);
    }
}

// The read of a message shows the message listed at its index only as a PDU-mode answer with
// the same PDU; and a storage is selected only by an answer that ends on "OK" and, where it
// names one, names that storage.
TEST(ModemReadingClient, ReadAndSelectionAnswersAreJudged)
{
    const std::string pdu = "0891683108100005F0040D91683109000000F100008021134152452305E8329BFD06";
    const std::string lower = "0891683108100005f0040d91683109000000f100008021134152452305e8329bfd06";
    const struct {
        const char* name;
        std::string answer;
        bool shows;
    } reads[] = {
        {"as listed", "\r\n+CMGR: 1,,23\r\n" + pdu + "\r\n\r\nOK\r\n", true},
        {"lower case, blanks after it", "\r\n+CMGR: 0,,23\r\n" + lower + "  \r\n\r\nOK\r\n", true},
        {"echo before it", "AT+CMGR=1\r\r\n+CMGR: 1,,23\r\n" + pdu + "\r\nOK\r\n", true},
        {"another message", "\r\n+CMGR: 1,,23\r\n" + pdu.substr(0, pdu.size() - 2) + "07\r\n\r\nOK\r\n", false},
        {"cut short", "\r\n+CMGR: 1,,23\r\n" + pdu.substr(0, 40) + "\r\n\r\nOK\r\n", false},
        {"no final result", "\r\n+CMGR: 1,,23\r\n" + pdu + "\r\n", false},
        {"refused after it", "\r\n+CMGR: 1,,23\r\n" + pdu + "\r\n\r\nERROR\r\n", false},
        {"text mode",
         "\r\n+CMGR: \"REC READ\",\"+8613900000001\",,\"08/12/31,14:25:30+32\"\r\nhello\r\n\r\nOK\r\n", false},
        {"no head line", "\r\n" + pdu + "\r\n\r\nOK\r\n", false},
        {"empty index", "\r\n+CMS ERROR: 321\r\n", false},
        {"nothing", "", false},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadAnswerShows(c.answer.data(), static_cast<int>(c.answer.size()), pdu), c.shows);
    }
    EXPECT_FALSE(ReadAnswerShows(reads[0].answer.data(), static_cast<int>(reads[0].answer.size()), ""));

    const struct {
        const char* answer;
        bool sm, me;
    } selections[] = {
        {"\r\n+CPMS: 3,30,3,30,3,30\r\n\r\nOK\r\n", true, true},
        {"\r\n+CPMS: \"SM\",3,30,\"SM\",3,30,\"SM\",3,30\r\n\r\nOK\r\n", true, false},
        {"\r\n+CPMS: \"me\",1,100\r\nOK\r\n", false, true},
        {"\r\nOK\r\n", true, true},
        {"\r\n+CMS ERROR: 302\r\n", false, false},
        {"\r\n+CPMS: 3,30,3,30,3,30\r\n", false, false},
        {"", false, false},
    };
    for (const auto& c : selections) {
        SCOPED_TRACE(c.answer);
        const int count = static_cast<int>(std::strlen(c.answer));
        EXPECT_EQ(StorageSelected(c.answer, count, "SM"), c.sm);
        EXPECT_EQ(StorageSelected(c.answer, count, "ME"), c.me);
    }
}

// A modem whose storages are its own memory (its maker's default, or after ATZ): the
// messages in its memory are taken (listed, queued, read, deleted) before the SIM's, each
// storage's listings, reads and deletes meet that storage alone, and new messages arrive on
// the SIM, where the next listing looks.
TEST(ModemReadingClient, PhoneMemoryAndSimAreBothTaken)
{
    ModemSim::Options options = NoEcho();
    options.storage = "ME";
    SimOnLine line(options);
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "sim one")));
    ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000002", "sim two"), 1));
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000011", "phone one"), 0, "ME"));
    ASSERT_TRUE(sim.PlacePdu(3, Pdu("+8613900000013", "phone three"), 1, "ME"));
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), 0);

    std::vector<std::string> texts;
    for (const SmsRecord& rec : DrainQueue())
        texts.push_back(Text(rec));
    EXPECT_EQ(texts, (std::vector<std::string>{"phone one", "phone three", "sim one", "sim two"}));
    EXPECT_EQ(After(sim.Commands(), "AT+CSQ"),
              (std::vector<std::string>{"AT+CIMI", kPhoneStorages, "AT+CMGL=0", "AT+CMGL=1", "AT+CPMS=\"ME\"",
                                        "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=3", "AT+CMGD=3", kSimStorages, "AT+CMGL=0", "AT+CMGL=1",
                                        "AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2"}));
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_EQ(sim.MessageCount("ME"), 0);
    EXPECT_EQ(sim.Storages(), (std::vector<std::string>{"SM", "SM", "SM"}));

    // A message that arrives now is stored on the SIM and announced as such.
    ASSERT_EQ(sim.InjectText("+8613900000003", "arrived"), std::vector<int>{1});
    EXPECT_TRUE(sim.HasMessage(1));
    char indication[64] = {};
    ASSERT_GT(modem.Read(indication, sizeof indication - 1), 0);
    EXPECT_NE(std::string(indication).find("+CMTI: \"SM\",1"), std::string::npos) << indication;
    sim.ClearTranscript();
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    texts.clear();
    for (const SmsRecord& rec : DrainQueue())
        texts.push_back(Text(rec));
    EXPECT_EQ(texts, std::vector<std::string>{"arrived"});
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_EQ(sim.CountOf("AT+CMGL"), 2);  // the empty phone memory is not listed
}

// A modem without a memory of its own, or one that refuses it, goes on with the SIM as before.
TEST(ModemReadingClient, ModemWithoutPhoneMemoryKeepsWorking)
{
    for (const auto kind : {ModemSim::FaultKind::CmsError, ModemSim::FaultKind::Error, ModemSim::FaultKind::Silent}) {
        SimOnLine line(NoEcho());
        ModemSim& sim = line.sim;
        sim.SetFault("AT+CPMS=\"ME\"", kind, 302);
        ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000002", "on the SIM")));
        CManageMMS modem;
        OpenOnLine(modem);
        EXPECT_EQ(modem.ReadNewMessages(), 0);
        // A refusal is the moment to learn what the modem's storages are; silence is not.
        std::vector<std::string> pass = {kPhoneStorages, "AT+CPMS=?", "AT+CPMS=\"ME\"", kSimStorages, "AT+CMGL=0",
                                         "AT+CMGL=1", "AT+CPMS=\"SM\"", "AT+CMGR=2", "AT+CMGD=2"};
        if (kind == ModemSim::FaultKind::Silent)
            pass.erase(pass.begin() + 1);
        EXPECT_EQ(sim.Commands(), pass);
        std::vector<SmsRecord> queued = DrainQueue();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(Text(queued[0]), "on the SIM");
        EXPECT_EQ(sim.MessageCount(), 0);

        // The memory refused is not asked for again until the next start; one that went
        // unanswered is asked at the next pass, or its messages would wait there until then.
        sim.ClearTranscript();
        EXPECT_EQ(modem.ReadNewMessages(), 0);
        if (kind == ModemSim::FaultKind::Silent)
            EXPECT_EQ(sim.Commands(), (std::vector<std::string>{kPhoneStorages, "AT+CPMS=\"ME\"", kSimStorages,
                                                                "AT+CMGL=0", "AT+CMGL=1"}));
        else
            EXPECT_EQ(sim.Commands(), (std::vector<std::string>{kSimStorages, "AT+CMGL=0", "AT+CMGL=1"}));
    }
}

// A modem that knows only the first storage in AT+CPMS gets the one-storage form, for its own
// memory and for the SIM, and the passes go on with it: each storage's message is taken
// from that storage.
TEST(ModemReadingClient, ModemRefusingThreeStoragesGetsTheFirstOnly)
{
    ModemSim::Options options = NoEcho();
    options.storage = "ME";
    SimOnLine line(options);
    ModemSim& sim = line.sim;
    sim.SetFault("AT+CPMS=\"SM\",", ModemSim::FaultKind::CmsError, 302);
    sim.SetFault("AT+CPMS=\"ME\",", ModemSim::FaultKind::CmsError, 302);
    ASSERT_TRUE(sim.PlacePdu(4, Pdu("+8613900000004", "on the SIM")));
    ASSERT_TRUE(sim.PlacePdu(4, Pdu("+8613900000014", "in the phone"), 0, "ME"));
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_EQ(sim.Commands(),
              (std::vector<std::string>{kPhoneStorages, "AT+CPMS=?", "AT+CPMS=\"ME\"", "AT+CMGL=0", "AT+CMGL=1",
                                        "AT+CPMS=\"ME\"", "AT+CMGR=4", "AT+CMGD=4", kSimStorages, "AT+CPMS=\"SM\"", "AT+CMGL=0",
                                        "AT+CMGL=1", "AT+CPMS=\"SM\"", "AT+CMGR=4", "AT+CMGD=4"}));
    std::vector<std::string> texts;
    for (const SmsRecord& rec : DrainQueue())
        texts.push_back(Text(rec));
    EXPECT_EQ(texts, (std::vector<std::string>{"in the phone", "on the SIM"}));
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_EQ(sim.MessageCount("ME"), 0);

    // Learned for the rest of the start: each storage in the form the modem took.
    sim.ClearTranscript();
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_EQ(sim.Commands(),
              (std::vector<std::string>{"AT+CPMS=\"ME\"", "AT+CPMS=\"SM\"", "AT+CMGL=0", "AT+CMGL=1"}));
}

// A modem that leaves listed messages unread never shows them in the read listing: the pass
// takes them from the unread listing, after the read ones, each once, and deletes them.
TEST(ModemReadingClient, MessagesListedOnlyAsUnreadAreTakenToo)
{
    ModemSim::Options options = NoEcho();
    options.listingMarksRead = false;
    SimOnLine line(options);
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "unread one")));
    ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000002", "unread two")));
    ASSERT_TRUE(sim.PlacePdu(3, Pdu("+8613900000003", "read three"), 1));
    ASSERT_TRUE(sim.PlacePdu(5, Pdu("+8613900000005", "unread five")));
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.ReadNewMessages(), 0);

    std::vector<SmsRecord> queued = DrainQueue();
    std::vector<std::string> texts;
    for (const SmsRecord& rec : queued)
        texts.push_back(Text(rec));
    EXPECT_EQ(texts, (std::vector<std::string>{"read three", "unread one", "unread two", "unread five"}));
    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=3", "AT+CMGD=3", "AT+CMGR=1", "AT+CMGD=1",
                                        "AT+CMGR=2", "AT+CMGD=2", "AT+CMGR=5", "AT+CMGD=5"}));
    EXPECT_EQ(sim.MessageCount(), 0);

    sim.ClearTranscript();
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_TRUE(DrainQueue().empty());
    EXPECT_EQ(sim.CountOf("AT+CMGR"), 0);
}

// Sender, text, length and both times of the queued records.
TEST(ModemReadingClient, RecordsCarryDecodedFields)
{
    std::string seventy;
    for (int i = 0; i < 70; ++i)
        seventy += i % 2 ? "好" : "你";
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    sim.SetTimeStamp("08123114253032");
    ASSERT_EQ(sim.InjectText("+8613912345678", "端口测试【Brenvik】"), std::vector<int>{1});
    ASSERT_EQ(sim.InjectText("+8613912345678", seventy), std::vector<int>{2});
    ASSERT_EQ(sim.InjectText("10086", "hello"), std::vector<int>{3});
    CManageMMS modem;
    OpenOnLine(modem);

    auto Now = [] {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
        return std::string(buf);
    };
    std::string before = Now();
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    std::string after = Now();

    std::vector<SmsRecord> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_STREQ(queued[0].sender, "8613912345678");
    EXPECT_EQ(Text(queued[0]), Utf8ToGbk("端口测试【Brenvik】"));
    EXPECT_EQ(queued[0].text[queued[0].textLength], '\0');
    EXPECT_STREQ(queued[0].scTime, "20081231142530");
    EXPECT_EQ(std::strlen(queued[0].receiptTime), 14u);
    EXPECT_GE(std::string(queued[0].receiptTime), before);
    EXPECT_LE(std::string(queued[0].receiptTime), after);

    EXPECT_EQ(queued[1].textLength, 140);
    EXPECT_EQ(Text(queued[1]), Utf8ToGbk(seventy));
    EXPECT_EQ(queued[1].text[140], '\0');

    EXPECT_STREQ(queued[2].sender, "10086");
    EXPECT_EQ(Text(queued[2]), "hello");
    EXPECT_EQ(queued[2].textLength, 5);
    EXPECT_EQ(sim.MessageCount(), 0);
}

namespace {

struct KeptNoted {
    CManageMMS::Kept why;
    int32_t simIndex;
    std::string pdu;
    bool operator==(const KeptNoted&) const = default;
};
std::vector<KeptNoted> g_kept;
std::vector<std::string> g_keptAnswers;  // the modem's words that came with each

void NoteKept(CManageMMS::Kept why, int32_t simIndex, const std::string& pdu, const std::string& answer)
{
    g_kept.push_back({why, simIndex, pdu});
    g_keptAnswers.push_back(answer);
}

} // namespace

// Only received messages leave the storage, each judged by its own PDU whatever length its
// head gives: a status report is queued as such (its delete follows the queue's rule), a
// message the phone sent and a PDU cut short stay where they are, told of at every pass.
TEST(ModemReadingClient, ReceivedMessagesAndReportsLeaveSentAndUndecodableStay)
{
    // Real captures: a phone's head that counts 23 for a PDU of 27 octets; an
    // SMS-STATUS-REPORT; a stored SMS-SUBMIT; a UCS2 PDU two octets shorter than its TP-UDL
    // and its head; a PDU line that ends in a stray quote.
    const std::string counted23 = "07912374151616F6040B912374786468F300002010701280334009D4E2940A6A01002D";
    const std::string report = "07914306073011F006270B913426565711F7012081111345400120811174054043";
    const std::string sent = "07912480002143651100048121430008FF0C003100320033003400350036";
    const std::string cut =
        "099164000339541902F0240BA10186425495F50008421060312452236030108109810930119A8C8BC17801FF1A0033003500380039FF0C8BE5"
        "9A8C8BC1780175284E8E6CE8518C81098109FF0C8BF752FF6CC4973230026B228FCE4F7F752881098109FF0C5F00542F5DE54F5C597D5FC3"
        "60C5FF0C4E484E4854D2";
    const std::string quoted = "0791198948004544040C9119894882006200007050307040042206CF35689E9603\"";
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, counted23, 1, "SM", 23));
    ASSERT_TRUE(sim.PlacePdu(2, report, 1));
    ASSERT_TRUE(sim.PlacePdu(3, sent, 1, "SM", 78));  // listed among the received, as some modems do
    ASSERT_TRUE(sim.PlacePdu(4, cut, 1, "SM", 115));
    ASSERT_TRUE(sim.PlacePdu(5, quoted, 1, "SM", 25));
    CManageMMS modem;
    modem.SetKeptNote(&NoteKept);
    OpenOnLine(modem);
    g_kept.clear();

    EXPECT_EQ(modem.ReadNewMessages(), 0);
    std::vector<SmsRecord> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_STREQ(queued[0].sender, "32478746863");
    EXPECT_EQ(Text(queued[0]), "TEST -@@-");
    EXPECT_EQ(queued[0].kind, RecordKind::Received);
    EXPECT_EQ(queued[1].kind, RecordKind::StatusReport);
    EXPECT_STREQ(queued[1].sender, "43626575117");
    EXPECT_EQ(queued[1].simIndex, 2);
    EXPECT_STREQ(queued[2].sender, "919884280026");
    EXPECT_EQ(Text(queued[2]), "Ok sir");
    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=2", "AT+CMGD=2",
                                        "AT+CMGR=5", "AT+CMGD=5"}));
    EXPECT_EQ(sim.MessageCount(), 2);
    EXPECT_TRUE(sim.HasMessage(3));
    EXPECT_TRUE(sim.HasMessage(4));
    const std::vector<KeptNoted> once = {{CManageMMS::Kept::Outgoing, 3, sent},
                                         {CManageMMS::Kept::Undecodable, 4, cut}};
    EXPECT_EQ(g_kept, once);

    // The next pass lists them again and tells again; nothing more is queued or deleted.
    sim.ClearTranscript();
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_TRUE(DrainQueue().empty());
    EXPECT_EQ(sim.CountOf("AT+CMGD"), 0);
    EXPECT_EQ(g_kept.size(), 4u);
}

namespace {

// A journal that cannot keep records whose text is "lost"; it keeps the rest.
class PickyJournal : public ISmsJournal {
public:
    bool Append(SmsRecord& rec) override
    {
        if (std::string(rec.text) == "lost")
            return false;
        rec.journalId = ++m_rows;
        return true;
    }
    bool MoveToEnd(const SmsRecord&) override { return true; }
    bool Remove(const SmsRecord&) override { return true; }

private:
    int64_t m_rows = 0;
};

}  // namespace

// A message that could not be made durable is neither read nor deleted on the SIM; the
// messages around it are.
TEST(ModemReadingClient, MessageNotMadeDurableStaysOnSim)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "kept")));
    ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000002", "lost")));
    ASSERT_TRUE(sim.PlacePdu(3, Pdu("+8613900000003", "also kept")));
    PickyJournal journal;
    g_smsQueue.SetJournal(&journal);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    g_smsQueue.SetJournal(nullptr);

    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=3", "AT+CMGD=3"}));
    ASSERT_EQ(sim.MessageCount(), 1);
    EXPECT_TRUE(sim.HasMessage(2));
    // It still travels in memory; the SIM copy is what keeps it safe.
    std::vector<SmsRecord> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(Text(queued[1]), "lost");
}

// The same text from the same sender with the same time stamp is the same message (its
// forward's id is the same), wherever it lies: a copy listed again, also in the index the
// first had, is deleted and never queued again, whether the first is still queued or already
// delivered, and also when its delete failed once. A message with another time stamp is new.
TEST(ModemReadingClient, EqualMessageListedAgainIsTheSameMessage)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    const std::string pdu = Pdu("+8613900000001", "same text");
    PickyJournal journal;
    g_smsQueue.SetJournal(&journal);
    CManageMMS modem;
    OpenOnLine(modem);
    auto pass = [&] {
        EXPECT_EQ(modem.ReadNewMessages(), 0);
        EXPECT_EQ(sim.MessageCount(), 0);
    };

    ASSERT_TRUE(sim.PlacePdu(1, pdu));
    pass();
    // The service is away: the first waits in the queue when its copy comes again.
    ASSERT_TRUE(sim.PlacePdu(1, pdu));
    pass();
    SmsRecord* first = g_smsQueue.Pop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Text(*first), "same text");
    EXPECT_EQ(g_smsQueue.Pop(), nullptr);
    g_smsQueue.Release(first);  // delivered

    // After it was delivered, in the same index and in another one.
    ASSERT_TRUE(sim.PlacePdu(1, pdu));
    pass();
    EXPECT_EQ(g_smsQueue.Pop(), nullptr);
    ASSERT_TRUE(sim.PlacePdu(2, pdu));
    sim.SetFault("AT+CMGD", ModemSim::FaultKind::Error, 0, 0, 1);
    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_TRUE(sim.HasMessage(2));
    EXPECT_EQ(g_smsQueue.Pop(), nullptr);
    pass();
    EXPECT_EQ(g_smsQueue.Pop(), nullptr);

    ASSERT_TRUE(sim.PlacePdu(2, Pdu("+8613900000001", "same text", "08123114253132")));
    pass();
    EXPECT_EQ(DrainQueue().size(), 1u);
    g_smsQueue.SetJournal(nullptr);
}

// 70 Chinese characters (a full-length message) that begin with n.
std::string FullLength(int n)
{
    std::string text = std::to_string(n);
    for (size_t i = text.size(); i < 70; ++i)
        text += "测";
    return text;
}

// Listings far longer than the client's 10240-byte listing buffer (80 full-length messages,
// about 30 KB each) are walked whole as they come: every message is taken in one pass, each
// once, on a modem that marks listed messages read and on one that keeps them unread.
TEST(ModemReadingClient, FullLengthListingsAreTakenWholeInOnePass)
{
    for (const bool marksRead : {true, false}) {
        SCOPED_TRACE(marksRead ? "listing marks read" : "listed messages stay unread");
        ModemSim::Options options = NoEcho();
        options.capacity = 255;
        options.listingMarksRead = marksRead;
        SimOnLine line(options);
        ModemSim& sim = line.sim;
        const int count = 80;
        for (int i = 1; i <= count; ++i)
            ASSERT_TRUE(sim.PlacePdu(i, Pdu("+8613900000000", FullLength(i))));
        CManageMMS modem;
        OpenOnLine(modem);
        EXPECT_EQ(modem.ReadNewMessages(), 0);
        std::vector<SmsRecord> queued = DrainQueue();
        ASSERT_EQ(queued.size(), static_cast<size_t>(count));
        for (int i = 1; i <= count; ++i)
            EXPECT_EQ(Text(queued[static_cast<size_t>(i - 1)]), Utf8ToGbk(FullLength(i)));
        EXPECT_EQ(sim.MessageCount(), 0);
        EXPECT_EQ(sim.CountOf("AT+CMGD"), count);

        sim.ClearTranscript();
        EXPECT_EQ(modem.ReadNewMessages(), 0);
        EXPECT_TRUE(DrainQueue().empty());
        EXPECT_EQ(sim.CountOf("AT+CMGR"), 0);
    }
}

// Answers that come a byte at a time (every answer split at every byte position) are
// collected whole: the same commands in the same order, the same messages.
TEST(ModemReadingClient, AnswersThatComeAByteAtATime)
{
    SimOnLine line;
    ModemSim& sim = line.sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "first")));
    ASSERT_TRUE(sim.PlacePdu(3, Pdu("+8613900000003", "third"), 1));
    sim.SetSplitAnswers(1 << 20, 1ms);
    CManageMMS modem;
    OpenOnLine(modem);
    EXPECT_EQ(modem.StartModem(), 0);
    std::vector<std::string> expected = kStartCommands;
    for (const char* command : {"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGD=1", "AT+CMGR=3", "AT+CMGD=3"})
        expected.push_back(command);
    EXPECT_EQ(sim.Commands(), expected);
    std::vector<SmsRecord> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(Text(queued[0]), "first");
    EXPECT_EQ(Text(queued[1]), "third");
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_FALSE(modem.NewMessageAnnounced());
}

// A message whose indication comes inside another answer (a signal check of the start, a
// listing, a read, a delete) is noted once by the modem object; the next pass takes it when
// the listings came too early to show it.
TEST(ModemReadingClient, IndicationInsideAnotherAnswerIsNoted)
{
    // Before the listings (the start's own pass takes it), inside them, and after them.
    for (const char* during : {"AT+CSQ", "AT+CMGL=0", "AT+CMGL=1", "AT+CMGR=1", "AT+CMGD=1"}) {
        SCOPED_TRACE(during);
        SimOnLine line;
        ModemSim& sim = line.sim;
        ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "waiting")));
        sim.InjectTextDuring(during, "+8613900000002", "arrived meanwhile");
        CManageMMS modem;
        OpenOnLine(modem);
        EXPECT_EQ(modem.StartModem(), 0);
        std::vector<std::string> texts;
        for (const SmsRecord& rec : DrainQueue())
            texts.push_back(Text(rec));
        EXPECT_TRUE(modem.NewMessageAnnounced());
        EXPECT_FALSE(modem.NewMessageAnnounced());

        EXPECT_EQ(modem.ReadNewMessages(), 0);
        for (const SmsRecord& rec : DrainQueue())
            texts.push_back(Text(rec));
        EXPECT_EQ(texts, (std::vector<std::string>{"waiting", "arrived meanwhile"}));
        EXPECT_EQ(sim.MessageCount(), 0);
        EXPECT_FALSE(modem.NewMessageAnnounced());
    }
}

// Reads that do not show the message listed at their index (here every read carries one octet
// more than the listing): none is deleted, each is told once with the modem's answer, and the
// pass reads every other entry instead of stopping at the first; it is no failure of the
// modem.
TEST(ModemReadingClient, ReadThatDiffersIsSkippedAndThePassGoesOn)
{
    ModemSim::Profile profile;
    profile.readPduEnd = "07";
    SimOnLine line(NoEcho(), profile);
    ModemSim& sim = line.sim;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        ASSERT_TRUE(sim.PlacePdu(i, Pdu("+861390000000" + n, "m" + n)));
    }
    CManageMMS modem;
    modem.SetKeptNote(&NoteKept);
    OpenOnLine(modem);
    g_kept.clear();
    g_keptAnswers.clear();

    EXPECT_EQ(modem.ReadNewMessages(), 0);
    EXPECT_EQ(modem.FailedStep(), "");
    EXPECT_EQ(After(sim.Commands(), "AT+CMGL=1"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=1", "AT+CMGR=2", "AT+CMGR=3"}));
    EXPECT_EQ(sim.MessageCount(), 3);
    EXPECT_EQ(DrainQueue().size(), 3u);
    ASSERT_EQ(g_kept.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_kept[static_cast<size_t>(i)].why, CManageMMS::Kept::ReadDiffers);
        EXPECT_EQ(g_kept[static_cast<size_t>(i)].simIndex, i + 1);
        const std::string& words = g_keptAnswers[static_cast<size_t>(i)];
        EXPECT_TRUE(words.starts_with("AT+CMGR=" + std::to_string(i + 1) + ": +CMGR: ")) << words;
    }
}

// The forms of a PDU-mode read that TS 27.005 and real modems give, against the PDU as the
// listing gave it: the head with an empty <stat> (ZTE), without <alpha>, with one, with the
// length alone; the PDU in either case, with the storage's padding or a stray quote after
// it. Another PDU, one cut short and a text-mode read never show it.
TEST(ModemReadingClient, ReadFormsOfRealModemsShowTheListedMessage)
{
    const std::string pdu = "0791198948004544040C9119894882006200007050307040042206CF35689E9603";
    std::string lower = pdu;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    const struct {
        const char* name;
        std::string answer;
        std::string listed;
        bool shows;
    } rows[] = {
        {"no status (ZTE)", "\r\n+CMGR: ,,25\r\n" + pdu + "\r\n\r\nOK\r\n", pdu, true},
        {"no status, no alpha", "\r\n+CMGR: ,25\r\n" + pdu + "\r\n\r\nOK\r\n", pdu, true},
        {"status and length", "\r\n+CMGR: 1,25\r\n" + pdu + "\r\n\r\nOK\r\n", pdu, true},
        {"alpha given", "\r\n+CMGR: 1,\"Mum\",25\r\n" + pdu + "\r\n\r\nOK\r\n", pdu, true},
        {"length alone", "\r\n+CMGR: 25\r\n" + pdu + "\r\n\r\nOK\r\n", pdu, true},
        {"quote after it (a phone)", "\r\n+CMGR: 1,,25\r\n" + pdu + "\"\r\nOK\r\n", pdu, true},
        {"quote after the listed one", "\r\n+CMGR: 1,,25\r\n" + pdu + "\r\nOK\r\n", pdu + "\"", true},
        {"junk after it", "\r\n+CMGR: 1,,25\r\n" + pdu + "\", 1\r\nOK\r\n", pdu, true},
        {"padding after it", "\r\n+CMGR: 1,,25\r\n" + pdu + "FFFFFFFF\r\nOK\r\n", pdu, true},
        {"padding after the listed one", "\r\n+CMGR: 1,,25\r\n" + pdu + "\r\nOK\r\n", pdu + "ffff", true},
        {"lower case read", "\r\n+CMGR: ,,25\r\n" + lower + "\r\n\r\nOK\r\n", pdu, true},
        {"lower case listing", "\r\n+CMGR: 0,,25\r\n" + pdu + "\r\n\r\nOK\r\n", lower, true},
        {"another message", "\r\n+CMGR: ,,25\r\n" + pdu.substr(0, pdu.size() - 2) + "04\r\n\r\nOK\r\n", pdu, false},
        {"one octet more", "\r\n+CMGR: ,,25\r\n" + pdu + "07\r\n\r\nOK\r\n", pdu, false},
        {"cut short", "\r\n+CMGR: ,,25\r\n" + pdu.substr(0, 30) + "\r\n\r\nOK\r\n", pdu, false},
        {"padding in place of its end", "\r\n+CMGR: 1,,25\r\n" + pdu.substr(0, pdu.size() - 2) + "FF\r\nOK\r\n", pdu,
         false},
        {"text mode", "\r\n+CMGR: \"REC READ\",\"+919884280026\",,\"07/05/03,07:40:24+22\"\r\nOk sir\r\n\r\nOK\r\n", pdu,
         false},
        {"refused", "\r\n+CMGR: ,,25\r\n" + pdu + "\r\n\r\n+CMS ERROR: 500\r\n", pdu, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ReadAnswerShows(row.answer.data(), static_cast<int>(row.answer.size()), row.listed), row.shows);
    }
}

namespace {

// A modem object started on sim, its pass done, so that it knows what it selected.
void PassOnce(CManageMMS& modem, ModemSim& sim)
{
    OpenOnLine(modem);
    ASSERT_EQ(modem.StartModem(), 0);
    sim.ClearTranscript();
}

}  // namespace

// An indication for the storage the pass left selected (the modem confirmed it) is read and
// deleted at once, without selecting it again; a boot line (a stick that repeats its own, and
// has kept its settings) makes the next read select it first. So does a storage that the pass
// did not leave selected.
TEST(ModemReadingClient, IndicationForTheSelectedStorageIsReadAtOnce)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;
    CManageMMS modem;
    PassOnce(modem, sim);

    const int first = sim.InjectPdu(Pdu("+8613900000001", "first"));
    ASSERT_GT(first, 0);
    EXPECT_EQ(modem.ReadAnnounced({"SM", first, false}), 0);
    EXPECT_EQ(sim.Commands(),
              (std::vector<std::string>{"AT+CMGR=" + std::to_string(first), "AT+CMGD=" + std::to_string(first)}));

    sim.ClearTranscript();
    sim.Announce("^BOOT:12345678,0,0,0,72");
    line.RunFor(100ms);
    ASSERT_TRUE(modem.SettingsKept());
    const int second = sim.InjectPdu(Pdu("+8613900000002", "second"));
    EXPECT_EQ(modem.ReadAnnounced({"SM", second, false}), 0);
    EXPECT_EQ(After(sim.Commands(), "AT+CNMI?"),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGR=" + std::to_string(second),
                                        "AT+CMGD=" + std::to_string(second)}));

    sim.ClearTranscript();
    ASSERT_TRUE(sim.PlacePdu(4, Pdu("+8613900000003", "third"), 0, "ME"));
    EXPECT_EQ(modem.ReadAnnounced({"ME", 4, false}), 0);
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"AT+CPMS=\"ME\"", "AT+CMGR=4", "AT+CMGD=4"}));
    EXPECT_EQ(sim.MessageCount() + sim.MessageCount("ME"), 0);

    std::vector<SmsRecord> queued = DrainQueue();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(Text(queued[0]), "first");
    EXPECT_EQ(Text(queued[1]), "second");
    EXPECT_EQ(Text(queued[2]), "third");
}

// A status report announced in "SR" by a modem whose AT+CPMS does not offer it: no restart
// (the read is no failure), no command for that storage once the modem said what it offers,
// and said once; nothing is logged of a command that was not sent.
TEST(ModemReadingClient, ReportInAStorageNotOfferedIsLeftAndSaidOnce)
{
    SimOnLine line(NoEcho());
    ModemSim& sim = line.sim;  // the SIM and its own memory only
    CManageMMS modem;
    modem.SetKeptNote(&NoteKept);
    PassOnce(modem, sim);
    g_kept.clear();

    EXPECT_EQ(modem.ReadAnnounced({"SR", 0, true}), 0);
    EXPECT_EQ(modem.FailedStep(), "");
    sim.ClearTranscript();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(modem.ReadAnnounced({"SR", i, true}), 0);
        EXPECT_EQ(modem.FailedStep(), "");
    }
    EXPECT_EQ(sim.CountOf("AT+CPMS=\"SR\""), 0);
    EXPECT_EQ(sim.Commands(), std::vector<std::string>{});
    ASSERT_EQ(g_kept.size(), 1u);
    EXPECT_EQ(g_kept[0].why, CManageMMS::Kept::StorageNotOffered);
    EXPECT_EQ(g_kept[0].pdu, "SR");
}

// Test commands that tell nothing ("=?" refused): the indications fall back to values modems
// widely take, with <mt> 1, and the message service to phase 0; a modem that refuses every
// message service starts with its own. What was used is said; messages are read.
TEST(ModemStartClient, UnusableTestAnswersFallBackToWidelyTakenValues)
{
    using K = ModemSim::FaultKind;
    const struct {
        const char* name;
        std::function<void(ModemSim&)> setup;
        std::vector<std::string> sent;  // after the refused step
        std::string used;
        int mt;
    } cases[] = {
        {"indications",
         [](ModemSim& s) {
             s.SetFault("AT+CNMI=?", K::Error);
             s.SetFault("AT+CNMI=1,", K::CmsError, 303);
         },
         {"AT+CNMI=?", "AT+CNMI=2,1,0,0,0", "AT+CSMS=1"}, "AT+CNMI=2,1,0,0,0", 1},
        {"indications, test answer OK alone",
         [](ModemSim& s) {
             s.SetFault("AT+CNMI=?", K::BareOk);
             s.SetFault("AT+CNMI=1,", K::CmsError, 303);
         },
         {"AT+CNMI=?", "AT+CNMI=2,1,0,0,0", "AT+CSMS=1"}, "AT+CNMI=2,1,0,0,0", 1},
        {"indications, the first refused too",
         [](ModemSim& s) {
             s.SetFault("AT+CNMI=?", K::Error);
             s.SetFault("AT+CNMI=1,", K::CmsError, 303);
             s.SetFault("AT+CNMI=2,1,0", K::CmsError, 303);
         },
         {"AT+CNMI=?", "AT+CNMI=2,1,0,0,0", "AT+CNMI=1,1,0,0,0", "AT+CNMI=2,1", "AT+CSMS=1"}, "AT+CNMI=2,1", 1},
        {"message service", [](ModemSim& s) { s.SetFault("AT+CSMS=", K::Error); },
         {"AT+CSMS=?", "AT+CSMS=0", "AT+CSMS?", "AT+CLIP=1"}, "AT+CSMS 未设置", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimOnLine line(NoEcho());
        ModemSim& sim = line.sim;
        c.setup(sim);
        ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "one")));
        CManageMMS modem;
        OpenOnLine(modem);
        ASSERT_EQ(modem.StartModem(), 0) << modem.FailedStep();
        EXPECT_EQ(modem.NegotiatedSteps(), c.used);
        const std::vector<std::string> commands = sim.Commands();
        const std::string refused = c.sent.front().substr(0, c.sent.front().find('='));
        std::vector<std::string> after = After(commands, refused == "AT+CNMI" ? "AT+CNMI=1,1,0,2,1" : "AT+CSMS=1");
        after.resize(std::min(after.size(), c.sent.size()));
        EXPECT_EQ(after, c.sent);
        EXPECT_EQ(sim.IndicationMode(), c.mt);
        EXPECT_EQ(sim.MessageCount(), 0);
        EXPECT_EQ(DrainQueue().size(), 1u);
    }
}
