// Received-message record and the locked first-in first-out queue between the SIM reading
// pass (producer) and the forwarding pass (consumer).
//
// The rule that keeps every message: journal before delete, and delete only what was listed
// and reads back as listed. A message leaves the modem's storage ("AT+CMGD") only
//   1. once the queue holds it safely: Push returned true, so its record is in the journal
//      (ISmsJournal::Append, receiver/sms_journal.cpp, wrote it before Push returned), or
//      the queue held a durable copy of it already, or the message was delivered before
//      (CManageMMS::JournalListed asks; a queue without a journal, as in tests, holds it in memory
//      only; the port test tool keeps nothing and empties the SIM);
//   2. at the index at which this pass listed it (CManageMMS::TakeListed hands on the listed
//      indexes only, none of a listing that a restart may have cut);
//   3. while its storage is known to be selected and the modem has not restarted, and when
//      reading it back ("AT+CMGR") shows the very PDU that was listed there
//      (CManageMMS::ReadVerifyDelete with StorageSelected, ReadAnswerShows and Judge). A message
//      read at once at the place its indication named (CManageMMS::ReadAnnounced) is listed
//      by that read: its storage selected and judged just before, no restart seen since.
//
// The rule that forwards every message once: the queue knows a message by its identity, made
// of what the forward's stable id is made of but the SIM (sender, TP-SCTS, concatenation
// reference and part, text: a start whose AT+CIMI answer was lost reads the SIM's messages
// without its IMSI), never by its storage index. While a message is held (queued or
// being forwarded) an equal one listed or handed over is the same message: not queued again,
// and Push says whether the held copy is durable. Once delivered (Release) its identity is
// written to the journal (ISmsJournal::Deliver, with the record's removal, one transaction)
// and remembered there until its copy on the modem is known to be gone (SimCopyDeleted: the
// delete answered "OK") and seven days after; a listed or pushed message of that identity is
// never forwarded again, and Push says its copy may go. A mark that could not be written (a
// full disk) is tried again later; until it is on disk the record's row stays, so the
// journal never holds less than the memory claims.
//
// A message the modem handed over directly ("+CMT") has no storage copy (simIndex
// kNoStorageCopy): nothing is ever deleted for it. It is queued as soon as its bytes are
// framed, whatever the exchange is doing, and acknowledged ("AT+CNMA") only once Push said the
// queue holds it safely; unacknowledged, the modem hands it over again or stores it, and that
// copy is the same identity (Push), so it is forwarded once and its stored copy may go. One
// framed before the start has read the SIM's IMSI waits in the queue until it has
// (SimImsiRead), so that the service sees it under the id its stored copy would have.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "modem/pdu_codec.h"

// What a record stands for: a received message, or a status report that a modem stored
// (never forwarded; taken off the storage once it is safely seen).
enum class RecordKind : int32_t { Received = 0, StatusReport = 1 };

// Storage indexes of the modem's own memory ("ME") in SmsRecord::simIndex, apart from the SIM's.
constexpr int32_t kPhoneMemoryIndexBase = 1 << 16;
// Those of "MT" (the SIM and the phone memory as one, read when an indication names it) and of
// the status-report storage "SR".
constexpr int32_t kModemStorageIndexBase = 2 << 16;
constexpr int32_t kReportStorageIndexBase = 3 << 16;
// SmsRecord::simIndex of a message the modem handed over directly: it lies in no storage.
constexpr int32_t kNoStorageCopy = -1;

