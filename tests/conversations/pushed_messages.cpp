// Messages and status reports the modem hands over directly ("+CMT", "+CDS"): read from the
// framer's piece, and taken by the modem object against the simulated modem, played
// in-process on the virtual line in virtual time: queued first, then acknowledged in phase 2+
// only; indications that the modem switched off set again.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem/codepage.h"
#include "modem/modem.h"
#include "modem/pdu_codec.h"
#include "modem/sms_queue.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/fixtures/virtual/sim_on_line.h"
#include "tests/modem_test_support.h"

using namespace std::chrono_literals;

namespace {

// The polite modem, but flash messages come as "+CMT" (as most modules hand them over).
ModemSim::Profile FlashPushing()
{
    ModemSim::Profile profile;
    profile.name = "flash-pushing";
    profile.pushedClasses = {0};
    return profile;
}

// Sends a command on the modem's line as the start would, for what the start does not set.
void Send(CManageMMS& modem, const std::string& command)
{
    modem.Write(command.data(), static_cast<int>(command.size()));
    char answer[128] = {};
    const int count = modem.ReadAnswer(answer, sizeof answer);
    ASSERT_NE(std::string(answer, static_cast<size_t>(std::max(count, 0))).find("OK"), std::string::npos) << command;
}

// A journal that keeps nothing.
class FullJournal : public ISmsJournal {
public:
    bool Append(SmsRecord&) override { return false; }
    bool MoveToEnd(const SmsRecord&) override { return false; }
    bool Remove(const SmsRecord&) override { return true; }
};

// A journal that keeps every record.
class KeepingJournal : public ISmsJournal {
public:
    bool Append(SmsRecord& rec) override
    {
        rec.journalId = ++m_rows;
        return true;
    }
    bool MoveToEnd(const SmsRecord&) override { return true; }
    bool Remove(const SmsRecord&) override { return true; }

private:
    int64_t m_rows = 0;
};

}  // namespace

// A flash message handed over while the modem keeps a copy of it in a storage too (as one
// does whose acknowledgement it missed): whether the push comes during the listing that shows
// the copy, or during the deletes after it, before the push is taken, the message is queued
// once, acknowledged, and its stored copy deleted.
TEST(PushedMessages, PushAndItsStoredTwinAreOneMessage)
{
    const std::string stamp = "26121510000032";
    for (const char* during : {"AT+CMGL=1", "AT+CMGD"}) {
        SCOPED_TRACE(during);
        SimOnLine line(ModemSim::Options {}, FlashPushing());
        ModemSim& sim = line.sim;
        sim.SetTimeStamp(stamp);
        ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "stored")));
        ASSERT_TRUE(sim.PlacePdu(2, ModemSim::BuildDeliver("+8613900000002", "闪信", stamp, "+8613800100500", 1, 8, 0)[0]));
        KeepingJournal journal;
        g_smsQueue.SetJournal(&journal);
        CManageMMS modem;
        OpenOnLine(modem);
        sim.InjectTextDuring(during, "+8613900000002", "闪信", 0);
        ASSERT_EQ(modem.StartModem(), 0);
        ASSERT_TRUE(modem.PushedWaiting());
        const CManageMMS::PushedTaken taken = modem.TakePushed();
        EXPECT_EQ(taken.messages, 1);
        EXPECT_EQ(taken.notKept, 0);
        std::vector<std::string> texts;
        while (SmsRecord* rec = g_smsQueue.Pop()) {
            texts.push_back(GbkToUtf8(std::string(rec->text, static_cast<size_t>(rec->textLength))));
            g_smsQueue.Release(rec);
        }
        g_smsQueue.SetJournal(nullptr);
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, (std::vector<std::string> {"stored", "闪信"}));
        EXPECT_EQ(sim.Acknowledgements().size(), 1u);
        EXPECT_EQ(sim.MessageCount(), 0);
    }
}

