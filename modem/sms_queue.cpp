#include "modem/sms_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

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

// How many delivered messages the queue remembers by itself.
constexpr size_t kDeliveredRemembered = 4096;
// Delivery marks waiting to be written, at most (beyond it the oldest is given up: its
// record's row stays, so that message may be forwarded again after a restart).
constexpr size_t kMostPending = 4096;

void AddField(std::string& key, std::string_view field)
{
    key += std::to_string(field.size());
    key += ':';
    key.append(field);
}

std::string_view Bytes(const char* field, size_t capacity)
{
    return std::string_view(field, strnlen(field, capacity));
}

// What makes one received message, from what its forward's id is made of: sender, time
// stamp, reference and part, text. The receipt time and the storage index are left out: they
// are the clock and the place of one listing. So is the SIM: a start whose AT+CIMI answer was
// lost reads the same messages without it, and one journal serves one modem. scts is the
// record's, or the 12 digits of scTime that an older record has instead.
std::string IdentityOf(const SmsRecord& rec, std::string_view scts)
{
    size_t textBytes = strnlen(rec.text, sizeof rec.text);
    if (rec.textLength > 0 && static_cast<size_t>(rec.textLength) > textBytes)
        textBytes = std::min(static_cast<size_t>(rec.textLength), sizeof rec.text);
    std::string key = rec.kind == RecordKind::StatusReport ? "report/1" : "sms/1";
    AddField(key, {});  // the SIM's place in the form, left empty
    AddField(key, Bytes(rec.sender, sizeof rec.sender));
    AddField(key, scts);
    for (int32_t number : {rec.concatRef, rec.concatRefBits, rec.concatTotal, rec.concatSeq})
        AddField(key, std::to_string(number));
    AddField(key, std::string_view(rec.text, textBytes));
    return key;
}

std::string_view DatedScts(const SmsRecord& rec)
{
    const std::string_view dated = Bytes(rec.scTime, sizeof rec.scTime);
    return dated.size() > 2 ? dated.substr(2) : std::string_view();
}

std::string IdentityOf(const SmsRecord& rec)
{
    const std::string_view whole = Bytes(rec.scts, sizeof rec.scts);
    return IdentityOf(rec, whole.empty() ? DatedScts(rec) : whole);
}

// The identity first, then the forms under which the same message may be known already:
// journalled by a version that kept only the 12 digits of the time stamp.
std::vector<std::string> KnownFormsOf(const SmsRecord& rec)
{
    std::vector<std::string> forms{IdentityOf(rec)};
    const std::string_view whole = Bytes(rec.scts, sizeof rec.scts);
    auto add = [&forms](std::string form) {
        if (std::find(forms.begin(), forms.end(), form) == forms.end())
            forms.push_back(std::move(form));
    };
    if (!whole.empty())
        add(IdentityOf(rec, DatedScts(rec)));
    return forms;
}

} // namespace

CMyDatabase::~CMyDatabase()
{
    // Records still queued are dropped with the queue.
    m_awaitingImsi.clear();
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
    if (rec->simIndex != kNoStorageCopy)
        held.copyOnModem = true;
    m_keyOf.emplace(rec, std::move(key));
}

void CMyDatabase::Remember(const std::string& key)
{
    if (m_delivered.count(key))
        return;
    m_deliveredOrder.push_back(key);
    m_delivered.emplace(key, std::prev(m_deliveredOrder.end()));
    if (m_deliveredOrder.size() > kDeliveredRemembered) {
        m_delivered.erase(m_deliveredOrder.front());
        m_deliveredOrder.pop_front();
    }
}

bool CMyDatabase::Push(SmsRecord* rec, bool waitsForImsi)
{
    bool queuedNew = false;
    const bool durable = PushLocked(rec, waitsForImsi, queuedNew);
    if (Waker waker = m_waker.load(); waker && queuedNew)
        waker();
    return durable;
}

