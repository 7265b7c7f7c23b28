// The queue's journal: records survive the program, keep their order and bytes, leave
// only when released; an unusable journal keeps messages flowing and on the SIM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "modem/sms_queue.h"
#include "receiver/global.h"
#include "receiver/message_fields.h"
#include "receiver/sms_journal.h"

namespace fs = std::filesystem;

namespace {

// No file of this process may grow beyond the journal's write-ahead log as it is now (root
// too is bound by it), for as long as this lives: the disk is full for the journal.
class DiskFull {
public:
    explicit DiskFull(const std::string& dir)
    {
        m_ok = getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        m_oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit tight = m_saved;
        tight.rlim_cur = static_cast<rlim_t>(fs::file_size(dir + "/smsqueue.db-wal"));
        m_ok = m_ok && setrlimit(RLIMIT_FSIZE, &tight) == 0;
    }
    ~DiskFull() { Room(); }
    DiskFull(const DiskFull&) = delete;
    DiskFull& operator=(const DiskFull&) = delete;
    bool ok() const { return m_ok; }
    // Room again.
    void Room()
    {
        if (m_restored)
            return;
        m_restored = true;
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_oldHandler);
    }

private:
    struct rlimit m_saved {};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
    bool m_restored = false;
};

SmsRecord* MakeRecord(const char* sender, const std::string& text, const char* scTime = "20081231142530",
                      int32_t simIndex = 1)
{
    auto* rec = new SmsRecord;
    rec->simIndex = simIndex;
    std::snprintf(rec->sender, sizeof rec->sender, "%s", sender);
    std::memcpy(rec->text, text.data(), text.size());
    rec->textLength = static_cast<int32_t>(text.size());
    std::snprintf(rec->receiptTime, sizeof rec->receiptTime, "20261214120001");
    std::snprintf(rec->scTime, sizeof rec->scTime, "%s", scTime);
    return rec;
}

std::string TextOf(const SmsRecord& rec)
{
    return std::string(rec.text, static_cast<size_t>(rec.textLength));
}

// Pops everything, keeping copies of the texts, and releases nothing.
std::vector<SmsRecord*> Drain(CMyDatabase& queue)
{
    std::vector<SmsRecord*> out;
    while (SmsRecord* rec = queue.Pop())
        out.push_back(rec);
    return out;
}

std::vector<std::string> DrainTexts(CMyDatabase& queue)
{
    std::vector<std::string> texts;
    for (SmsRecord* rec : Drain(queue)) {
        texts.push_back(TextOf(*rec));
        queue.Release(rec);
    }
    return texts;
}

class StatusLines {
public:
    StatusLines()
    {
        SetStatusSink([this](const std::string& text) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back(text);
        });
    }
    ~StatusLines() { SetStatusSink(nullptr); }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kavo-journal-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string m_dir;
};

// GBK bytes, a text with a zero byte inside (septet value 0 is '@'), an empty text.
const std::string kGbkText = "\xc4\xe3\xba\xc3\xa3\xac\xca\xc0\xbd\xe7";  // 你好，世界
const std::string kZeroInside = std::string("AB\0CD", 5);