struct SmsRecord {
    char sender[22] = {};       // originating address digits, with country code when sent so
    char text[514] = {};        // decoded text (GBK), at most 511 bytes, zero-terminated
    int32_t textLength = 0;     // text bytes, 0..511
    char receiptTime[32] = {};  // local clock at reading, YYYYMMDDhhmmss
    char scTime[32] = {};       // "20" + first 12 digits of TP-SCTS
    SmsRecord* next = nullptr;  // queue link; null outside the queue
    int64_t journalId = 0;      // row of the record in the queue's journal; 0 when not journalled
    int32_t simIndex = 0;       // storage index when it was listed (the modem's memory: from
                                // kPhoneMemoryIndexBase); kNoStorageCopy when handed over directly
    // Part of a long message: its reference (8 or 16 bits wide), the number of parts and
    // this part's place; concatTotal 0 for a message of its own.
    int32_t concatRef = 0;
    int32_t concatRefBits = 0;
    int32_t concatTotal = 0;
    int32_t concatSeq = 0;
    RecordKind kind = RecordKind::Received;
    // Text, or 8-bit data / compressed text whose octets the text holds as they came.
    UserDataKind userData = UserDataKind::Text;
    // The whole TP-SCTS as read (14 digits: YYMMDDhhmmss and the time zone, whose tens digit
    // carries the sign bit) and the IMSI of the SIM it was read from; empty when unknown
    // (a record journalled before they were kept).
    char scts[16] = {};
    char imsi[16] = {};
};

// A receipt time (YYYYMMDDhhmmss on the local clock) as a time; 0 when the text is not one.
std::time_t ReceiptEpoch(std::string_view receipt);
// When the record was read off the SIM; 0 when its receipt time is unreadable.
std::time_t ReceiptTime(const SmsRecord& rec);

// Durable copy of the queue. Attached to the receiving client's queue only. Called with the
// queue's lock held.
class ISmsJournal {
public:
    virtual ~ISmsJournal() = default;
    // Appends the record at the end; on success stores its row in rec.journalId.
    virtual bool Append(SmsRecord& rec) = 0;
    // Moves a journalled record to the end (pushed back after a refused forward).
    virtual bool MoveToEnd(const SmsRecord& rec) = 0;
    // Removes a released record.
    virtual bool Remove(const SmsRecord& rec) = 0;
    // Remembers identity as delivered (copyGone: its copy on the modem is known to be gone)
    // and removes the record of row journalId (0: none), both or neither. False when nothing
    // was written.
    virtual bool Deliver(int64_t journalId, const std::string& identity, bool copyGone)
    {
        (void)identity;
        (void)copyGone;
        SmsRecord rec;
        rec.journalId = journalId;
        return journalId == 0 || Remove(rec);
    }
    // Whether a message of identity was delivered and is still remembered.
    virtual bool WasDelivered(const std::string& identity)
    {
        (void)identity;
        return false;
    }
    // The modem's copy of a delivered message is gone: from now on it is remembered for a
    // bounded time only.
    virtual void CopyGone(const std::string& identity) { (void)identity; }
    // Writes the IMSI that a journalled record was given after it was appended.
    virtual bool NoteImsi(const SmsRecord& rec)
    {
        (void)rec;
        return true;
    }
};

class CMyDatabase {
public:
    CMyDatabase() = default;
    CMyDatabase(const CMyDatabase&) = delete;
    CMyDatabase& operator=(const CMyDatabase&) = delete;
    ~CMyDatabase();