bool CMyDatabase::PushLocked(SmsRecord* rec, bool waitsForImsi, bool& queuedNew)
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

    // A new record from a listing pass, or handed over directly: held or delivered already
    // under any of the forms it may be known by, it is that message.
    RetryPendingLocked();
    const std::vector<std::string> forms = KnownFormsOf(*rec);
    const bool listed = rec->simIndex != kNoStorageCopy;
    for (const std::string& form : forms) {
        auto held = m_held.find(form);
        if (held == m_held.end())
            continue;
        if (listed) {
            held->second.copyOnModem = true;
            m_listedAt[rec->simIndex] = form;
        }
        const bool durable = held->second.copies > held->second.memoryOnly;
        delete rec;
        return durable;
    }
    for (const std::string& form : forms) {
        if (!m_delivered.count(form) && !m_journal->WasDelivered(form))
            continue;
        if (listed)
            m_listedAt[rec->simIndex] = form;
        delete rec;
        return true;
    }
    std::string key = forms.front();
    if (listed)
        m_listedAt[rec->simIndex] = key;
    rec->journalId = 0;
    bool durable = m_journal->Append(*rec);
    Hold(rec, std::move(key), durable);
    Link(rec);
    if (waitsForImsi && !listed)
        m_awaitingImsi.insert(rec);
    queuedNew = true;
    return durable;
}

void CMyDatabase::SimImsiRead(const std::string& imsi)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_awaitingImsi.empty())
            return;
        for (SmsRecord* rec : m_awaitingImsi) {
            if (imsi.empty() || rec->imsi[0] != '\0')
                continue;
            std::snprintf(rec->imsi, sizeof rec->imsi, "%.15s", imsi.c_str());
            // A journalled one goes under the id its row gives it after a crash: with the IMSI
            // only once the row has it.
            if (rec->journalId != 0 && m_journal && !m_journal->NoteImsi(*rec))
                std::memset(rec->imsi, 0, sizeof rec->imsi);
        }
        m_awaitingImsi.clear();
    }
    if (Waker waker = m_waker.load())
        waker();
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
    if (!rec || m_awaitingImsi.count(rec))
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
        if (m_journal) {
            RetryPendingLocked();
            std::string key;
            bool copyGone = rec->simIndex == kNoStorageCopy;
            if (auto known = m_keyOf.find(rec); known != m_keyOf.end()) {
                key = std::move(known->second);
                m_keyOf.erase(known);
                if (auto held = m_held.find(key); held != m_held.end()) {
                    if (rec->journalId == 0)
                        --held->second.memoryOnly;
                    copyGone = !held->second.copyOnModem;
                    if (--held->second.copies <= 0)
                        m_held.erase(held);
                }
            } else {
                key = IdentityOf(*rec);
            }
            Remember(key);
            // The record's row goes with the mark; a mark not written keeps the row, and is
            // tried again.
            if (!m_journal->Deliver(rec->journalId, key, copyGone)) {
                if (m_pending.size() >= kMostPending)
                    m_pending.pop_front();
                m_pending.push_back({rec->journalId, std::move(key), copyGone});
            }
        }
    }
    delete rec;
}

bool CMyDatabase::RetryPending()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return RetryPendingLocked();
}

bool CMyDatabase::RetryPendingLocked()
{
    if (!m_journal)
        return true;
    while (!m_pending.empty()) {
        const PendingMark& mark = m_pending.front();
        if (!m_journal->Deliver(mark.journalId, mark.identity, mark.copyGone))
            return false;
        m_pending.pop_front();
    }
    // Records held in memory only (the journal refused them): a message handed over directly
    // has no other copy, so each is offered to the journal again until it takes it. The first
    // refusal ends the round: the disk is still full.
    for (SmsRecord* rec = m_first; rec; rec = rec->next) {
        if (rec->journalId != 0)
            continue;
        auto known = m_keyOf.find(rec);
        if (known != m_keyOf.end() && !KeepDurable(rec, known->second))
            return false;
    }
    return true;
}

void CMyDatabase::SimCopyDeleted(int32_t simIndex)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto listed = m_listedAt.find(simIndex);
    if (listed == m_listedAt.end())
        return;
    const std::string key = std::move(listed->second);
    m_listedAt.erase(listed);
    if (auto held = m_held.find(key); held != m_held.end()) {
        held->second.copyOnModem = false;
        return;
    }
    // Delivered: a mark still waiting to be written says so itself.
    for (PendingMark& mark : m_pending)
        if (mark.identity == key)
            mark.copyGone = true;
    m_journal->CopyGone(key);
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
        m_delivered.clear();
        m_deliveredOrder.clear();
        m_pending.clear();
        m_awaitingImsi.clear();
    }
}