TEST_F(JournalTest, ReloadGivesTheRecordsInOrderWithTheirBytes)
{
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        // People's messages: for the program's user only.
        EXPECT_EQ(fs::status(m_dir + "/smsqueue.db").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        ASSERT_TRUE(queue.Push(MakeRecord("8613912345678", kGbkText, "20081231142530", 130)));
        ASSERT_TRUE(queue.Push(MakeRecord("10086", "delivered")));
        ASSERT_TRUE(queue.Push(MakeRecord("8613900000000", kZeroInside)));
        ASSERT_TRUE(queue.Push(MakeRecord("", "")));
        // The first is refused and pushed back, the second delivered.
        SmsRecord* refused = queue.Pop();
        ASSERT_EQ(TextOf(*refused), kGbkText);
        EXPECT_TRUE(queue.Push(refused));
        SmsRecord* delivered = queue.Pop();
        ASSERT_EQ(TextOf(*delivered), "delivered");
        queue.Release(delivered);
        // What is still queued stays in the journal when the program ends.
    }

    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        std::vector<SmsRecord*> loaded = Drain(queue);
        ASSERT_EQ(loaded.size(), 3u);
        EXPECT_EQ(TextOf(*loaded[0]), kZeroInside);
        EXPECT_STREQ(loaded[0]->sender, "8613900000000");
        EXPECT_EQ(TextOf(*loaded[1]), "");
        EXPECT_STREQ(loaded[1]->sender, "");
        EXPECT_EQ(TextOf(*loaded[2]), kGbkText);
        EXPECT_EQ(loaded[2]->text[kGbkText.size()], '\0');
        EXPECT_STREQ(loaded[2]->sender, "8613912345678");
        EXPECT_STREQ(loaded[2]->receiptTime, "20261214120001");
        EXPECT_STREQ(loaded[2]->scTime, "20081231142530");
        EXPECT_EQ(loaded[2]->simIndex, 130);
        for (SmsRecord* rec : loaded) {
            EXPECT_NE(rec->journalId, 0);
            EXPECT_EQ(rec->next, nullptr);
            queue.Release(rec);
        }
    }

    // Released records are gone for good.
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, m_dir));
    EXPECT_EQ(queue.Pop(), nullptr);
}

// Parts of a long message keep their place in their group across a restart, status reports
// and raw user data their kind, and every record its whole time stamp and the SIM's IMSI (its
// message id rests on them); a journal written before these were kept gains the columns and
// reads its records as received texts of their own, without them.
TEST_F(JournalTest, RecordsKeepTheirGroupAndKindAndOldFilesAreTakenOver)
{
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir + "/smsqueue.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE queue (id INTEGER PRIMARY KEY, seq INTEGER NOT NULL, sender BLOB NOT NULL,"
                               " text BLOB NOT NULL, text_length INTEGER NOT NULL, receipt_time BLOB NOT NULL,"
                               " sc_time BLOB NOT NULL, sim_index INTEGER NOT NULL DEFAULT 0);"
                               "INSERT INTO queue VALUES (1, 1, '10086', 'old', 3, '20261214120001', '20261214', 4);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        chmod((m_dir + "/smsqueue.db").c_str(), 0600);
    }
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        SmsRecord* part = MakeRecord("8613912345678", "second half", "20081231142530", 5);
        part->concatRef = 0xBEEF;
        part->concatRefBits = 16;
        part->concatTotal = 2;
        part->concatSeq = 2;
        std::snprintf(part->scts, sizeof part->scts, "081231142530A3");
        std::snprintf(part->imsi, sizeof part->imsi, "460001234567890");
        ASSERT_TRUE(queue.Push(part));
        SmsRecord* report = MakeRecord("8613912345678", "", "20081231142531", 6);
        report->kind = RecordKind::StatusReport;
        ASSERT_TRUE(queue.Push(report));
        SmsRecord* data = MakeRecord("10086", std::string("\x01\x06$app", 6), "20081231142532", 7);
        data->userData = UserDataKind::EightBitData;
        ASSERT_TRUE(queue.Push(data));
    }
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, m_dir));
    std::vector<SmsRecord*> loaded = Drain(queue);
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(TextOf(*loaded[0]), "old");
    EXPECT_EQ(loaded[0]->concatTotal, 0);
    EXPECT_STREQ(loaded[0]->scts, "");
    EXPECT_STREQ(loaded[0]->imsi, "");
    EXPECT_EQ(loaded[0]->kind, RecordKind::Received);
    EXPECT_EQ(loaded[0]->userData, UserDataKind::Text);
    EXPECT_EQ(loaded[1]->kind, RecordKind::Received);
    EXPECT_EQ(loaded[2]->kind, RecordKind::StatusReport);
    EXPECT_EQ(loaded[2]->simIndex, 6);
    EXPECT_EQ(loaded[3]->userData, UserDataKind::EightBitData);
    EXPECT_EQ(TextOf(*loaded[3]), std::string("\x01\x06$app", 6));
    EXPECT_EQ(TextOf(*loaded[1]), "second half");
    EXPECT_EQ(loaded[1]->concatRef, 0xBEEF);
    EXPECT_EQ(loaded[1]->concatRefBits, 16);
    EXPECT_EQ(loaded[1]->concatTotal, 2);
    EXPECT_EQ(loaded[1]->concatSeq, 2);
    EXPECT_STREQ(loaded[1]->scts, "081231142530A3");
    EXPECT_STREQ(loaded[1]->imsi, "460001234567890");
    for (SmsRecord* rec : loaded)
        queue.Release(rec);
}

