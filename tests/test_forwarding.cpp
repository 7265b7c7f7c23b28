// The forwarding pass over the process-wide queue against the stub service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/status_sink.h"
#include "modem/sms_queue.h"
#include "receiver/forwarding.h"
#include "receiver/forwardthread.h"
#include "receiver/global.h"
#include "receiver/health.h"
#include "receiver/message_fields.h"
#include "receiver/sms_journal.h"
#include "service/http_request.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/test_ca.h"

using namespace std::chrono_literals;
using kavo::test::ClosedLoopbackPort;
using kavo::test::HttpStub;
using kavo::test::RawHttpServer;
using kavo::test::RawReply;
using kavo::test::StubReply;
using kavo::test::StubRequest;

namespace {

SmsRecord* MakeRecord(const std::string& sender, const std::string& text)
{
    auto* rec = new SmsRecord;
    std::memcpy(rec->sender, sender.data(), std::min(sender.size(), sizeof rec->sender - 1));
    std::memcpy(rec->text, text.data(), std::min(text.size(), sizeof rec->text - 3));
    rec->textLength = static_cast<int32_t>(std::min(text.size(), sizeof rec->text - 3));
    return rec;
}

// Empties the line of waiting messages: what the forwarder holds (a refused message first),
// then the queue. Returns the texts in that order.
std::vector<std::string> Drain(CMyDatabase& queue)
{
    std::vector<std::string> texts;
    for (SmsRecord* rec : LongMessages().TakeAll()) {
        texts.emplace_back(rec->text, static_cast<size_t>(rec->textLength));
        queue.Release(rec);
    }
    while (SmsRecord* rec = queue.Pop()) {
        texts.emplace_back(rec->text, static_cast<size_t>(rec->textLength));
        queue.Release(rec);
    }
    return texts;
}

// A part of a long message, read off the SIM at receipt (local clock).
SmsRecord* MakePart(const std::string& sender, const std::string& text, int ref, int total, int seq,
                    std::time_t receipt)
{
    SmsRecord* rec = MakeRecord(sender, text);
    std::tm local{};
    localtime_r(&receipt, &local);
    std::strftime(rec->receiptTime, sizeof rec->receiptTime, "%Y%m%d%H%M%S", &local);
    rec->concatRef = ref;
    rec->concatRefBits = 8;
    rec->concatTotal = total;
    rec->concatSeq = seq;
    rec->simIndex = 100 * ref + seq;
    return rec;
}

std::vector<std::string> Contents(const std::vector<StubRequest>& requests)
{
    std::vector<std::string> contents;
    for (const StubRequest& r : requests)
        contents.push_back(r.Param("content"));
    return contents;
}

class Forwarding : public ::testing::Test {
protected:
    void SetUp() override
    {
        Drain(g_smsQueue);
        AppState.serverAddress = "127.0.0.1";
        AppState.serverPort = stub.port();
        AppState.userName = "operator";
        AppState.password = "secret";
        AppState.simTakenIn.store(1);  // as after the receiver's first pass
        CHttpRequest::SetTimeouts(2000ms, 1s);
    }
    void TearDown() override
    {
        Drain(g_smsQueue);
        AppState.serverAddress.clear();
        AppState.serverPort = 0;
        AppState.userName.clear();
        AppState.password.clear();
        AppState.simTakenIn.store(0);
        AppState.serviceSecurity = {};
        AppState.extraFields = false;
        AppState.modemName.clear();
        CHttpRequest::ResetTimeouts();
    }

    HttpStub stub;
};

} // namespace

TEST_F(Forwarding, EmptyQueueMakesNoRequest)
{
    ForwardQueuedMessages(g_smsQueue);
    EXPECT_EQ(stub.RequestCount(), 0u);
    EXPECT_EQ(g_smsQueue.Pop(), nullptr);
}

namespace {

struct RecordCase {
    const char* name;
    std::string sender;
    std::string text;
    bool forwarded;
    std::string mobile;
};

} // namespace

