#include "modem/sms_queue.h"

CMyDatabase& g_smsQueue = *new CMyDatabase;

CMyDatabase::~CMyDatabase()
{
    // Records still queued are dropped with the queue.
    while (SmsRecord* rec = Pop())
        delete rec;
}

bool CMyDatabase::Push(SmsRecord* rec)
{
    std::lock_guard<std::mutex> guard(m_lock);
    bool durable = true;
    if (m_journal)
        durable = rec->journalId != 0 ? m_journal->MoveToEnd(*rec) : m_journal->Append(*rec);
    rec->next = nullptr;
    if (m_last)
        m_last->next = rec;
    else
        m_first = rec;
    m_last = rec;
    return durable;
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
    }
    delete rec;
}

void CMyDatabase::SetJournal(ISmsJournal* journal)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_journal = journal;
}