    // Appends the record (next must be null) and takes it over. The result says whether the
    // message's SIM copy may be deleted: false only when a journal is attached and the record
    // could not be made durable; the record is queued in memory all the same, and its SIM
    // copy must stay.
    // With a journal attached, a message of the identity of one the queue holds, or has
    // delivered (see the rule above), is not queued a second time, wherever it comes from (a
    // listing of any storage, or handed over directly): the new record is freed at once, and
    // the result says whether the held copy is durable (a delivered one counts as durable).
    // waitsForImsi: a message handed over before the start had read the SIM's IMSI. It is
    // held back from Pop (and so is what queues behind it) until SimImsiRead gives it the
    // IMSI: its forward's id holds the IMSI, as the id of its stored copy, if the modem keeps
    // one, does. Only with a journal attached.
    bool Push(SmsRecord* rec, bool waitsForImsi = false);
    // The start has read the SIM's IMSI (empty: it has none to give): the messages waiting
    // for it get it (a journalled one only once its row has it) and may go.
    void SimImsiRead(const std::string& imsi);
    // Told, outside the queue's lock, each time a new record from a listing was queued, so
    // that whoever delivers the records can start on it at once. Null: nobody is told.
    using Waker = void (*)();
    void SetWaker(Waker waker) { m_waker.store(waker); }
    // Gives a popped record back at the front, ahead of the records queued meanwhile: a
    // refused forward is tried again first, so that nothing overtakes it. It keeps its place
    // in the journal (one that has none yet is appended).
    void PushFront(SmsRecord* rec);
    // Whether no record waits (records popped and not given back do not count).
    bool Empty();
    // The SIM copy at simIndex, as last pushed from a listing, is confirmed deleted (its
    // AT+CMGD answered OK). Tracked only with a journal attached.
    void SimCopyDeleted(int32_t simIndex);
    // Writes the delivery marks that failed before (a full disk), and the queued records the
    // journal refused. True when none waits.
    bool RetryPending();
    // Takes the first record, unlinked, or null when the queue is empty.
    SmsRecord* Pop();
    // Frees a popped record that has been delivered or filtered out, and drops it from the
    // journal.
    void Release(SmsRecord* rec);

    // Messages taken off the SIM and not yet released (queued, or popped and being
    // forwarded), and the earliest receipt time among them ("" when there are none).
    struct Waiting {
        long count = 0;
        std::string oldestReceipt;  // YYYYMMDDhhmmss, as SmsRecord::receiptTime
    };
    Waiting Summary();

    // Journal attached by the receiving client at start (not owned; lives as long as the
    // queue). Null detaches, and the queue forgets which messages it has seen.
    void SetJournal(ISmsJournal* journal);
    // Appends a record read back from the journal (journalId set) without writing it again.
    void Restore(SmsRecord* rec);

private:
    bool PushLocked(SmsRecord* rec, bool waitsForImsi, bool& queuedNew);
    void Link(SmsRecord* rec);
    // A record given back after a refused forward: one that was kept in memory only is
    // offered to the journal again. True when it is durable.
    bool KeepDurable(SmsRecord* rec, const std::string& key);
    void Hold(const SmsRecord* rec, std::string key, bool durable);
    void Remember(const std::string& key);
    bool RetryPendingLocked();

    // Messages held (queued or popped, not yet released) while a journal is attached.
    struct Held {
        int copies = 0;
        int memoryOnly = 0;        // copies without a journal row: their SIM copy was kept
        bool copyOnModem = false;  // a stored copy may still be there (its deletion not confirmed)
    };
    // A delivery mark the journal could not write yet.
    struct PendingMark {
        int64_t journalId = 0;
        std::string identity;
        bool copyGone = false;
    };

    std::mutex m_lock;
    std::atomic<Waker> m_waker{nullptr};
    SmsRecord* m_first = nullptr;
    SmsRecord* m_last = nullptr;
    ISmsJournal* m_journal = nullptr;
    std::unordered_map<const SmsRecord*, std::string> m_keyOf;
    std::unordered_map<std::string, Held> m_held;
    // The identity last listed at each storage index whose deletion is not yet confirmed.
    std::unordered_map<int32_t, std::string> m_listedAt;
    // The messages delivered lately, oldest first: what this run knows without asking the
    // journal (all it knows when the journal cannot be written).
    std::list<std::string> m_deliveredOrder;
    std::unordered_map<std::string, std::list<std::string>::iterator> m_delivered;
    std::list<PendingMark> m_pending;
    // Handed over before the IMSI was read: not popped until it is.
    std::unordered_set<SmsRecord*> m_awaitingImsi;
};

// Never destroyed: worker threads may still use it while the process ends.
extern CMyDatabase& g_smsQueue;
