#include "receiver/sms_journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "receiver/global.h"

namespace {

constexpr const char* kFileName = "smsqueue.db";

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS queue ("
    " id INTEGER PRIMARY KEY,"
    " seq INTEGER NOT NULL,"
    " sender BLOB NOT NULL,"
    " text BLOB NOT NULL,"
    " text_length INTEGER NOT NULL,"
    " receipt_time BLOB NOT NULL,"
    " sc_time BLOB NOT NULL,"
    " sim_index INTEGER NOT NULL DEFAULT 0,"
    " concat_ref INTEGER NOT NULL DEFAULT 0,"
    " concat_bits INTEGER NOT NULL DEFAULT 0,"
    " concat_total INTEGER NOT NULL DEFAULT 0,"
    " concat_seq INTEGER NOT NULL DEFAULT 0,"
    " record_kind INTEGER NOT NULL DEFAULT 0,"
    " user_data INTEGER NOT NULL DEFAULT 0,"
    " scts BLOB NOT NULL DEFAULT x'',"
    " imsi BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX IF NOT EXISTS queue_seq ON queue(seq);"
    // Files of earlier versions lack it; it starts empty.
    "CREATE TABLE IF NOT EXISTS delivered ("
    " identity BLOB PRIMARY KEY,"
    " at INTEGER NOT NULL,"
    " gone INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS delivered_at ON delivered(at);";

// Columns that files of earlier versions lack (those of long messages, of status reports and
// raw user data, the whole time stamp and the SIM's IMSI); added on open.
const char* const kLaterColumns[] = {"concat_ref", "concat_bits", "concat_total", "concat_seq",
                                     "record_kind", "user_data", "scts", "imsi"};
// Those of them that hold bytes, not numbers.
const char* const kLaterByteColumns[] = {"scts", "imsi"};

// Adds the later columns to a table that lacks them. False on a database error.
bool AddMissingColumns(sqlite3* db)
{
    // Column 1 of table_info is the column's name; it is copied at once, as SQLite's pointer holds
    // only until the next step.
    sqlite3_stmt* info = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA table_info(queue);", -1, &info, nullptr) != SQLITE_OK)
        return false;
    std::vector<std::string> have;
    while (sqlite3_step(info) == SQLITE_ROW)
        have.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info, 1)));
    sqlite3_finalize(info);
    // A new column must be added to kSchema for new files and to kLaterColumns for old ones, and
    // to kLaterByteColumns as well when it holds bytes.
    for (const char* column : kLaterColumns) {
        if (std::find(have.begin(), have.end(), column) != have.end())
            continue;
        const bool bytes = std::any_of(std::begin(kLaterByteColumns), std::end(kLaterByteColumns),
                                       [column](const char* b) { return std::strcmp(b, column) == 0; });
        // SQLite adds a NOT NULL column only with a default that is not null; the rows already
        // there then read as that default, 0 or an empty blob. A name cannot be bound as a
        // parameter, so it is joined into the text.
        const std::string alter = std::string("ALTER TABLE queue ADD COLUMN ") + column
            + (bytes ? " BLOB NOT NULL DEFAULT x'';" : " INTEGER NOT NULL DEFAULT 0;");
        if (sqlite3_exec(db, alter.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
    }
    return true;
}

bool IsDamage(int code)
{
    // The low byte of an extended code is its primary code: SQLITE_CORRUPT_VTAB, 267, becomes 11,
    // SQLITE_CORRUPT.
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A new file's directory entry must reach the disk as well as its contents.
void SyncDirectory(const std::string& dir)
{
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the buffer need not live until
// the statement runs.
void BindBytes(sqlite3_stmt* stmt, int column, const char* bytes, size_t count)
{
    // Empty blobs must not bind as NULL.
    sqlite3_bind_blob(stmt, column, count ? bytes : "", static_cast<int>(count), SQLITE_TRANSIENT);
}

// Copies at most capacity - 1 bytes and writes no closing zero itself, so the buffer must come
// zeroed. The blob is fetched before its size, the order SQLite advises; an empty one comes as a
// null pointer.
void ReadBytes(sqlite3_stmt* stmt, int column, char* out, size_t capacity)
{
    const void* bytes = sqlite3_column_blob(stmt, column);
    size_t count = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
    count = std::min(count, capacity - 1);  // keeps the closing zero
    if (bytes && count)
        std::memcpy(out, bytes, count);
}

// What the table keeps of an identity: its SHA-256, so that no text outlives its delivery.
std::string Digest(const std::string& identity)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr))
        return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// Raw data may hold zero bytes, so the stored length counts when it is longer than the text up to
// the first zero. For the bytes 05 00 03 with textLength 3, strnlen gives 1 and the result is 3.
// The cap leaves room for the closing zero on reading back.
size_t TextBytes(const SmsRecord& rec)
{
    size_t count = strnlen(rec.text, sizeof rec.text);
    if (rec.textLength > 0)
        count = std::max(count, static_cast<size_t>(rec.textLength));
    return std::min(count, sizeof rec.text - 1);
}

} // namespace