// A message that an earlier version journalled (no IMSI, the time stamp without its zone) and
// that is delivered after the update: its copy, listed now with the SIM's IMSI and the whole
// time stamp, is the same message, also after a restart.
TEST_F(JournalTest, MessageJournalledByAnEarlierVersionIsKnownOnceDelivered)
{
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir + "/smsqueue.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE queue (id INTEGER PRIMARY KEY, seq INTEGER NOT NULL, sender BLOB NOT NULL,"
                               " text BLOB NOT NULL, text_length INTEGER NOT NULL, receipt_time BLOB NOT NULL,"
                               " sc_time BLOB NOT NULL, sim_index INTEGER NOT NULL DEFAULT 0);"
                               "INSERT INTO queue VALUES (1, 1, '8613900000001', 'old', 3, '20261214120001',"
                               " '20081231142530', 4);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        chmod((m_dir + "/smsqueue.db").c_str(), 0600);
    }
    auto listedNow = [] {
        SmsRecord* rec = MakeRecord("8613900000001", "old", "20081231142530", 4);
        std::snprintf(rec->scts, sizeof rec->scts, "081231142530A3");
        std::snprintf(rec->imsi, sizeof rec->imsi, "460001234567890");
        return rec;
    };
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        EXPECT_TRUE(queue.Push(listedNow()));  // still held
        EXPECT_EQ(DrainTexts(queue), std::vector<std::string>{"old"});
        EXPECT_TRUE(queue.Push(listedNow()));  // delivered
        EXPECT_TRUE(DrainTexts(queue).empty());
        queue.SetJournal(nullptr);
    }
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, m_dir));
    EXPECT_TRUE(queue.Push(listedNow()));
    EXPECT_TRUE(DrainTexts(queue).empty());
    queue.SetJournal(nullptr);
}

// A Push is on disk before it returns: a program killed right after it keeps the record.
TEST_F(JournalTest, PushIsOnDiskWhenItReturns)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CMyDatabase& queue = *new CMyDatabase;
        CSmsJournal& journal = *new CSmsJournal;
        if (!journal.Attach(queue, m_dir))
            _exit(2);
        queue.Push(MakeRecord("8613900000001", "first"));
        queue.Push(MakeRecord("8613900000002", "second"));
        queue.Push(MakeRecord("8613900000003", "third"));
        queue.Release(queue.Pop());
        SmsRecord* refused = queue.Pop();
        queue.Push(refused);
        raise(SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, m_dir));
    EXPECT_EQ(DrainTexts(queue), (std::vector<std::string>{"third", "second"}));
}

// A message that the listing pass finds again while the queue holds it (its SIM copy was
// not deleted: a kill before the delete, or a failed read) is not queued twice; its SIM
// copy may go, the journal holds it.
TEST_F(JournalTest, MessageListedAgainIsNotQueuedTwice)
{
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        ASSERT_TRUE(queue.Push(MakeRecord("8613900000001", "one")));
        EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "one")));
        // Same sender and text, another time stamp: another message.
        EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "one", "20081231142531")));
        // All the same but lying beside it on the SIM: a copy of the same message.
        EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "one", "20081231142530", 2)));
        // Parts of a long message with equal text: other messages.
        for (int32_t seq : {1, 2}) {
            SmsRecord* part = MakeRecord("8613900000001", "one", "20081231142530", 3 + seq);
            part->concatRef = 7;
            part->concatTotal = 2;
            part->concatSeq = seq;
            EXPECT_TRUE(queue.Push(part));
        }
    }
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, m_dir));
    // After a restart, the copy still on the SIM meets the journalled one.
    EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "one")));
    SmsRecord* first = queue.Pop();
    ASSERT_NE(first, nullptr);
    queue.Release(first);
    // Delivered, but its SIM copy could not be deleted: not forwarded again.
    EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "one")));
    EXPECT_EQ(DrainTexts(queue), (std::vector<std::string>{"one", "one", "one"}));
}