TEST_F(Forwarding, EachRecordIsForwardedOrDroppedByItsSenderAndText)
{
    const std::vector<RecordCase> cases = {
        {"plain", "13912345678", "hello", true, "13912345678"},
        {"country code cut", "8613912345678", "hello", true, "13912345678"},
        {"Hong Kong keeps its 85", "85291234567", "hi", true, "85291234567"},
        {"Taiwan keeps its 88", "886912345678", "hi", true, "886912345678"},
        {"Japan keeps its 81", "819012345678", "hi", true, "819012345678"},
        {"lone 8", "8", "hi", true, "8"},
        {"lone 86", "86", "hi", true, ""},
        {"plus kept", "+8613912345678", "hi", true, "+8613912345678"},
        {"short sender", "1380013800", "hello", true, "1380013800"},
        {"GBK text", "10086", "\xC4\xE3\xBA\xC3", true, "10086"},
        {"one digit", "10086", "3", true, "10086"},
        {"one letter", "10086", "Y", true, "10086"},
        {"leading blanks", "447917267410", "  1741 bst", true, "447917267410"},
        {"second byte space", "10086", "I am late", true, "10086"},
        {"control first", "10086", "\x01hello", true, "10086"},
        {"blocked sender", "13800138000", "hello", false, ""},
        {"blocked after country code", "8613800138000", "hello", false, ""},
        {"blocked by its first 11", "138001380001234", "hello", false, ""},
        {"empty text", "10086", "", false, ""},
        {"one blank", "10086", " ", false, ""},
        {"blanks and line breaks", "10086", " \r\n\t ", false, ""},
        {"control characters alone", "10086", std::string("\x01\0\x1B\x7F", 4), false, ""},
        {"ideographic spaces alone", "10086", "\xA1\xA1\xA1\xA1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.ClearRequests();
        g_smsQueue.Push(MakeRecord(c.sender, c.text));

        ForwardQueuedMessages(g_smsQueue);

        EXPECT_EQ(g_smsQueue.Pop(), nullptr);  // forwarded or dropped, never kept
        const auto got = stub.Requests();
        ASSERT_EQ(got.size(), c.forwarded ? 1u : 0u);
        if (c.forwarded) {
            EXPECT_EQ(got[0].path, "/smsrecv.do");
            EXPECT_EQ(got[0].Param("user"), "operator");
            EXPECT_EQ(got[0].Param("mobile"), c.mobile);
            EXPECT_EQ(got[0].Param("content"), c.text);
            EXPECT_FALSE(got[0].HasParam("pwd"));
        }
    }
}

// What is not forwarded leaves the queue, is counted by its cause and said once; a status
// report never reaches the service, 8-bit data only when its octets read as text.
TEST_F(Forwarding, SkippedRecordsAreCountedByCauseAndSaidOnce)
{
    std::vector<std::string> status;
    SetStatusSink([&status](const std::string& text) { status.push_back(text); });
    const std::map<std::string, long> before = Health().Snapshot().skipped;

    auto push = [](const std::string& sender, const std::string& text, UserDataKind userData,
                   RecordKind kind = RecordKind::Received) {
        SmsRecord* rec = MakeRecord(sender, text);
        rec->userData = userData;
        rec->kind = kind;
        g_smsQueue.Push(rec);
    };
    push("8613912345678", "", UserDataKind::Text, RecordKind::StatusReport);
    push("10086", std::string("\x01\x06$application/vnd.wap.mms-message\0\0", 36), UserDataKind::EightBitData);
    push("10086", "Balance: 12.50\r\n", UserDataKind::EightBitData);
    push("10086", std::string("\x1F\x8B\x08", 3), UserDataKind::Compressed);
    push("8613800138000", "hello", UserDataKind::Text);
    push("10086", " \r\n", UserDataKind::Text);

    ForwardQueuedMessages(g_smsQueue);
    ForwardQueuedMessages(g_smsQueue);
    SetStatusSink(nullptr);

    EXPECT_EQ(Contents(stub.Requests()), std::vector<std::string>{"Balance: 12.50\r\n"});
    EXPECT_TRUE(Drain(g_smsQueue).empty());
    std::map<std::string, long> counted = Health().Snapshot().skipped;
    for (const auto& [cause, count] : before)
        counted[cause] -= count;
    std::erase_if(counted, [](const auto& entry) { return entry.second == 0; });
    EXPECT_EQ(counted, (std::map<std::string, long>{{"binary-data", 1}, {"blocked-sender", 1}, {"compressed", 1},
                                                     {"empty", 1}, {"status-report", 1}}));
    EXPECT_EQ(status, (std::vector<std::string>{"短信状态报告，未转发", "数据短信（非文本），未转发（10086）",
                                                "压缩短信，无法读取，未转发（10086）",
                                                "屏蔽号码的短信，未转发（8613800138000）", "空短信，未转发（10086）"}));
}

// A message left in its storage is said and counted once, however many passes list it; a
// new PDU at its place is another message.
TEST(ForwardingNotes, MessagesKeptInTheirStorageAreSaidOnce)
{
    std::vector<std::string> status;
    SetStatusSink([&status](const std::string& text) { status.push_back(text); });
    const std::map<std::string, long> before = Health().Snapshot().skipped;

    TellKeptStored(CManageMMS::Kept::Undecodable, 7, "0791AA");
    TellKeptStored(CManageMMS::Kept::Undecodable, 7, "0791AA");
    TellKeptStored(CManageMMS::Kept::Outgoing, kPhoneMemoryIndexBase + 2, "001100");
    TellKeptStored(CManageMMS::Kept::Outgoing, kPhoneMemoryIndexBase + 2, "001100");
    TellKeptStored(CManageMMS::Kept::Undecodable, 7, "0791BB");
    SetStatusSink(nullptr);

    EXPECT_EQ(status, (std::vector<std::string>{"短信无法解码，留在存储中（SIM卡位置7）",
                                                "已发短信，留在存储中（短信猫内存位置2）",
                                                "短信无法解码，留在存储中（SIM卡位置7）"}));
    std::map<std::string, long> counted = Health().Snapshot().skipped;
    for (const auto& [cause, count] : before)
        counted[cause] -= count;
    std::erase_if(counted, [](const auto& entry) { return entry.second == 0; });
    EXPECT_EQ(counted, (std::map<std::string, long>{{"outgoing", 1}, {"undecodable", 2}}));
}

// A message whose read does not show it, or that was announced in a storage the modem does
// not offer, is said once on the status line with its place, and in the log with the modem's
// answer; it is no skipped message.
TEST(ForwardingNotes, UnreadMessagesAreSaidOnceWithTheModemsAnswer)
{
    std::vector<std::string> status, log;
    SetStatusSink([&status](const std::string& text) { status.push_back(text); });
    SetLogSink([&log](const std::string& text) { log.push_back(text); });
    const std::map<std::string, long> before = Health().Snapshot().skipped;

    for (int i = 0; i < 2; ++i) {
        TellKeptStored(CManageMMS::Kept::ReadDiffers, 3, "0791CC", "AT+CMGR=3: +CMS ERROR: 321");
        TellKeptStored(CManageMMS::Kept::StorageNotOffered, kReportStorageIndexBase + 1, "SR");
    }
    SetStatusSink(nullptr);
    SetLogSink(nullptr);

    EXPECT_EQ(status, (std::vector<std::string>{"短信读取结果与列表不符，未删除，留在存储中（SIM卡位置3）",
                                                "短信猫不提供所通知的存储，未读取，留在存储中（状态报告存储位置1）"}));
    EXPECT_EQ(log, (std::vector<std::string>{
                       "短信读取结果与列表不符，未删除，留在存储中（SIM卡位置3）: AT+CMGR=3: +CMS ERROR: 321",
                       "短信猫不提供所通知的存储，未读取，留在存储中（状态报告存储位置1）"}));
    EXPECT_EQ(Health().Snapshot().skipped, before);
}

TEST_F(Forwarding, TextTravelsWithTheRecordsLength)
{
    // A 7-bit text holds septet values; '@' is 0 and must not cut the text short.
    const std::string text("me\0x.com", 8);
    g_smsQueue.Push(MakeRecord("10086", text));
    ForwardQueuedMessages(g_smsQueue);
    ASSERT_EQ(stub.RequestCount(), 1u);
    EXPECT_EQ(stub.Requests()[0].Param("content"), text);
}

TEST(ForwardingRules, LengthIsKeptWithinTheRecord)
{
    SmsRecord rec;
    std::strcpy(rec.sender, "10086");
    std::memset(rec.text, 'a', 511);
    for (int32_t length : {-1, 0}) {
        rec.textLength = length;
        EXPECT_FALSE(JudgeRecord(rec).forward) << length;
    }
    rec.textLength = 1;
    EXPECT_EQ(JudgeRecord(rec).content, "a");
    for (int32_t length : {511, 512, 100000}) {
        rec.textLength = length;
        const ForwardDecision d = JudgeRecord(rec);
        EXPECT_TRUE(d.forward) << length;
        EXPECT_EQ(d.content, std::string(511, 'a')) << length;
    }
    // A sender that fills its buffer without a terminator stays within it.
    std::memset(rec.sender, '1', sizeof rec.sender);
    EXPECT_EQ(JudgeRecord(rec).mobile, std::string(sizeof rec.sender, '1'));
}

namespace {

struct RefusalCase {
    const char* name;
    StubReply reply;
    bool unreachable;
};

} // namespace

// A refused message stays first: no later message may overtake it.
TEST_F(Forwarding, RefusedMessageStaysAheadOfTheOthers)
{
    const std::vector<RefusalCase> cases = {
        {"status 500", StubReply::Text("ok", 500), false},
        {"empty answer", StubReply::Text(""), false},
        {"never answers", StubReply::Hang(), false},
        {"unreachable", StubReply::Text("ok"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stub.ClearRequests();
        stub.SetDefaultReply("/smsrecv.do", c.reply);
        AppState.serverPort = c.unreachable ? ClosedLoopbackPort() : stub.port();
        g_smsQueue.Push(MakeRecord("13900000001", "first"));
        g_smsQueue.Push(MakeRecord("13900000002", "second"));
        g_smsQueue.Push(MakeRecord("13900000003", "third"));

        ForwardQueuedMessages(g_smsQueue);

        EXPECT_EQ(Drain(g_smsQueue), (std::vector<std::string>{"first", "second", "third"}));
        const auto got = stub.Requests();
        ASSERT_EQ(got.size(), c.unreachable ? 0u : 1u);
        if (!c.unreachable) {
            EXPECT_EQ(got[0].Param("content"), "first");
        }
    }
}

// A service that trickles its answer a byte a second never trips the stall rule; the bound
// of the whole request ends the forward, and the message stays queued for the next pass.
TEST_F(Forwarding, TricklingServiceFailsWithinTheBoundAndTheMessageStays)
{
    RawHttpServer trickling;
    trickling.SetReply(RawReply::Trickle("HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n", std::string(60, 'k'), 1s));
    CHttpRequest::SetTimeouts(2000ms, 30s);  // the program's stall rule
    CHttpRequest::SetBounds(4s, 64 * 1024);
    AppState.serverPort = trickling.port();
    g_smsQueue.Push(MakeRecord("13900000001", "kept"));
    g_smsQueue.Push(MakeRecord("13900000002", "behind it"));

    const auto start = std::chrono::steady_clock::now();
    ForwardQueuedMessages(g_smsQueue);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_GT(took, 3.5);
    EXPECT_LT(took, 8.0);
    EXPECT_EQ(trickling.RequestCount(), 1u);
    EXPECT_EQ(Drain(g_smsQueue), (std::vector<std::string>{"kept", "behind it"}));
}

// However long the service's answer, a 2xx with a body is a delivery: each message goes once.
TEST_F(Forwarding, AnyLengthOfAnswerIsADeliveryAndEachMessageGoesOnce)
{
    for (size_t size : {size_t(1), size_t(64 * 1024 + 1)}) {
        SCOPED_TRACE(size);
        stub.ClearRequests();
        stub.SetDefaultReply("/smsrecv.do", StubReply::Text(std::string(size, 'k')));
        g_smsQueue.Push(MakeRecord("13900000001", "first"));
        g_smsQueue.Push(MakeRecord("13900000002", "second"));

        const ForwardOutcome outcome = ForwardQueuedMessages(g_smsQueue);

        EXPECT_EQ(outcome.delivered, 2);
        EXPECT_FALSE(outcome.refused);
        EXPECT_EQ(Contents(stub.Requests()), (std::vector<std::string>{"first", "second"}));
        EXPECT_TRUE(Drain(g_smsQueue).empty());
    }
}

TEST_F(Forwarding, AcceptingServiceEmptiesTheQueueInOrder)
{
    g_smsQueue.Push(MakeRecord("8613900000001", "first"));
    g_smsQueue.Push(MakeRecord("13800138000", "dropped"));
    g_smsQueue.Push(MakeRecord("13900000002", " \r\n"));  // nothing to read: dropped too
    g_smsQueue.Push(MakeRecord("13900000003", "third"));
    g_smsQueue.Push(MakeRecord("13900000004", "fourth"));

    ForwardQueuedMessages(g_smsQueue);

    EXPECT_EQ(g_smsQueue.Pop(), nullptr);
    const auto got = stub.Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Param("content"), "first");
    EXPECT_EQ(got[0].Param("mobile"), "13900000001");
    EXPECT_EQ(got[1].Param("content"), "third");
    EXPECT_EQ(got[2].Param("content"), "fourth");
}

TEST_F(Forwarding, PassStopsAtTheFirstRefusalAndTheNextPassGoesOn)
{
    stub.Script("/smsrecv.do", StubReply::Text("ok"));
    stub.Script("/smsrecv.do", StubReply::Text("", 503));
    g_smsQueue.Push(MakeRecord("13900000001", "first"));
    g_smsQueue.Push(MakeRecord("13800138000", "blocked"));
    g_smsQueue.Push(MakeRecord("13900000002", "second"));
    g_smsQueue.Push(MakeRecord("13900000003", "third"));

    ForwardQueuedMessages(g_smsQueue);
    EXPECT_EQ(stub.RequestCount(), 2u);  // first delivered, second refused

    // The service is back: the next pass starts with the first record left.
    ForwardQueuedMessages(g_smsQueue);
    EXPECT_EQ(g_smsQueue.Pop(), nullptr);
    const auto got = stub.Requests();
    ASSERT_EQ(got.size(), 4u);
    std::vector<std::string> contents;
    for (const auto& r : got)
        contents.push_back(r.Param("content"));
    EXPECT_EQ(contents, (std::vector<std::string>{"first", "second", "second", "third"}));
}

// The parts of a long message go as one, judged once: a part of blanks alone is no reason to
// drop it, a whole of blanks alone is.
TEST_F(Forwarding, ALongMessageIsForwardedWholeAndJudgedOnce)
{
    const std::time_t now = std::time(nullptr);
    CLongMessages held;
    g_smsQueue.Push(MakePart("8613900000001", "Meet at the station,", 1, 3, 1, now));
    g_smsQueue.Push(MakeRecord("10086", "lone"));
    g_smsQueue.Push(MakePart("8613900000001", " platform 5", 1, 3, 3, now));
    g_smsQueue.Push(MakePart("8613900000002", "  ", 2, 2, 1, now));
    g_smsQueue.Push(MakePart("8613900000001", "\n", 1, 3, 2, now));
    g_smsQueue.Push(MakePart("8613900000002", "\r\n", 2, 2, 2, now));
    ForwardQueuedMessages(g_smsQueue, held, now);

    const auto got = stub.Requests();
    EXPECT_EQ(Contents(got), (std::vector<std::string>{"lone", "Meet at the station,\n platform 5"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Param("mobile"), "13900000001");
    EXPECT_EQ(held.HeldParts(), 0u);
    EXPECT_EQ(g_smsQueue.Pop(), nullptr);
}

// Still incomplete ten minutes after its first part: forwarded part by part, the lowest part
// judged, and the status line says so once.
TEST_F(Forwarding, AnIncompleteGroupGoesOnInPartsAfterTenMinutes)
{
    std::vector<std::string> status;
    SetStatusSink([&status](const std::string& text) { status.push_back(text); });
    const std::time_t first = std::time(nullptr);
    CLongMessages held;
    g_smsQueue.Push(MakePart("13900000001", "part one ", 5, 3, 1, first));
    g_smsQueue.Push(MakePart("13900000001", " part three", 5, 3, 3, first + 5));
    ForwardQueuedMessages(g_smsQueue, held, first + 599);
    EXPECT_EQ(stub.RequestCount(), 0u);
    ForwardQueuedMessages(g_smsQueue, held, first + 600);
    EXPECT_EQ(Contents(stub.Requests()), (std::vector<std::string>{"part one ", " part three"}));
    // The missing part comes late: it follows on its own.
    g_smsQueue.Push(MakePart("13900000001", " part two", 5, 3, 2, first + 700));
    ForwardQueuedMessages(g_smsQueue, held, first + 700);
    EXPECT_EQ(Contents(stub.Requests()), (std::vector<std::string>{"part one ", " part three", " part two"}));
    SetStatusSink(nullptr);
    EXPECT_EQ(std::count(status.begin(), status.end(), "长短信未收全，已分条转发！"), 1);
}

// A whole text past 2,048 bytes goes as pieces in order; a piece the service refuses is the
// only one sent again.
TEST_F(Forwarding, ALongWholeTravelsInPiecesAndOnlyTheRefusedPieceGoesAgain)
{
    const std::time_t now = std::time(nullptr);
    CLongMessages held;
    std::string whole;
    for (int seq = 1; seq <= 6; ++seq) {
        const std::string text(500, static_cast<char>('a' + seq));
        whole += text;
        g_smsQueue.Push(MakePart("13900000001", text, 9, 6, seq, now));
    }
    stub.Script("/smsrecv.do", StubReply::Text("ok"));
    stub.Script("/smsrecv.do", StubReply::Text("", 503));
    EXPECT_TRUE(ForwardQueuedMessages(g_smsQueue, held, now).refused);
    EXPECT_EQ(held.HeldParts(), 0u);
    EXPECT_EQ(ForwardQueuedMessages(g_smsQueue, held, now).delivered, 1);
    EXPECT_EQ(Contents(stub.Requests()),
              (std::vector<std::string>{whole.substr(0, 2048), whole.substr(2048), whole.substr(2048)}));
}

// Parts held in the journal are joined with the rest after a restart.
TEST_F(Forwarding, PartsAreJoinedAcrossARestart)
{
    char pattern[] = "/tmp/kavo-parts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::time_t now = std::time(nullptr);
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        CLongMessages held;
        EXPECT_TRUE(queue.Push(MakePart("13900000001", "before the restart, ", 3, 2, 1, now)));
        ForwardQueuedMessages(queue, held, now);
        EXPECT_EQ(held.HeldParts(), 1u);
        // The program ends here; the part is only in the journal.
        for (SmsRecord* rec : held.TakeAll())
            delete rec;
    }
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        CLongMessages held;
        EXPECT_TRUE(queue.Push(MakePart("13900000001", "after it", 3, 2, 2, now + 30)));
        ForwardQueuedMessages(queue, held, now + 30);
        EXPECT_EQ(Contents(stub.Requests()), std::vector<std::string>{"before the restart, after it"});
    }
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, dir));
    EXPECT_EQ(queue.Pop(), nullptr);  // both parts released
    std::filesystem::remove_all(dir);
}