CSmsJournal::~CSmsJournal()
{
    Close();
}

void CSmsJournal::Close()
{
    sqlite3_finalize(m_append);
    sqlite3_finalize(m_move);
    sqlite3_finalize(m_remove);
    sqlite3_finalize(m_deliver);
    sqlite3_finalize(m_delivered);
    sqlite3_finalize(m_gone);
    sqlite3_finalize(m_imsi);
    m_append = m_move = m_remove = m_deliver = m_delivered = m_gone = m_imsi = nullptr;
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

namespace {

// What a journal that cannot be written means for the messages, as the status line says it.
// Without a row a message is forwarded from memory and its SIM copy kept (the queue's rule);
// a row not removed after its delivery brings the message again at the next start; a row
// not moved keeps its place, which loses nothing.
constexpr const char* kUnusableMeans[] = {
    "短信队列文件smsqueue.db无法使用，短信仍转发，SIM卡上的不删除",
    "短信队列文件smsqueue.db无法使用，已转发的短信重启后可能重发",
    "短信队列文件smsqueue.db无法使用",
};

} // namespace

void CSmsJournal::TellUnusable(const std::string& detail, int means)
{
    if (m_told & (1u << means))
        return;
    m_told |= 1u << means;
    // With the folder and SQLite's reason, for the log; its beginning gives it its priority.
    LogLine(std::string(kUnusableMeans[means]) + ": " + m_path + "（" + detail + "）");
    ShowStatus(kUnusableMeans[means]);
}

CSmsJournal::OpenResult CSmsJournal::Open(std::vector<SmsRecord*>& loaded)
{
    m_nextSeq = 1;
    bool created = !Exists(m_path);
    if (created) {
        // The texts of people's messages are for this user only; SQLite gives its log file
        // the same mode.
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    auto fail = [&](const char* step) {
        int code = m_db ? sqlite3_extended_errcode(m_db) : rc;
        std::string detail = std::string(step) + ": " + (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
        Close();
        if (IsDamage(code))
            return OpenResult::Damaged;
        TellUnusable(detail, kNotKept);
        return OpenResult::Failed;
    };
    if (rc != SQLITE_OK)
        return fail("open");
    sqlite3_busy_timeout(m_db, 2000);

    // One program owns the journal: the exclusive lock is held from the first write on, so
    // that two programs never forward the same records. WAL with full sync makes every
    // commit durable before it returns.
    if (sqlite3_exec(m_db, "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("pragma");
    if (sqlite3_exec(m_db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("lock");
    if (sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK || !AddMissingColumns(m_db))
        return fail("schema");
    if (sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail("commit");
    if (created)
        SyncDirectory(m_path.substr(0, m_path.rfind('/') + 1));

    // A damaged page may only show when it is read: check the file as a whole.
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(m_db, "PRAGMA quick_check;", -1, &check, nullptr) != SQLITE_OK)
        return fail("check");
    rc = sqlite3_step(check);
    const bool sound = rc == SQLITE_ROW &&
                       std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok") == 0;
    sqlite3_finalize(check);

    // The table alone, without the index, so that a damaged index still gives the records
    // back; sorted here.
    sqlite3_stmt* select = nullptr;
    if (sqlite3_prepare_v2(m_db,
                           "SELECT id, seq, sender, text, text_length, receipt_time, sc_time, sim_index, "
                           "concat_ref, concat_bits, concat_total, concat_seq, record_kind, user_data, scts, imsi "
                           "FROM queue NOT INDEXED;",
                           -1, &select, nullptr) != SQLITE_OK)
        return sound ? fail("read") : (Close(), OpenResult::Damaged);
    std::vector<std::pair<int64_t, SmsRecord*>> rows;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        auto* rec = new SmsRecord;
        rec->journalId = sqlite3_column_int64(select, 0);
        const int64_t seq = sqlite3_column_int64(select, 1);
        m_nextSeq = std::max<int64_t>(m_nextSeq, seq + 1);
        ReadBytes(select, 2, rec->sender, sizeof rec->sender);
        ReadBytes(select, 3, rec->text, sizeof rec->text);
        rec->textLength = static_cast<int32_t>(std::clamp<int64_t>(sqlite3_column_int64(select, 4), 0, 511));
        ReadBytes(select, 5, rec->receiptTime, sizeof rec->receiptTime);
        ReadBytes(select, 6, rec->scTime, sizeof rec->scTime);
        rec->simIndex = static_cast<int32_t>(sqlite3_column_int64(select, 7));
        rec->concatRef = static_cast<int32_t>(sqlite3_column_int64(select, 8));
        rec->concatRefBits = static_cast<int32_t>(sqlite3_column_int64(select, 9));
        rec->concatTotal = static_cast<int32_t>(sqlite3_column_int64(select, 10));
        rec->concatSeq = static_cast<int32_t>(sqlite3_column_int64(select, 11));
        // A value this version does not know reads as the plain received text.
        if (sqlite3_column_int64(select, 12) == static_cast<int64_t>(RecordKind::StatusReport))
            rec->kind = RecordKind::StatusReport;
        switch (sqlite3_column_int64(select, 13)) {
        case static_cast<int64_t>(UserDataKind::EightBitData):
            rec->userData = UserDataKind::EightBitData;
            break;
        case static_cast<int64_t>(UserDataKind::Compressed):
            rec->userData = UserDataKind::Compressed;
            break;
        default:
            break;
        }
        ReadBytes(select, 14, rec->scts, sizeof rec->scts);
        ReadBytes(select, 15, rec->imsi, sizeof rec->imsi);
        rows.emplace_back(seq, rec);
    }
    sqlite3_finalize(select);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : x.second->journalId < y.second->journalId;
    });
    for (const auto& row : rows)
        loaded.push_back(row.second);
    if (!sound || rc != SQLITE_DONE) {
        // What could be read is handed back to be saved.
        Close();
        return OpenResult::Damaged;
    }

    if (sqlite3_prepare_v2(m_db,
                           "INSERT INTO queue (seq, sender, text, text_length, receipt_time, sc_time, sim_index, "
                           "concat_ref, concat_bits, concat_total, concat_seq, record_kind, user_data, scts, imsi) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);",
                           -1, &m_append, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "UPDATE queue SET seq = ?1 WHERE id = ?2;", -1, &m_move, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "DELETE FROM queue WHERE id = ?1;", -1, &m_remove, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO delivered (identity, at, gone) VALUES (?1, ?2, ?3);", -1,
                           &m_deliver, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "SELECT 1 FROM delivered WHERE identity = ?1 AND (gone = 0 OR at >= ?2);", -1,
                           &m_delivered, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "UPDATE delivered SET gone = 1, at = ?2 WHERE identity = ?1 AND gone = 0;", -1,
                           &m_gone, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(m_db, "UPDATE queue SET imsi = ?1 WHERE id = ?2;", -1, &m_imsi, nullptr) != SQLITE_OK) {
        OpenResult result = fail("prepare");
        for (SmsRecord* rec : loaded)
            delete rec;
        loaded.clear();
        return result;
    }
    Prune();
    return OpenResult::Ok;
}

bool CSmsJournal::Exec(const char* sql)
{
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void CSmsJournal::Prune()
{
    m_marksSincePrune = 0;
    sqlite3_stmt* prune = nullptr;
    if (sqlite3_prepare_v2(m_db, "DELETE FROM delivered WHERE gone = 1 AND at < ?1;", -1, &prune, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_int64(prune, 1, Now() - kDeliveredKeptSeconds);
        sqlite3_step(prune);
    }
    sqlite3_finalize(prune);
    prune = nullptr;
    if (sqlite3_prepare_v2(m_db,
                           "DELETE FROM delivered WHERE identity IN "
                           "(SELECT identity FROM delivered ORDER BY at DESC LIMIT -1 OFFSET ?1);",
                           -1, &prune, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(prune, 1, kDeliveredMostRemembered);
        sqlite3_step(prune);
    }
    sqlite3_finalize(prune);
}

// The database must be closed by now. The new name carries the local time, as in
// smsqueue.db.damaged-20260102030405. When the rename fails, errno is left for Attach to report.
bool CSmsJournal::MoveAside(std::string& asideName)
{
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    asideName = m_path + ".damaged-" + stamp;
    if (std::rename(m_path.c_str(), asideName.c_str()) != 0)
        return false;
    // The write-ahead log belongs to the damaged file; a fresh file must not replay it.
    for (const char* suffix : {"-wal", "-shm"}) {
        // The ending goes behind the whole new name, because SQLite looks for a log named after
        // its database; the renamed file thus keeps its own log.
        std::string from = m_path + suffix;
        if (Exists(from))
            std::rename(from.c_str(), (asideName + suffix).c_str());
    }
    return true;
}

bool CSmsJournal::Attach(CMyDatabase& queue, const std::string& dir)
{
    Close();
    m_path = (dir.empty() ? std::string(".") : dir) + "/" + kFileName;

    std::vector<SmsRecord*> loaded;
    std::vector<SmsRecord*> salvaged;
    OpenResult result = Open(loaded);
    if (result == OpenResult::Damaged) {
        salvaged.swap(loaded);
        // Kept for whoever wants to recover more of it; never deleted.
        std::string aside;
        if (!MoveAside(aside)) {
            TellUnusable(std::string("文件已损坏，无法改名: ") + std::strerror(errno), kNotKept);
        } else {
            LogLine("短信队列文件smsqueue.db已损坏: " + m_path + " 已改名为" + aside + "，从中取回"
                    + std::to_string(salvaged.size()) + "条短信");
            ShowStatus("短信队列文件smsqueue.db已损坏，已改名保存");
            result = Open(loaded);
            if (result == OpenResult::Damaged) {
                for (SmsRecord* rec : loaded)
                    delete rec;
                loaded.clear();
                TellUnusable("新文件也已损坏", kNotKept);
            }
        }
    }

    for (SmsRecord* rec : loaded)
        queue.Restore(rec);
    queue.SetJournal(this);
    // Records read from a damaged file join the new one (or the memory) behind the others.
    for (SmsRecord* rec : salvaged) {
        rec->journalId = 0;
        queue.Push(rec);
    }
    return result == OpenResult::Ok;
}

bool CSmsJournal::Step(sqlite3_stmt* stmt, const char* what)
{
    int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (rc == SQLITE_DONE)
        return true;
    const std::string step = what;
    TellUnusable(step + ": " + sqlite3_errmsg(m_db), step == "remove" || step == "deliver" ? kNotRemoved : step == "move" ? kNotMoved : kNotKept);
    return false;
}

// On success rec carries its new row id, by which MoveToEnd and Remove find it later; on failure
// journalId is left alone.
bool CSmsJournal::Append(SmsRecord& rec)
{
    if (!m_append)
        return false;
    sqlite3_bind_int64(m_append, 1, m_nextSeq);
    BindBytes(m_append, 2, rec.sender, strnlen(rec.sender, sizeof rec.sender - 1));
    // Measured by TextBytes, not by the first zero as the other fields are, so that raw data is
    // stored whole.
    BindBytes(m_append, 3, rec.text, TextBytes(rec));
    sqlite3_bind_int64(m_append, 4, rec.textLength);
    BindBytes(m_append, 5, rec.receiptTime, strnlen(rec.receiptTime, sizeof rec.receiptTime - 1));
    BindBytes(m_append, 6, rec.scTime, strnlen(rec.scTime, sizeof rec.scTime - 1));
    sqlite3_bind_int64(m_append, 7, rec.simIndex);
    sqlite3_bind_int64(m_append, 8, rec.concatRef);
    sqlite3_bind_int64(m_append, 9, rec.concatRefBits);
    sqlite3_bind_int64(m_append, 10, rec.concatTotal);
    sqlite3_bind_int64(m_append, 11, rec.concatSeq);
    sqlite3_bind_int64(m_append, 12, static_cast<int64_t>(rec.kind));
    sqlite3_bind_int64(m_append, 13, static_cast<int64_t>(rec.userData));
    BindBytes(m_append, 14, rec.scts, strnlen(rec.scts, sizeof rec.scts - 1));
    BindBytes(m_append, 15, rec.imsi, strnlen(rec.imsi, sizeof rec.imsi - 1));
    if (!Step(m_append, "append"))
        return false;
    rec.journalId = sqlite3_last_insert_rowid(m_db);
    // The number is used up only when the row was written, here as in MoveToEnd.
    ++m_nextSeq;
    return true;
}

// Gives the row a number above all others and keeps its id: with rows 1, 2, 3 and next number 4,
// moving the first leaves 2, 3, 4. After a restart the record therefore loads last.
bool CSmsJournal::MoveToEnd(const SmsRecord& rec)
{
    if (!m_move || rec.journalId == 0)
        return false;
    sqlite3_bind_int64(m_move, 1, m_nextSeq);
    sqlite3_bind_int64(m_move, 2, rec.journalId);
    if (!Step(m_move, "move"))
        return false;
    ++m_nextSeq;
    return true;
}

bool CSmsJournal::NoteImsi(const SmsRecord& rec)
{
    if (!m_imsi || rec.journalId == 0)
        return false;
    BindBytes(m_imsi, 1, rec.imsi, strnlen(rec.imsi, sizeof rec.imsi - 1));
    sqlite3_bind_int64(m_imsi, 2, rec.journalId);
    return Step(m_imsi, "imsi");
}

bool CSmsJournal::Remove(const SmsRecord& rec)
{
    // A record that did not reach the file has no row to delete, which is reported as false
    // without telling the user.
    if (!m_remove || rec.journalId == 0)
        return false;
    sqlite3_bind_int64(m_remove, 1, rec.journalId);
    return Step(m_remove, "remove");
}

bool CSmsJournal::Deliver(int64_t journalId, const std::string& identity, bool copyGone)
{
    if (!m_deliver || !m_remove)
        return false;
    const std::string digest = Digest(identity);
    if (digest.empty())
        return false;
    if (!Exec("BEGIN IMMEDIATE;")) {
        TellUnusable(std::string("deliver: ") + sqlite3_errmsg(m_db), kNotRemoved);
        return false;
    }
    BindBytes(m_deliver, 1, digest.data(), digest.size());
    sqlite3_bind_int64(m_deliver, 2, Now());
    sqlite3_bind_int(m_deliver, 3, copyGone ? 1 : 0);
    bool done = Step(m_deliver, "deliver");
    if (done && journalId != 0) {
        sqlite3_bind_int64(m_remove, 1, journalId);
        done = Step(m_remove, "remove");
    }
    if (done && !Exec("COMMIT;")) {
        TellUnusable(std::string("deliver: ") + sqlite3_errmsg(m_db), kNotRemoved);
        done = false;
    }
    if (!done) {
        Exec("ROLLBACK;");
        return false;
    }
    if (++m_marksSincePrune >= 256)
        Prune();
    return true;
}

bool CSmsJournal::WasDelivered(const std::string& identity)
{
    if (!m_delivered)
        return false;
    const std::string digest = Digest(identity);
    BindBytes(m_delivered, 1, digest.data(), digest.size());
    sqlite3_bind_int64(m_delivered, 2, Now() - kDeliveredKeptSeconds);
    const bool found = sqlite3_step(m_delivered) == SQLITE_ROW;
    sqlite3_reset(m_delivered);
    sqlite3_clear_bindings(m_delivered);
    return found;
}

void CSmsJournal::CopyGone(const std::string& identity)
{
    if (!m_gone)
        return;
    const std::string digest = Digest(identity);
    BindBytes(m_gone, 1, digest.data(), digest.size());
    sqlite3_bind_int64(m_gone, 2, Now());
    // Not written: the mark stays as it was, and is forgotten by the bound on their number.
    (void)Step(m_gone, "copy gone");
}

bool AttachQueueJournal(CMyDatabase& queue, const std::string& dir)
{
    // Lives as long as the process, like the queue that refers to it.
    auto* journal = new CSmsJournal;
    // False does not undo anything: the journal stays set in the queue and refuses writes while it
    // has no open file.
    return journal->Attach(queue, dir);
}
