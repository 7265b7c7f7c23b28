#include "modem/sms_queue.h"

#include <algorithm>
#include <iterator>
#include <cstring>

CMyDatabase& g_smsQueue = *new CMyDatabase;

std::time_t ReceiptEpoch(std::string_view receipt)
{
    if (receipt.size() != 14 || !std::all_of(receipt.begin(), receipt.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    auto number = [receipt](size_t from, size_t count) {
        int v = 0;
        for (size_t i = from; i < from + count; ++i)
            v = v * 10 + (receipt[i] - '0');
        return v;
    };
    std::tm local{};
    local.tm_year = number(0, 4) - 1900;
    local.tm_mon = number(4, 2) - 1;
    local.tm_mday = number(6, 2);
    local.tm_hour = number(8, 2);
    local.tm_min = number(10, 2);
    local.tm_sec = number(12, 2);
    local.tm_isdst = -1;
    const std::time_t when = std::mktime(&local);
    return when == static_cast<std::time_t>(-1) ? 0 : when;
}

std::time_t ReceiptTime(const SmsRecord& rec)
{
    return ReceiptEpoch(std::string_view(rec.receiptTime, strnlen(rec.receiptTime, sizeof rec.receiptTime)));
}

namespace {

// How many released messages the queue remembers.
constexpr size_t kReleasedRemembered = 1024;

// What makes one received message: the same SIM message listed twice gives the same key;
// the receipt time is left out, it is the clock of the listing. The index tells apart equal
// messages that lie on the SIM side by side (parts of a long message with the same text);
// a message handed over directly has none, so its part tells them apart.
std::string IdentityOf(const SmsRecord& rec, int32_t simIndex)
{
    size_t textBytes = strnlen(rec.text, sizeof rec.text);
    if (rec.textLength > 0 && static_cast<size_t>(rec.textLength) > textBytes)
        textBytes = std::min(static_cast<size_t>(rec.textLength), sizeof rec.text);
    std::string key = std::to_string(simIndex);
    key += '\0';
    key.append(rec.sender, strnlen(rec.sender, sizeof rec.sender));
    key += '\0';
    key.append(rec.scTime, strnlen(rec.scTime, sizeof rec.scTime));
    key += '\0';
    key.append(rec.text, textBytes);
    if (simIndex == kNoStorageCopy && rec.concatTotal > 0) {
        key += '\0';
        key += std::to_string(rec.concatRef) + '/' + std::to_string(rec.concatTotal) + '/' + std::to_string(rec.concatSeq);
    }
    return key;
}

std::string IdentityOf(const SmsRecord& rec)
{
    return IdentityOf(rec, rec.simIndex);
}

} // namespace

CMyDatabase::~CMyDatabase()
{
    // Records still queued are dropped with the queue.
    while (SmsRecord* rec = Pop())
        delete rec;
}

void CMyDatabase::Link(SmsRecord* rec)
{
    rec->next = nullptr;
    if (m_last)
        m_last->next = rec;
    else
        m_first = rec;
    m_last = rec;
}

void CMyDatabase::Hold(const SmsRecord* rec, std::string key, bool durable)
{
    Held& held = m_held[key];
    ++held.copies;
    if (!durable)
        ++held.memoryOnly;
    held.onSim = true;
    m_keyOf.emplace(rec, std::move(key));
}

void CMyDatabase::Remember(const std::string& key)
{
    if (m_released.count(key))
        return;
    m_releasedOrder.push_back(key);
    m_released.emplace(key, std::prev(m_releasedOrder.end()));
    if (m_releasedOrder.size() > kReleasedRemembered) {
        m_released.erase(m_releasedOrder.front());
        m_releasedOrder.pop_front();
    }
}

void CMyDatabase::Forget(const std::string& key)
{
    if (auto known = m_released.find(key); known != m_released.end()) {
        m_releasedOrder.erase(known->second);
        m_released.erase(known);
    }
}

bool CMyDatabase::Push(SmsRecord* rec)
{
    bool queuedNew = false;
    const bool durable = PushLocked(rec, queuedNew);
    if (Waker waker = m_waker.load(); waker && queuedNew)
        waker();
    return durable;
}

bool CMyDatabase::PushLocked(SmsRecord* rec, bool& queuedNew)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_journal) {
        Link(rec);
        queuedNew = true;
        return true;
    }

    if (auto known = m_keyOf.find(rec); known != m_keyOf.end()) {
        // Pushed back after a refused forward: to the end, in the journal too. A journalled
        // record stays durable even when its move fails (it keeps its old place on disk).
        if (rec->journalId != 0)
            m_journal->MoveToEnd(*rec);
        const bool durable = KeepDurable(rec, known->second);
        Link(rec);
        return durable;
    }

    // A new record from the listing pass, or handed over directly.
    std::string key = IdentityOf(*rec);
    const bool pushed = rec->simIndex == kNoStorageCopy;
    if (!pushed)
        m_listedAt[rec->simIndex] = key;
    // A listed message may be one handed over directly before, stored by the modem since.
    const std::string twin = pushed ? std::string() : IdentityOf(*rec, kNoStorageCopy);
    for (const std::string* seen : {static_cast<const std::string*>(&key), &twin}) {
        if (seen->empty())
            continue;
        if (auto held = m_held.find(*seen); held != m_held.end() && held->second.onSim) {
            bool durable = held->second.copies > held->second.memoryOnly;
            delete rec;
            return durable;
        }
        if (m_released.count(*seen)) {
            delete rec;
            return true;
        }
    }
    rec->journalId = 0;
    bool durable = m_journal->Append(*rec);
    Hold(rec, std::move(key), durable);
    Link(rec);
    queuedNew = true;
    return durable;
}

