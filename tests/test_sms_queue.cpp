// The received-message queue keeps its order and its Push/Pop semantics with and without
// the journal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "modem/sms_queue.h"
#include "receiver/sms_journal.h"

namespace {

enum class Journal { None, Working, Unusable };

void PrintTo(Journal journal, std::ostream* out)
{
    *out << (journal == Journal::None ? "none" : journal == Journal::Working ? "working" : "unusable");
}

SmsRecord* MakeRecord(const char* sender, const char* text)
{
    auto* rec = new SmsRecord;
    std::snprintf(rec->sender, sizeof rec->sender, "%s", sender);
    rec->textLength = std::snprintf(rec->text, sizeof rec->text, "%s", text);
    std::snprintf(rec->receiptTime, sizeof rec->receiptTime, "20261214120000");
    std::snprintf(rec->scTime, sizeof rec->scTime, "20261214115959");
    return rec;
}

class QueueOrder : public ::testing::TestWithParam<Journal> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kavo-queue-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        if (GetParam() == Journal::Working) {
            ASSERT_TRUE(m_journal.Attach(m_queue, m_dir));
        } else if (GetParam() == Journal::Unusable) {
            // A folder below a regular file cannot exist, not even for root.
            std::FILE* f = std::fopen((m_dir + "/file").c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(m_journal.Attach(m_queue, m_dir + "/file/sub"));
            ::testing::internal::GetCapturedStderr();
        }
    }
    void TearDown() override
    {
        while (SmsRecord* rec = m_queue.Pop())
            m_queue.Release(rec);
        std::filesystem::remove_all(m_dir);
    }
    bool Durable() const { return GetParam() != Journal::Unusable; }

    std::string m_dir;
    CMyDatabase m_queue;
    CSmsJournal m_journal;
};

TEST_P(QueueOrder, EmptyQueuePopsNull)
{
    EXPECT_EQ(m_queue.Pop(), nullptr);
}

TEST_P(QueueOrder, PopsInPushOrderThenNull)
{
    SmsRecord* a = MakeRecord("8613900000001", "AA first");
    SmsRecord* b = MakeRecord("8613900000002", "BB second");
    SmsRecord* c = MakeRecord("8613900000003", "CC third");
    EXPECT_EQ(m_queue.Push(a), Durable());
    EXPECT_EQ(m_queue.Push(b), Durable());
    EXPECT_EQ(m_queue.Push(c), Durable());
    for (SmsRecord* expected : {a, b, c}) {
        SmsRecord* got = m_queue.Pop();
        ASSERT_EQ(got, expected);
        EXPECT_EQ(got->next, nullptr);
        m_queue.Release(got);
    }
    EXPECT_EQ(m_queue.Pop(), nullptr);
}

TEST_P(QueueOrder, PushedBackRecordGoesToTheEnd)
{
    SmsRecord* a = MakeRecord("8613900000001", "AA first");
    SmsRecord* b = MakeRecord("8613900000002", "BB second");
    m_queue.Push(a);
    m_queue.Push(b);
    SmsRecord* taken = m_queue.Pop();
    ASSERT_EQ(taken, a);
    EXPECT_EQ(m_queue.Push(taken), Durable());
    EXPECT_EQ(m_queue.Pop(), b);
    EXPECT_EQ(m_queue.Pop(), a);
    EXPECT_EQ(m_queue.Pop(), nullptr);
    m_queue.Release(a);
    m_queue.Release(b);
}

