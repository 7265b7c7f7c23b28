// Durable journal of the received-message queue: a SQLite file smsqueue.db next to the
// program, so that no message taken off the SIM is lost when the program ends, and none that
// was delivered is forwarded again when a copy of it is found after a restart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modem/sms_queue.h"

struct sqlite3;
struct sqlite3_stmt;

// How long the journal remembers a delivered message after its copy on the modem is known
// to be gone (or after its delivery, for one that was handed over directly), and how many it
// remembers at most (the oldest go first). One whose copy may still be there is remembered
// until then, within the bound.
constexpr long kDeliveredKeptSeconds = 7L * 24 * 3600;
constexpr long kDeliveredMostRemembered = 20000;

// One row per queued record, in the queue's order (seq), and one per delivered message: the
// SHA-256 of its identity (never its text), when it was delivered or its copy went, and
// whether its copy is gone. Every write is a transaction of its own, synced to disk before
// it returns.
class CSmsJournal final : public ISmsJournal {
public:
    CSmsJournal() = default;
    CSmsJournal(const CSmsJournal&) = delete;
    CSmsJournal& operator=(const CSmsJournal&) = delete;
    ~CSmsJournal() override;

    // Opens (or creates) dir/smsqueue.db, loads the records it holds into queue in their
    // order and attaches itself to the queue. A damaged file is moved aside (said once) and
    // a fresh one begun. When no journal can be used it says so once (status line and
    // log), stays attached so that Push reports every record as not durable,
    // and returns false.
    bool Attach(CMyDatabase& queue, const std::string& dir);

    bool Append(SmsRecord& rec) override;
    bool MoveToEnd(const SmsRecord& rec) override;
    bool Remove(const SmsRecord& rec) override;
    bool Deliver(int64_t journalId, const std::string& identity, bool copyGone) override;
    bool WasDelivered(const std::string& identity) override;
    void CopyGone(const std::string& identity) override;
    bool NoteImsi(const SmsRecord& rec) override;

    const std::string& Path() const { return m_path; }

private:
    enum class OpenResult { Ok, Damaged, Failed };
    OpenResult Open(std::vector<SmsRecord*>& loaded);
    void Close();
    bool MoveAside(std::string& asideName);
    bool Step(sqlite3_stmt* stmt, const char* what);
    // Said once for each meaning (kNotKept ...) that a failed step has for the messages.
    enum { kNotKept, kNotRemoved, kNotMoved };
    void TellUnusable(const std::string& detail, int means);
    bool Exec(const char* sql);
    // Forgets what is past its time or beyond the bound.
    void Prune();

    std::string m_path;
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_append = nullptr;
    sqlite3_stmt* m_move = nullptr;
    sqlite3_stmt* m_remove = nullptr;
    sqlite3_stmt* m_deliver = nullptr;
    sqlite3_stmt* m_delivered = nullptr;
    sqlite3_stmt* m_gone = nullptr;
    sqlite3_stmt* m_imsi = nullptr;
    int m_marksSincePrune = 0;
    int64_t m_nextSeq = 1;
    unsigned m_told = 0;  // the meanings said, one bit each
};

// The program's journal: a CSmsJournal that lives as long as the process, attached to
// queue. Returns true when the journal is in use.
bool AttachQueueJournal(CMyDatabase& queue, const std::string& dir);