// A part journalled twenty minutes before the restart waits through the passes before the
// SIM has been read, and is joined with its partner read in the first pass.
TEST_F(Forwarding, APartKeptOverARestartWaitsForTheSimsFirstPass)
{
    char pattern[] = "/tmp/kavo-parts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::time_t now = std::time(nullptr);
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        EXPECT_TRUE(queue.Push(MakePart("13900000001", "kept over the night, ", 4, 2, 1, now - 1200)));
    }
    AppState.simTakenIn.store(0);  // the program starts again
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, dir));
    CLongMessages held;
    ForwardQueuedMessages(queue, held, now);      // before the modem is open
    ForwardQueuedMessages(queue, held, now + 5);
    EXPECT_EQ(stub.RequestCount(), 0u);
    EXPECT_EQ(held.HeldParts(), 1u);
    // The first pass over the SIM queues the partner, then says the SIM is taken in.
    EXPECT_TRUE(queue.Push(MakePart("13900000001", "read at the start", 4, 2, 2, now + 6)));
    AppState.simTakenIn.store(1);
    ForwardQueuedMessages(queue, held, now + 6);
    EXPECT_EQ(Contents(stub.Requests()), std::vector<std::string>{"kept over the night, read at the start"});
    EXPECT_EQ(queue.Pop(), nullptr);
    std::filesystem::remove_all(dir);
}