// What waits for the service, as the daemon's status file shows it: the count and the
// earliest receipt time; with a journal a record being forwarded (popped) still counts.
TEST_P(QueueOrder, SummaryCountsWhatWaits)
{
    EXPECT_EQ(m_queue.Summary().count, 0);
    EXPECT_EQ(m_queue.Summary().oldestReceipt, "");
    SmsRecord* a = MakeRecord("8613900000001", "AA first");
    SmsRecord* b = MakeRecord("8613900000002", "BB second");
    std::snprintf(b->receiptTime, sizeof b->receiptTime, "20261214110000");
    m_queue.Push(a);
    m_queue.Push(b);
    EXPECT_EQ(m_queue.Summary().count, 2);
    EXPECT_EQ(m_queue.Summary().oldestReceipt, "20261214110000");

    SmsRecord* taken = m_queue.Pop();
    ASSERT_EQ(taken, a);
    const bool tracked = GetParam() != Journal::None;
    EXPECT_EQ(m_queue.Summary().count, tracked ? 2 : 1);
    SmsRecord* second = m_queue.Pop();
    EXPECT_EQ(m_queue.Summary().count, tracked ? 2 : 0);
    EXPECT_EQ(m_queue.Summary().oldestReceipt, tracked ? "20261214110000" : "");
    m_queue.Release(second);
    EXPECT_EQ(m_queue.Summary().count, tracked ? 1 : 0);
    EXPECT_EQ(m_queue.Summary().oldestReceipt, tracked ? "20261214120000" : "");
    m_queue.Push(taken);  // refused: back in the queue
    EXPECT_EQ(m_queue.Summary().count, 1);
    m_queue.Release(m_queue.Pop());
    EXPECT_EQ(m_queue.Summary().count, 0);
    EXPECT_EQ(m_queue.Summary().oldestReceipt, "");
}

// A record given back after a refused forward goes before the records queued meanwhile.
TEST_P(QueueOrder, GivenBackRecordStaysFirst)
{
    SmsRecord* a = MakeRecord("8613900000001", "AA first");
    SmsRecord* b = MakeRecord("8613900000002", "BB second");
    SmsRecord* c = MakeRecord("8613900000003", "CC third");
    m_queue.Push(a);
    m_queue.Push(b);
    SmsRecord* taken = m_queue.Pop();
    ASSERT_EQ(taken, a);
    EXPECT_FALSE(m_queue.Empty());
    m_queue.Push(c);
    m_queue.PushFront(taken);
    for (SmsRecord* expected : {a, b, c}) {
        SmsRecord* got = m_queue.Pop();
        ASSERT_EQ(got, expected);
        m_queue.Release(got);
    }
    EXPECT_TRUE(m_queue.Empty());
    // Given back to an empty queue, it is the only one.
    m_queue.Push(MakeRecord("8613900000004", "DD fourth"));
    SmsRecord* d = m_queue.Pop();
    EXPECT_TRUE(m_queue.Empty());
    m_queue.PushFront(d);
    m_queue.Push(MakeRecord("8613900000005", "EE fifth"));
    EXPECT_EQ(m_queue.Pop(), d);
    m_queue.Release(d);
}

INSTANTIATE_TEST_SUITE_P(Journal, QueueOrder,
                         ::testing::Values(Journal::None, Journal::Working, Journal::Unusable),
                         [](const auto& info) {
                             switch (info.param) {
                             case Journal::None: return std::string("InMemory");
                             case Journal::Working: return std::string("Journalled");
                             default: return std::string("JournalUnusable");
                             }
                         });

SmsRecord* AtIndex(int32_t index, SmsRecord* rec)
{
    rec->simIndex = index;
    return rec;
}

// How many records the queue holds; they stay, in their order.
int Held(CMyDatabase& queue)
{
    std::vector<SmsRecord*> all;
    while (SmsRecord* rec = queue.Pop())
        all.push_back(rec);
    for (SmsRecord* rec : all)
        queue.Push(rec);
    return static_cast<int>(all.size());
}

void ReleaseAll(CMyDatabase& queue)
{
    while (SmsRecord* rec = queue.Pop())
        queue.Release(rec);
}

