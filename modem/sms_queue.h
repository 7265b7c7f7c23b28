// Received-message record and the locked first-in first-out queue between the SIM reading
// pass (producer) and the forwarding pass (consumer).
#pragma once

#include <cstdint>
#include <mutex>

struct SmsRecord {
    char sender[22] = {};       // originating address digits, with country code when sent so
    char text[514] = {};        // decoded text (GBK), at most 511 bytes, zero-terminated
    int32_t textLength = 0;     // text bytes, 0..511
    char receiptTime[32] = {};  // local clock at reading, YYYYMMDDhhmmss
    char scTime[32] = {};       // "20" + first 12 digits of TP-SCTS
    SmsRecord* next = nullptr;  // queue link; null outside the queue
    int64_t journalId = 0;      // row of the record in the queue's journal; 0 when not journalled
};

// Durable copy of the queue. Attached to the receiving client's queue only.
class ISmsJournal {
public:
    virtual ~ISmsJournal() = default;
    // Appends the record at the end; on success stores its row in rec.journalId.
    virtual bool Append(SmsRecord& rec) = 0;
    // Moves a journalled record to the end (pushed back after a refused forward).
    virtual bool MoveToEnd(const SmsRecord& rec) = 0;
    // Removes a released record.
    virtual bool Remove(const SmsRecord& rec) = 0;
};

class CMyDatabase {
public:
    CMyDatabase() = default;
    CMyDatabase(const CMyDatabase&) = delete;
    CMyDatabase& operator=(const CMyDatabase&) = delete;
    ~CMyDatabase();

    // Appends the record (next must be null). Returns false only when a journal is attached
    // and the record could not be made durable; the record is queued in memory all the same.
    bool Push(SmsRecord* rec);
    // Takes the first record, unlinked, or null when the queue is empty.
    SmsRecord* Pop();
    // Frees a popped record that has been delivered or filtered out, and drops it from the
    // journal.
    void Release(SmsRecord* rec);

    // Journal attached by the receiving client at start (not owned; lives as long as the
    // queue). Null detaches.
    void SetJournal(ISmsJournal* journal);

private:
    std::mutex m_lock;
    SmsRecord* m_first = nullptr;
    SmsRecord* m_last = nullptr;
    ISmsJournal* m_journal = nullptr;
};

// Never destroyed: worker threads may still use it while the process ends.
extern CMyDatabase& g_smsQueue;