namespace {

// A record as the modem queues it: its SIM's IMSI and its whole time stamp.
SmsRecord* MakeStamped(const std::string& sender, const std::string& text, const char* scts)
{
    SmsRecord* rec = MakeRecord(sender, text);
    std::snprintf(rec->scts, sizeof rec->scts, "%s", scts);
    std::snprintf(rec->scTime, sizeof rec->scTime, "20%.12s", scts);
    std::snprintf(rec->imsi, sizeof rec->imsi, "460001234567890");
    return rec;
}

// Part seq of the two-part message "long one, joined", as the modem queues it.
SmsRecord* MakeStampedPart(int seq)
{
    SmsRecord* part = MakeStamped("8613900000001", seq == 1 ? "long one, " : "joined", "26121420100032");
    part->concatRef = 5;
    part->concatRefBits = 8;
    part->concatTotal = 2;
    part->concatSeq = seq;
    return part;
}

// The value of a query parameter in a raw request line, as sent (percent-encoded).
std::string RawParam(const std::string& requestLine, const std::string& name)
{
    const size_t at = requestLine.find("&" + name + "=");
    if (at == std::string::npos)
        return "<none>";
    const size_t from = at + name.size() + 2;
    return requestLine.substr(from, requestLine.find_first_of("& ", from) - from);
}

} // namespace