// Runs sql on the journal file of a program that has ended.
void EditJournal(const std::string& dir, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/smsqueue.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// With a journal a message is known by its identity, not by where it lies: listed again,
// also after its delete was confirmed and after it was delivered, it is taken once; the
// journal remembers a delivered one across a restart of the program, while its copy may be
// on the modem and seven days after the copy went, at most the bound's number.
TEST(QueueWithJournal, DeliveredMessageIsKnownAcrossARestartForABoundedTime)
{
    char pattern[] = "/tmp/kavo-queue-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    auto same = [](int32_t index) { return AtIndex(index, MakeRecord("8613900000001", "same")); };
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        EXPECT_TRUE(queue.Push(same(3)));
        EXPECT_TRUE(queue.Push(same(3)));  // listed again
        EXPECT_TRUE(queue.Push(same(5)));  // a copy elsewhere
        EXPECT_EQ(Held(queue), 1);
        queue.SimCopyDeleted(3);
        EXPECT_TRUE(queue.Push(same(3)));  // its delete answered OK, and still it is listed
        EXPECT_EQ(Held(queue), 1);
        ReleaseAll(queue);  // delivered
        EXPECT_TRUE(queue.Push(same(3)));
        EXPECT_TRUE(queue.Push(AtIndex(kNoStorageCopy, MakeRecord("8613900000001", "same"))));
        EXPECT_EQ(Held(queue), 0);
        // Another message, delivered while its copy at 7 stays (its delete refused).
        EXPECT_TRUE(queue.Push(AtIndex(7, MakeRecord("8613900000002", "stays"))));
        ReleaseAll(queue);
        queue.SetJournal(nullptr);
    }
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        EXPECT_TRUE(queue.Push(same(3)));
        EXPECT_TRUE(queue.Push(AtIndex(7, MakeRecord("8613900000002", "stays"))));
        EXPECT_EQ(Held(queue), 0);
        queue.SimCopyDeleted(3);  // now gone, as the one at 5 before
        queue.SimCopyDeleted(5);
        queue.SetJournal(nullptr);
    }
    // Eight days on: the message whose copies went is forgotten; the one whose copy may still
    // be there is not.
    EditJournal(dir, "UPDATE delivered SET at = at - 8 * 24 * 3600;");
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        EXPECT_TRUE(queue.Push(AtIndex(7, MakeRecord("8613900000002", "stays"))));
        EXPECT_EQ(Held(queue), 0);
        EXPECT_TRUE(queue.Push(same(3)));
        EXPECT_EQ(Held(queue), 1);
        ReleaseAll(queue);
        queue.SetJournal(nullptr);
    }
    // Beyond the bound the oldest go, whatever their state.
    EditJournal(dir, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     + std::to_string(kDeliveredMostRemembered) +
                     ") INSERT INTO delivered (identity, at, gone) SELECT randomblob(32), strftime('%s','now'), 0 FROM n;");
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, dir));
        EXPECT_TRUE(queue.Push(AtIndex(7, MakeRecord("8613900000002", "stays"))));
        EXPECT_EQ(Held(queue), 1);
        ReleaseAll(queue);
        queue.SetJournal(nullptr);
    }
    std::filesystem::remove_all(dir);
}