bool CMyDatabase::KeepDurable(SmsRecord* rec, const std::string& key)
{
    if (rec->journalId != 0)
        return true;
    if (!m_journal->Append(*rec))
        return false;
    --m_held[key].memoryOnly;
    return true;
}

void CMyDatabase::PushFront(SmsRecord* rec)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_journal) {
        if (auto known = m_keyOf.find(rec); known != m_keyOf.end())
            KeepDurable(rec, known->second);
    }
    rec->next = m_first;
    m_first = rec;
    if (!m_last)
        m_last = rec;
}

bool CMyDatabase::Empty()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_first == nullptr;
}

void CMyDatabase::Restore(SmsRecord* rec)
{
    std::lock_guard<std::mutex> guard(m_lock);
    Hold(rec, IdentityOf(*rec), true);
    Link(rec);
}

SmsRecord* CMyDatabase::Pop()
{
    std::lock_guard<std::mutex> guard(m_lock);
    SmsRecord* rec = m_first;
    if (!rec)
        return nullptr;
    m_first = rec->next;
    if (!m_first)
        m_last = nullptr;
    rec->next = nullptr;
    return rec;
}

void CMyDatabase::Release(SmsRecord* rec)
{
    if (!rec)
        return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_journal && rec->journalId != 0)
            m_journal->Remove(*rec);
        if (auto known = m_keyOf.find(rec); known != m_keyOf.end()) {
            // Remembered only while a SIM copy may still be listed; a confirmed delete
            // leaves nothing that could come back.
            bool mayBeOnSim = true;
            auto held = m_held.find(known->second);
            if (held != m_held.end()) {
                if (rec->journalId == 0)
                    --held->second.memoryOnly;
                mayBeOnSim = held->second.onSim;
                if (--held->second.copies <= 0)
                    m_held.erase(held);
                else
                    mayBeOnSim = false;  // the last copy decides
            }
            if (mayBeOnSim)
                Remember(known->second);
            m_keyOf.erase(known);
        }
    }
    delete rec;
}

void CMyDatabase::SimCopyDeleted(int32_t simIndex)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto listed = m_listedAt.find(simIndex);
    if (listed == m_listedAt.end())
        return;
    const std::string key = std::move(listed->second);
    m_listedAt.erase(listed);
    if (auto held = m_held.find(key); held != m_held.end())
        held->second.onSim = false;
    Forget(key);
}

CMyDatabase::Waiting CMyDatabase::Summary()
{
    std::lock_guard<std::mutex> guard(m_lock);
    Waiting waiting;
    auto count = [&waiting](const SmsRecord* rec) {
        ++waiting.count;
        const std::string receipt(rec->receiptTime, strnlen(rec->receiptTime, sizeof rec->receiptTime));
        if (!receipt.empty() && (waiting.oldestReceipt.empty() || receipt < waiting.oldestReceipt))
            waiting.oldestReceipt = receipt;
    };
    // With a journal every held record is known, also one being forwarded; without one
    // only the queued records are.
    if (m_journal) {
        for (const auto& held : m_keyOf)
            count(held.first);
    } else {
        for (const SmsRecord* rec = m_first; rec; rec = rec->next)
            count(rec);
    }
    return waiting;
}

void CMyDatabase::SetJournal(ISmsJournal* journal)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_journal = journal;
    if (!journal) {
        // Without a journal the queue is the plain one again: nothing to recognise.
        m_keyOf.clear();
        m_held.clear();
        m_listedAt.clear();
        m_released.clear();
        m_releasedOrder.clear();
    }
}