// With the options off a forward is what the service has always received, byte for byte,
// however much more the record knows.
TEST_F(Forwarding, WithTheOptionsOffTheRequestIsByteExactAsBefore)
{
    RawHttpServer server;
    AppState.serverPort = server.port();
    g_smsQueue.Push(MakeStamped("8613912345678", "hello world", "26121420000032"));
    ForwardQueuedMessages(g_smsQueue);
    ASSERT_EQ(server.RequestCount(), 1u);
    const auto got = server.Requests()[0];
    EXPECT_EQ(got.head, "GET /smsrecv.do?operateType=recv&user=operator&mobile=13912345678&content=hello%20world "
                        "HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                        "User-Agent: OrvAgent/1.0\r\n\r\n");
    EXPECT_EQ(got.body, "");
}

// A message whose answer was lost goes again with the same id, also after a restart that
// reads it back from the journal; another message with the same text has another id, and a
// long message one id for its joined text.
TEST_F(Forwarding, TheIdOfAMessageStaysTheSameAcrossRetriesAndARestart)
{
    RawHttpServer server;
    AppState.serverPort = server.port();
    AppState.extraFields = true;
    char pattern[] = "/tmp/kavo-ids-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::time_t now = std::time(nullptr);
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        CLongMessages held;
        EXPECT_TRUE(queue.Push(MakeStamped("8613912345678", "same text", "26121420000032")));
        EXPECT_TRUE(queue.Push(MakeStamped("8613912345678", "same text", "261214200500A0")));
        EXPECT_TRUE(queue.Push(MakeStampedPart(1)));
        EXPECT_TRUE(queue.Push(MakeStampedPart(2)));
        // The service takes the first message, and its answer is lost: twice.
        server.SetReply(RawReply::Close());
        EXPECT_TRUE(ForwardQueuedMessages(queue, held, now).refused);
        EXPECT_TRUE(ForwardQueuedMessages(queue, held, now + 1).refused);
        // The program ends here; what it took off the SIM is only in the journal.
        for (SmsRecord* rec : held.TakeAll())
            delete rec;
    }
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        CLongMessages held;
        server.SetReply(RawReply::Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        EXPECT_EQ(ForwardQueuedMessages(queue, held, now + 60).delivered, 3);
    }
    std::filesystem::remove_all(dir);

    const auto got = server.Requests();
    ASSERT_EQ(got.size(), 5u);
    std::vector<std::string> ids;
    for (const auto& r : got) {
        ids.push_back(RawParam(r.RequestLine(), "id"));
        EXPECT_EQ(ids.back().size(), 32u) << r.RequestLine();
        EXPECT_EQ(RawParam(r.RequestLine(), "modem"), "460001234567890");
        // The extra fields come after the others.
        EXPECT_LT(r.RequestLine().find("&content="), r.RequestLine().find("&id=")) << r.RequestLine();
    }
    EXPECT_EQ(ids[0], ids[1]);  // retried after a lost answer
    EXPECT_EQ(ids[0], ids[2]);  // and after the restart
    EXPECT_NE(ids[2], ids[3]);  // the same text sent at another time
    EXPECT_NE(ids[3], ids[4]);
    EXPECT_EQ(RawParam(got[2].RequestLine(), "sent"), "2026-12-14T20%3A00%3A00%2B08%3A00");
    EXPECT_EQ(RawParam(got[3].RequestLine(), "sent"), "2026-12-14T20%3A05%3A00-05%3A00");
    EXPECT_EQ(RawParam(got[4].RequestLine(), "content"), "long%20one%2C%20joined");

    // The joined message's id stands for both its parts.
    const std::vector<SmsRecord*> parts = {MakeStampedPart(1), MakeStampedPart(2)};
    EXPECT_EQ(ids[4], MessageId(parts));
    for (SmsRecord* part : parts)
        delete part;
}