// What is read from an item as the framer gives it: the head says message or report, the
// PDU itself decides its length; what is no received message or report does not decode.
TEST(PushedPdu, ReadFromTheFramersItem)
{
    const std::string deliver = ModemSim::BuildDeliver("+8613912345678", "闪信", "26121510000032", "+8613800100500", 1,
                                                       8, 0)[0];
    const std::string report = ModemSim::BuildStatusReport(7, "+8613912345678");
    const int deliverLength = static_cast<int>(deliver.size()) / 2 - 9;  // without the centre's 9 octets
    const struct {
        const char* name;
        std::string item;
        bool report;
        bool decoded;
    } rows[] = {
        {"a message", "\r\n+CMT: ," + std::to_string(deliverLength) + "\r\n" + deliver + "\r\n", false, true},
        {"with a name", "+CMT: \"Mum\"," + std::to_string(deliverLength) + "\r\n" + deliver + "\r\n", false, true},
        {"a length the PDU does not have", "+CMT: ,3\r\n" + deliver + "\r\n", false, true},
        {"a status report", "\r\n+CDS: 25\r\n" + report + "\r\n", true, true},
        {"a text-mode report", "\r\n+CDS: 6,7,\"13912345678\",129,\"26/12/15\",\"26/12/15\",0\r\n", true, false},
        {"a text-mode message", "+CMT: \"+8613912345678\",,\"26/12/15,10:00:00+32\"\r\nhello\r\n", false, false},
        {"a message the phone sent", "+CMT: ,20\r\n" + std::string("0011000D91683119325476F80000AA0568656C6C6F") + "\r\n",
         false, false},
        {"a head alone", "\r\n+CMT: ,24\r\n", false, false},
        {"no head", "\r\n+CMTI: \"SM\",1\r\n", false, false},
    };
    CSms sms;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PushedPdu pushed = ReadPushed(sms, row.item);
        EXPECT_EQ(pushed.report, row.report);
        EXPECT_EQ(pushed.decoded, row.decoded);
        if (row.decoded && !row.report) {
            EXPECT_EQ(std::string(pushed.fields.number), "8613912345678");
            EXPECT_EQ(GbkToUtf8(std::string(pushed.fields.text, static_cast<size_t>(pushed.length))), "闪信");
        }
        if (row.decoded && row.report) {
            EXPECT_EQ(pushed.fields.type, PduType::StatusReport);
        }
    }
}

// In phase 2+ a flash message that comes inside any answer of the start, the stored-message
// pass or a later exchange waits for its acknowledgement: it is queued with no storage index
// and then acknowledged, once, and the modem holds nothing back.
TEST(PushedMessages, QueuedThenAcknowledgedWhereverTheyCome)
{
    for (const char* during : {"AT+CSQ", "AT+CMGL=1", "AT+CMGD=1", "ATE"}) {
        SCOPED_TRACE(during);
        SimOnLine line(ModemSim::Options {}, FlashPushing());
        ModemSim& sim = line.sim;
        ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "stored")));
        const bool afterStart = std::string(during) == "ATE";
        if (!afterStart)
            sim.InjectTextDuring(during, "+8613900000002", "闪信", 0);
        CManageMMS modem;
        OpenOnLine(modem);
        ASSERT_EQ(modem.StartModem(), 0);
        ASSERT_TRUE(modem.AcknowledgesPushed());
        std::vector<SmsRecord> queued = DrainQueue();
        if (afterStart) {
            EXPECT_FALSE(modem.PushedWaiting());
            sim.InjectTextDuring(during, "+8613900000002", "闪信", 0);
            EXPECT_EQ(modem.CheckModem(), 0);  // the exchange that brings it
        }
        ASSERT_TRUE(modem.PushedWaiting());
        EXPECT_FALSE(modem.PushesSeen());
        EXPECT_TRUE(sim.AwaitingAcknowledgement());
        // Queued as soon as it was framed, before it is taken and acknowledged.
        for (const SmsRecord& rec : DrainQueue())
            queued.push_back(rec);
        ASSERT_EQ(queued.size(), 2u);
        const auto pushed = std::find_if(queued.begin(), queued.end(),
                                         [](const SmsRecord& rec) { return rec.simIndex == kNoStorageCopy; });
        ASSERT_NE(pushed, queued.end());
        EXPECT_EQ(std::string(pushed->sender), "8613900000002");
        EXPECT_EQ(GbkToUtf8(std::string(pushed->text, static_cast<size_t>(pushed->textLength))), "闪信");
        EXPECT_EQ(std::string(pushed->imsi), "460001234567890");

        const CManageMMS::PushedTaken taken = modem.TakePushed();
        EXPECT_EQ(taken.messages, 1);
        EXPECT_EQ(taken.notKept + taken.reports + taken.undecodable, 0);
        EXPECT_FALSE(taken.indicationsSetAgain);
        EXPECT_FALSE(modem.PushedWaiting());
        EXPECT_TRUE(modem.PushesSeen());
        EXPECT_TRUE(DrainQueue().empty());

        const std::vector<ModemSim::Acknowledgement> acks = sim.Acknowledgements();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].command, "AT+CNMA");
        EXPECT_FALSE(acks[0].pdu.empty());
        EXPECT_FALSE(acks[0].negative);
        EXPECT_FALSE(sim.AwaitingAcknowledgement());
        EXPECT_EQ(sim.MessageCount(), 0);
        EXPECT_EQ(sim.CountOf("AT+CMGD"), 1);  // the stored one only
    }
}