// A message the modem handed over directly lies in no storage: handed over again, or stored
// and listed by the modem because its acknowledgement did not come, it is the message held
// (and the stored copy may go), before and after it was delivered, and after a restart of
// the program. Its parts with equal texts are parts all the same.
TEST(QueueWithJournal, MessageHandedOverDirectlyIsKnownAgainWhereverItComes)
{
    char pattern[] = "/tmp/kavo-queue-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    auto part = [](int seq, SmsRecord* rec) {
        rec->concatRef = 9;
        rec->concatTotal = 2;
        rec->concatSeq = seq;
        return rec;
    };
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, pattern));
        auto drain = [&](bool release) {
            std::vector<SmsRecord*> all;
            while (SmsRecord* rec = queue.Pop())
                all.push_back(rec);
            for (SmsRecord* rec : all)
                release ? queue.Release(rec) : void(queue.Push(rec));
            return static_cast<int>(all.size());
        };
        EXPECT_TRUE(queue.Push(AtIndex(kNoStorageCopy, MakeRecord("8613900000001", "flash"))));
        EXPECT_TRUE(queue.Push(AtIndex(kNoStorageCopy, MakeRecord("8613900000001", "flash"))));  // handed over again
        EXPECT_TRUE(queue.Push(AtIndex(4, MakeRecord("8613900000001", "flash"))));  // stored by the modem
        EXPECT_EQ(drain(false), 1);
        EXPECT_TRUE(queue.Push(part(1, AtIndex(kNoStorageCopy, MakeRecord("8613900000002", "same")))));
        EXPECT_TRUE(queue.Push(part(2, AtIndex(kNoStorageCopy, MakeRecord("8613900000002", "same")))));
        EXPECT_EQ(drain(false), 3);
        // A stored message of the same text is not one that was handed over.
        EXPECT_TRUE(queue.Push(AtIndex(5, MakeRecord("8613900000002", "same"))));
        EXPECT_EQ(drain(false), 4);

        EXPECT_EQ(drain(true), 4);  // delivered
        queue.SimCopyDeleted(4);    // the stored copy is gone: the message is still known
        EXPECT_TRUE(queue.Push(AtIndex(6, MakeRecord("8613900000001", "flash"))));
        EXPECT_TRUE(queue.Push(AtIndex(kNoStorageCopy, MakeRecord("8613900000001", "flash"))));
        EXPECT_TRUE(queue.Push(part(2, AtIndex(7, MakeRecord("8613900000002", "same")))));
        EXPECT_EQ(drain(false), 0);

        EXPECT_TRUE(queue.Push(AtIndex(kNoStorageCopy, MakeRecord("8613900000003", "kept over a restart"))));
        queue.SetJournal(nullptr);
        while (SmsRecord* rec = queue.Pop())
            delete rec;
    }
    CMyDatabase restarted;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(restarted, pattern));
    EXPECT_TRUE(restarted.Push(AtIndex(2, MakeRecord("8613900000003", "kept over a restart"))));
    std::vector<int32_t> indexes;
    while (SmsRecord* rec = restarted.Pop()) {
        indexes.push_back(rec->simIndex);
        restarted.Release(rec);
    }
    EXPECT_EQ(indexes, std::vector<int32_t> {kNoStorageCopy});
    restarted.SetJournal(nullptr);
    std::filesystem::remove_all(pattern);
}

// A record given back keeps its place in the journal: after a restart it is still first.
TEST(QueueWithJournal, GivenBackRecordKeepsItsPlaceOnDisk)
{
    char pattern[] = "/tmp/kavo-queue-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, pattern));
        queue.Push(AtIndex(1, MakeRecord("8613900000001", "refused")));
        queue.Push(AtIndex(2, MakeRecord("8613900000002", "waiting")));
        SmsRecord* refused = queue.Pop();
        queue.Push(AtIndex(3, MakeRecord("8613900000003", "newer")));
        queue.PushFront(refused);
    }
    CMyDatabase restarted;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(restarted, pattern));
    std::vector<std::string> texts;
    while (SmsRecord* rec = restarted.Pop()) {
        texts.emplace_back(rec->text, static_cast<size_t>(rec->textLength));
        restarted.Release(rec);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"refused", "waiting", "newer"}));
    restarted.SetJournal(nullptr);
    std::filesystem::remove_all(pattern);
}

// Without a journal (the port test tool, and the plain queue) a message listed twice is
// queued twice, as before.
TEST(QueueWithoutJournal, QueuesIdenticalRecordsAgain)
{
    CMyDatabase queue;
    EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "same text")));
    EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "same text")));
    int count = 0;
    while (SmsRecord* rec = queue.Pop()) {
        ++count;
        queue.Release(rec);
    }
    EXPECT_EQ(count, 2);
}

} // namespace