TEST_F(JournalTest, PushBeforeTheImsiWaitsForItAndKeepsItAcrossACrash)
{
    const std::string imsi = "460001234567890";
    // The copy a modem stores of a push left unacknowledged is read with the SIM's IMSI: the
    // service must see the push under that copy's id.
    SmsRecord* storedCopy = MakeRecord("8613900000001", "pushed", "20081231142530", 3);
    std::snprintf(storedCopy->imsi, sizeof storedCopy->imsi, "%s", imsi.c_str());
    const std::string storedId = MessageId({storedCopy});
    delete storedCopy;
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        ASSERT_TRUE(queue.Push(MakeRecord("8613900000001", "pushed", "20081231142530", kNoStorageCopy), true));
        ASSERT_TRUE(queue.Push(MakeRecord("8613900000002", "listed behind it")));
        // Neither it nor what queued behind it goes before the start has read the IMSI.
        EXPECT_EQ(queue.Pop(), nullptr);
        EXPECT_EQ(queue.Summary().count, 2);
        queue.SimImsiRead(imsi);
        SmsRecord* first = queue.Pop();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(TextOf(*first), "pushed");
        EXPECT_EQ(MessageId({first}), storedId);
        queue.PushFront(first);  // refused by the service; then the program is killed
    }
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, m_dir));
    std::vector<SmsRecord*> restored = Drain(queue);
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(TextOf(*restored[0]), "pushed");
    EXPECT_EQ(MessageId({restored[0]}), storedId);
    for (SmsRecord* rec : restored)
        queue.Release(rec);

    // A start that could read no IMSI lets the push go as it is.
    ASSERT_TRUE(queue.Push(MakeRecord("8613900000003", "no IMSI to be had", "20081231142530", kNoStorageCopy), true));
    EXPECT_EQ(queue.Pop(), nullptr);
    queue.SimImsiRead("");
    SmsRecord* bare = queue.Pop();
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(TextOf(*bare), "no IMSI to be had");
    EXPECT_EQ(std::string(bare->imsi), "");
    queue.Release(bare);
}

TEST_F(JournalTest, UnusableJournalSaysSoOnceAndKeepsMessagesOnTheSim)
{
    // A folder below a regular file cannot be made, not even by root.
    std::ofstream(m_dir + "/file") << "x";
    StatusLines status;
    CMyDatabase queue;
    CSmsJournal journal;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(journal.Attach(queue, m_dir + "/file/sub"));

    // Every pass lists the message again: queued once, never deleted from the SIM.
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_FALSE(queue.Push(MakeRecord("8613900000001", "kept on the SIM")));
        EXPECT_FALSE(queue.Push(MakeRecord("8613900000002", "another")));
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("smsqueue.db"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ASSERT_EQ(status.Lines().size(), 1u);
    EXPECT_NE(status.Lines()[0].find("SIM"), std::string::npos);

    // Forwarding refused: back to the end, still not durable.
    SmsRecord* refused = queue.Pop();
    ASSERT_NE(refused, nullptr);
    EXPECT_FALSE(queue.Push(refused));
    EXPECT_FALSE(queue.Push(MakeRecord("8613900000001", "kept on the SIM")));
    std::vector<SmsRecord*> queued = Drain(queue);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(TextOf(*queued[0]), "another");
    EXPECT_EQ(TextOf(*queued[1]), "kept on the SIM");
    for (SmsRecord* rec : queued)
        queue.Release(rec);

    // Delivered: the next listing may delete the SIM copy, and it is not forwarded again.
    EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "kept on the SIM")));
    EXPECT_EQ(queue.Pop(), nullptr);
    EXPECT_EQ(status.Lines().size(), 1u);
}