// A modem whose message service is not phase 2+ waits for no acknowledgement: none is sent.
// One that does wait gets none for a message the journal could not keep (so that the modem
// hands it over again or stores it), and always one for a status report, never queued.
TEST(PushedMessages, AcknowledgedOnlyInPhase2AndOnlyWhatIsKept)
{
    {
        SCOPED_TRACE("phase 0");
        SimOnLine line(NoEcho(), FlashPushing());
        ModemSim& sim = line.sim;
        CManageMMS modem;  // not started: the message service stays phase 0
        OpenOnLine(modem);
        Send(modem, "AT+CNMI=1,1,0,2,1\r\n");
        ASSERT_FALSE(modem.AcknowledgesPushed());
        sim.InjectTextDuring("ATE", "+8613900000002", "no acknowledgement", 0);
        EXPECT_EQ(modem.CheckModem(), 0);
        const CManageMMS::PushedTaken taken = modem.TakePushed();
        EXPECT_EQ(taken.messages, 1);
        EXPECT_EQ(sim.CountOf("AT+CNMA"), 0);
        EXPECT_EQ(DrainQueue().size(), 1u);
    }
    {
        SCOPED_TRACE("journal full");
        SimOnLine line(ModemSim::Options {}, FlashPushing());
        ModemSim& sim = line.sim;
        CManageMMS modem;
        OpenOnLine(modem);
        ASSERT_EQ(modem.StartModem(), 0);
        FullJournal journal;
        g_smsQueue.SetJournal(&journal);
        sim.InjectTextDuring("ATE", "+8613900000002", "not kept", 0);
        EXPECT_EQ(modem.CheckModem(), 0);
        const CManageMMS::PushedTaken taken = modem.TakePushed();
        g_smsQueue.SetJournal(nullptr);
        EXPECT_EQ(taken.messages, 1);
        EXPECT_EQ(taken.notKept, 1);
        EXPECT_EQ(sim.CountOf("AT+CNMA"), 0);
        EXPECT_TRUE(sim.AwaitingAcknowledgement());
        EXPECT_EQ(DrainQueue().size(), 1u);  // it still travels in memory
    }
    {
        SCOPED_TRACE("status report");
        SimOnLine line(ModemSim::Options {}, FlashPushing());
        ModemSim& sim = line.sim;
        CManageMMS modem;
        OpenOnLine(modem);
        ASSERT_EQ(modem.StartModem(), 0);
        Send(modem, "AT+CNMI=1,1,0,1,1\r\n");  // reports handed over
        EXPECT_EQ(sim.InjectStatusReport(7).route, ModemSim::Delivery::Route::Pushed);
        ASSERT_TRUE(line.RunFor(1s, [&] { return sim.CountOf("AT+CNMI") >= 2; }));
        line.RunFor(200ms);
        EXPECT_EQ(modem.CheckModem(), 0);
        const CManageMMS::PushedTaken taken = modem.TakePushed();
        EXPECT_EQ(taken.reports, 1);
        EXPECT_EQ(taken.messages, 0);
        const std::vector<ModemSim::Acknowledgement> acks = sim.Acknowledgements();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_TRUE(acks[0].report);
        EXPECT_TRUE(DrainQueue().empty());
    }
}