// A certificate refused while forwarding: the status line names the host and the reason,
// nothing reaches the service and the message waits. With the CA file it goes, signed.
TEST_F(Forwarding, OverHttpsARefusedCertificateIsShownAndASignedForwardGoesWithTheCaFile)
{
    kavo::test::TestCa ca;
    char pattern[] = "/tmp/kavo-fwd-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string caFile = std::string(pattern) + "/ca.pem";
    ca.WriteCert(caFile);
    HttpStub tls(ca.Issue({}, {"127.0.0.1"}));
    // A handshake under a loaded machine's sanitizers may stall past the fixture's second.
    CHttpRequest::SetTimeouts(10000ms, 10s);
    AppState.serverAddress = "https://127.0.0.1:" + std::to_string(tls.port());
    AppState.serverPort = stub.port();  // a URL's own port holds
    AppState.serviceSecurity.signingSecret = "forwarding-secret";
    std::mutex lock;
    std::vector<std::string> status;
    SetStatusSink([&](const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        status.push_back(text);
    });

    g_smsQueue.Push(MakeRecord("8613912345678", "over tls"));
    EXPECT_TRUE(ForwardQueuedMessages(g_smsQueue).refused);
    EXPECT_EQ(tls.RequestCount(), 0u);
    EXPECT_EQ(stub.RequestCount(), 0u);
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].rfind("转发失败: HTTPS证书验证失败: 127.0.0.1: 证书不受信任 (", 0), 0u) << status[0];
    }

    AppState.serviceSecurity.caFile = caFile;
    EXPECT_EQ(ForwardQueuedMessages(g_smsQueue).delivered, 1);
    SetStatusSink(nullptr);
    ASSERT_EQ(tls.RequestCount(), 1u);
    const StubRequest got = tls.Requests()[0];
    EXPECT_EQ(got.Param("content"), "over tls");
    EXPECT_FALSE(got.HasParam("id"));
    EXPECT_EQ(got.Header("X-Kavo-Signature"),
              RequestSignature("forwarding-secret", got.Header("X-Kavo-Timestamp"), "GET", got.target, ""));
    std::filesystem::remove_all(pattern);
}

// The waits after refusals in a row: 1 s, doubling up to a minute; a delivery starts over.
TEST(RetrySchedule, DoublesUpToAMinuteAndStartsOverAfterADelivery)
{
    CRetrySchedule schedule;
    std::vector<int> waits;
    for (int i = 0; i < 9; ++i)
        waits.push_back(schedule.NextWaitMs());
    EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    schedule.Reset();
    EXPECT_EQ(schedule.NextWaitMs(), 1000);
    EXPECT_EQ(schedule.NextWaitMs(), 2000);
}