// The disk fills up while the program runs: what is journalled stays, new messages stay
// on the SIM, each queued once, and it is said once; once there is room they are journalled.
TEST_F(JournalTest, WriteFailureWhileRunningKeepsNewMessagesOnTheSim)
{
    StatusLines status;
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        ASSERT_TRUE(queue.Push(MakeRecord("8613900000001", "before")));

        DiskFull full(m_dir);
        ASSERT_TRUE(full.ok());
        ::testing::internal::CaptureStderr();
        bool firstPush = queue.Push(MakeRecord("8613900000002", "during"));
        bool secondPush = queue.Push(MakeRecord("8613900000002", "during"));
        std::string err = ::testing::internal::GetCapturedStderr();
        full.Room();

        EXPECT_FALSE(firstPush);
        EXPECT_FALSE(secondPush);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(status.Lines().size(), 1u);

        // Room again: new messages are journalled once more, and the one held in memory
        // with them.
        EXPECT_TRUE(queue.Push(MakeRecord("8613900000003", "after")));
        // The program ends with all three queued.
    }
    // All three are in the journal; the copy still on the SIM is the same message.
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, m_dir));
    EXPECT_TRUE(queue.Push(MakeRecord("8613900000002", "during")));
    EXPECT_EQ(DrainTexts(queue), (std::vector<std::string>{"before", "during", "after"}));
}

// A disk that is full when delivered messages are marked: the marks wait in memory and are
// written once there is room, with the records' removal; meanwhile the copies listed again
// are not queued and may go. After a restart nothing comes back and no copy is new. A
// program that ends before there is room has removed nothing: its records come back (sent
// again rather than lost).
TEST_F(JournalTest, DeliveryMarkRefusedByAFullDiskIsWrittenLater)
{
    const std::vector<std::string> texts = {"one", "two", "three", "four"};
    auto listing = [&texts](CMyDatabase& queue) {
        int safe = 0;
        for (size_t i = 0; i < texts.size(); ++i)
            safe += queue.Push(MakeRecord("8613900000001", texts[i], "20081231142530", static_cast<int32_t>(i + 1)));
        return safe;
    };
    for (const bool roomAgain : {true, false}) {
        SCOPED_TRACE(roomAgain ? "room again before the end" : "full to the end");
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        StatusLines status;
        {
            CMyDatabase queue;
            CSmsJournal journal;
            ASSERT_TRUE(journal.Attach(queue, m_dir));
            EXPECT_EQ(listing(queue), 4);

            DiskFull full(m_dir);
            ASSERT_TRUE(full.ok());
            ::testing::internal::CaptureStderr();
            const std::vector<std::string> delivered = DrainTexts(queue);
            const int safeWhileFull = listing(queue);  // their copies, listed again
            const std::vector<std::string> queuedWhileFull = DrainTexts(queue);
            const bool writtenWhileFull = queue.RetryPending();
            const std::string err = ::testing::internal::GetCapturedStderr();
            full.Room();

            EXPECT_EQ(delivered, texts);
            EXPECT_EQ(safeWhileFull, 4);
            EXPECT_TRUE(queuedWhileFull.empty());
            EXPECT_FALSE(writtenWhileFull);
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            if (roomAgain) {
                EXPECT_TRUE(queue.RetryPending());
                queue.SimCopyDeleted(2);
            }
            queue.SetJournal(nullptr);
        }
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        EXPECT_EQ(DrainTexts(queue), roomAgain ? std::vector<std::string>{} : texts);
        EXPECT_EQ(listing(queue), 4);
        EXPECT_TRUE(DrainTexts(queue).empty());
        queue.SetJournal(nullptr);
    }
}