// An acknowledgement the modem no longer waited for ("+CMS ERROR: 340": it gave up and
// switched its indications off) sets the start's indications again at once. A modem that
// refuses the bare form otherwise gets it with <n> 0 from then on.
TEST(PushedMessages, RefusedAcknowledgements)
{
    {
        SCOPED_TRACE("too late");
        SimOnLine line(ModemSim::Options {}, FlashPushing());
        ModemSim& sim = line.sim;
        CManageMMS modem;
        OpenOnLine(modem);
        ASSERT_EQ(modem.StartModem(), 0);
        sim.SetAckTimeout(0ms);
        sim.ClearTranscript();
        sim.InjectTextDuring("ATE", "+8613900000002", "late", 0);
        EXPECT_EQ(modem.CheckModem(), 0);
        line.RunFor(200ms);  // the modem gives up waiting
        ASSERT_EQ(sim.Indications()[1], 0);
        const CManageMMS::PushedTaken taken = modem.TakePushed();
        EXPECT_TRUE(taken.indicationsSetAgain);
        EXPECT_FALSE(taken.indicationsRefused);
        EXPECT_EQ(sim.Commands(), (std::vector<std::string> {"ATE", "AT+CNMA", "AT+CNMI=1,1,0,2,1"}));
        EXPECT_EQ(sim.Indications(), (std::array<int, 5> {1, 1, 0, 2, 1}));
        EXPECT_EQ(DrainQueue().size(), 1u);
        EXPECT_EQ(sim.MessageCount(), 1);  // stored by the modem meanwhile, for the next pass
    }
    {
        SCOPED_TRACE("bare form refused");
        ModemSim::Profile profile = FlashPushing();
        profile.cnmaNeedsMode = true;
        SimOnLine line(ModemSim::Options {}, profile);
        ModemSim& sim = line.sim;
        CManageMMS modem;
        OpenOnLine(modem);
        ASSERT_EQ(modem.StartModem(), 0);
        sim.ClearTranscript();
        for (const char* text : {"first", "second"}) {
            sim.InjectTextDuring("ATE", "+8613900000002", text, 0);
            EXPECT_EQ(modem.CheckModem(), 0);
            const CManageMMS::PushedTaken taken = modem.TakePushed();
            EXPECT_EQ(taken.messages, 1);
            EXPECT_FALSE(taken.indicationsSetAgain);
        }
        EXPECT_EQ(sim.Commands(), (std::vector<std::string> {"ATE", "AT+CNMA", "AT+CNMA=0", "ATE", "AT+CNMA=0"}));
        EXPECT_EQ(sim.Acknowledgements().size(), 2u);
        EXPECT_FALSE(sim.AwaitingAcknowledgement());
        EXPECT_EQ(DrainQueue().size(), 2u);
    }
}

// The idle look at the indications: one question while they are on; switched off by the
// modem, they are set again as the start set them.
TEST(PushedMessages, IndicationsSwitchedOffAreSetAgain)
{
    SimOnLine line(ModemSim::Options {}, FlashPushing());
    ModemSim& sim = line.sim;
    CManageMMS modem;
    OpenOnLine(modem);
    ASSERT_EQ(modem.StartModem(), 0);
    sim.ClearTranscript();
    EXPECT_FALSE(modem.MendIndications());
    EXPECT_EQ(sim.Commands(), (std::vector<std::string> {"AT+CNMI?"}));
    sim.SwitchIndicationsOff();
    EXPECT_TRUE(modem.MendIndications());
    EXPECT_EQ(sim.Commands(), (std::vector<std::string> {"AT+CNMI?", "AT+CNMI?", "AT+CNMI=1,1,0,2,1"}));
    EXPECT_EQ(sim.Indications(), (std::array<int, 5> {1, 1, 0, 2, 1}));
    DrainQueue();
}

// A modem that took the indications only with other values gets those values back, not ours.
TEST(PushedMessages, IndicationsSetAgainAreTheOnesTheStartNegotiated)
{
    ModemSim::Profile profile;
    ASSERT_TRUE(ModemSim::FindProfile("sim800", profile));
    SimOnLine line(ModemSim::Options {}, profile);
    ModemSim& sim = line.sim;
    CManageMMS modem;
    OpenOnLine(modem);
    ASSERT_EQ(modem.StartModem(), 0);
    EXPECT_EQ(modem.IndicationsCommand(), "AT+CNMI=1,1,0,0,1\r\n");
    sim.SwitchIndicationsOff();
    sim.ClearTranscript();
    EXPECT_TRUE(modem.MendIndications());
    ASSERT_FALSE(sim.Commands().empty());
    EXPECT_EQ(sim.Commands().back(), "AT+CNMI=1,1,0,0,1");
    EXPECT_EQ(sim.Indications(), (std::array<int, 5> {1, 1, 0, 0, 1}));
    DrainQueue();
}