// A damaged file is kept under another name, said, and a fresh journal begun.
TEST_F(JournalTest, DamagedFileIsMovedAsideNotDeleted)
{
    const std::string garbage(4096, '\x5a');
    std::ofstream(m_dir + "/smsqueue.db", std::ios::binary) << garbage;
    StatusLines status;
    CMyDatabase queue;
    CSmsJournal journal;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(journal.Attach(queue, m_dir));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("damaged"), std::string::npos) << err;
    EXPECT_EQ(status.Lines().size(), 1u);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(m_dir))
        if (entry.path().filename().string().starts_with("smsqueue.db.damaged-"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

    EXPECT_TRUE(queue.Push(MakeRecord("8613900000001", "after the damage")));
    EXPECT_EQ(DrainTexts(queue), (std::vector<std::string>{"after the damage"}));
}

// Damage that leaves the records readable: they are taken over into the fresh journal.
TEST_F(JournalTest, RecordsOfADamagedFileAreSaved)
{
    {
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        for (const char* text : {"first", "second", "third"})
            ASSERT_TRUE(queue.Push(MakeRecord("8613900000001", text)));
        queue.Push(queue.Pop());  // refused: now second, third, first
    }
    // Overwrite the order index's page.
    const std::string path = m_dir + "/smsqueue.db";
    int64_t pageSize = 0, indexPage = 0;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT (SELECT page_size FROM pragma_page_size), rootpage FROM sqlite_master "
                               "WHERE name = 'queue_seq';", -1, &stmt, nullptr);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        pageSize = sqlite3_column_int64(stmt, 0);
        indexPage = sqlite3_column_int64(stmt, 1);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    ASSERT_GT(indexPage, 1);
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((indexPage - 1) * pageSize);
        const std::string junk(static_cast<size_t>(pageSize), '\xff');
        file.write(junk.data(), pageSize);
    }

    {
        CMyDatabase queue;
        CSmsJournal journal;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(journal.Attach(queue, m_dir));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("取回3条"), std::string::npos) << err;
    }
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(m_dir))
        aside += entry.path().filename().string().starts_with("smsqueue.db.damaged-");
    EXPECT_EQ(aside, 1);
    CMyDatabase queue;
    CSmsJournal journal;
    ASSERT_TRUE(journal.Attach(queue, m_dir));
    EXPECT_EQ(DrainTexts(queue), (std::vector<std::string>{"second", "third", "first"}));
}

// Two programs in one folder: the second must not forward the first one's records.
TEST_F(JournalTest, SecondOwnerWorksInMemory)
{
    CMyDatabase first;
    CSmsJournal firstJournal;
    ASSERT_TRUE(firstJournal.Attach(first, m_dir));
    ASSERT_TRUE(first.Push(MakeRecord("8613900000001", "owned by the first")));

    CMyDatabase second;
    CSmsJournal secondJournal;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(secondJournal.Attach(second, m_dir));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.Pop(), nullptr);
    EXPECT_FALSE(second.Push(MakeRecord("8613900000009", "memory only")));
    EXPECT_EQ(DrainTexts(second), (std::vector<std::string>{"memory only"}));
    EXPECT_EQ(DrainTexts(first), (std::vector<std::string>{"owned by the first"}));
}

} // namespace

// A message handed over directly exists nowhere else: one that a full disk kept out of the
// journal is written there once there is room (the forwarder asks every few seconds), so a
// crash after that no longer loses it.
TEST_F(JournalTest, PushHeldInMemoryByAFullDiskIsJournalledOnceThereIsRoom)
{
    for (const bool roomAgain : {true, false}) {
        SCOPED_TRACE(roomAgain ? "room again before the crash" : "full until the crash");
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        StatusLines status;
        {
            CMyDatabase queue;
            CSmsJournal journal;
            ASSERT_TRUE(journal.Attach(queue, m_dir));
            ASSERT_TRUE(queue.Push(MakeRecord("8613900000001", "before")));

            DiskFull full(m_dir);
            ASSERT_TRUE(full.ok());
            ::testing::internal::CaptureStderr();
            const bool pushed = queue.Push(MakeRecord("8613900000002", "pushed", "20081231142531", kNoStorageCopy));
            const bool retriedWhileFull = queue.RetryPending();
            (void)::testing::internal::GetCapturedStderr();
            full.Room();

            EXPECT_FALSE(pushed);
            EXPECT_FALSE(retriedWhileFull);
            if (roomAgain) {
                EXPECT_TRUE(queue.RetryPending());
            }
            // The process dies here: nothing is released, the queue's memory is gone.
            queue.SetJournal(nullptr);
            while (SmsRecord* rec = queue.Pop())
                delete rec;
        }
        CMyDatabase queue;
        CSmsJournal journal;
        ASSERT_TRUE(journal.Attach(queue, m_dir));
        EXPECT_EQ(DrainTexts(queue), roomAgain ? (std::vector<std::string>{"before", "pushed"})
                                               : std::vector<std::string>{"before"});
        queue.SetJournal(nullptr);
    }
}
