// The modem object: probe, reset, start-up sequence, the stored-message pass and (port test
// tool) sending one message.
#include "modem/modem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <thread>

#include "modem/sms_queue.h"

namespace {

#ifdef KAVO_PORTTEST
void Pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
#endif

// True when the first count bytes of answer hold "OK" (a negative count is no answer).
bool HasOk(const char* answer, int count)
{
    CMMSPacket packet;
    return count > 0 && packet.Find(answer, "OK", count) == 0;
}

// Position of token in text[from, length), or -1.
int FindFrom(const char* text, int length, int from, std::string_view token)
{
    if (from >= length)
        return -1;
    std::string_view hay(text + from, static_cast<size_t>(length - from));
    size_t at = hay.find(token);
    return at == std::string_view::npos ? -1 : from + static_cast<int>(at);
}

#ifdef KAVO_PORTTEST
constexpr int kProbeFailed = 1;
#else
constexpr int kProbeFailed = -1;
#endif

constexpr int kMaxListed = 255;
constexpr int kMaxTextLength = 511;

// One entry of a listing in PDU mode:
//   \r\n+CMGL: <index>,<stat>,[<alpha>],<length>\r\n<pdu>\r\n ... \r\nOK\r\n
// Only the index and the PDU line are used.
struct ListedEntry {
    int index;
    const char* pdu;  // the PDU line; the listing ends in a zero byte
};

// Appends the whole entries of a listing to entries[count, max) and returns the new count.
// An entry whose index is among the first shown entries already is left out. A PDU line cut
// off at the end of the buffer is not a whole message and ends the walk: it stays on the
// SIM for a later pass instead of being queued garbled and deleted.
int WalkListing(const char* listing, int total, int shown, ListedEntry* entries, int count, int max)
{
    int pos = 0;
    while (count < max) {
        int header = FindFrom(listing, total, pos, "+CMGL:");
        if (header < 0)
            break;
        int at = header + 6;
        while (at < total && (listing[at] == ' ' || listing[at] == '\t'))
            ++at;
        int index = 0;
        const int digits = at;
        while (at < total && listing[at] >= '0' && listing[at] <= '9' && index < 100000000) {
            index = index * 10 + (listing[at] - '0');
            ++at;
        }
        if (at == digits) {
            // No index: the head is garbled, and whatever lies at index 0 is not this entry.
            pos = header + 6;
            continue;
        }
        int lineEnd = FindFrom(listing, total, at, "\r\n");
        if (lineEnd < 0)
            break;
        int pduStart = lineEnd + 2;
        if (FindFrom(listing, total, pduStart, "\r\n") < 0)
            break;
        pos = pduStart;
        if (std::any_of(entries, entries + shown, [index](const ListedEntry& e) { return e.index == index; }))
            continue;
        entries[count++] = {index, listing + pduStart};
    }
    return count;
}

}  // namespace

int CManageMMS::ReadAnswer(void* buffer, int maxCount)
{
    return NoteAnswer(buffer, CollectAnswer(m_port, static_cast<char*>(buffer), maxCount, kReadSpanMs, &m_notes));
}

bool CManageMMS::NewMessageAnnounced()
{
    const bool announced = m_notes.newMessage;
    m_notes.newMessage = false;
    return announced;
}

int CManageMMS::CheckModem()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        char answer[128];
        int count = ShortExchange(m_port, "ATE\r\n", 500, answer, &m_notes);
        if (HasOk(answer, count))
            return 0;
    }
    return kProbeFailed;
}

int CManageMMS::ResetModem()
{
    char answer[128];
    int count = ShortExchange(m_port, "ATZ\r\n", 500, answer, &m_notes);
    if (count <= 0)
        return -1;
    return HasOk(answer, count) ? 0 : 1;
}

int CManageMMS::StartModem()
{
    if (CheckModem() != 0) {
#ifdef KAVO_PORTTEST
        // The installer's modem gets a second chance: reset, let it settle, probe again.
        ResetModem();
        Pause(2000);
        if (CheckModem() != 0)
            return 1;
#else
        return -1;
#endif
    }

    struct Step {
        const char* command;
        int waitMs;
        int clientCode;
        int porttestCode;
    };
    static constexpr Step kSteps[] = {
        {"AT+CMGF=0\r\n", 500, 2, 2},          // PDU mode
        {"AT+CIMI\r\n", 500, 3, 3},            // a SIM is present
        {"AT+CNMI=1,1,0,2,1\r\n", 500, 4, 4},  // new-message indications
        {"AT+CSMS=1\r\n", 500, 5, 5},          // message service
        {"AT+CLIP=1\r\n", 0, 6, 6},            // calling line identification, read at once
        {"AT+CSQ\r\n", 500, 6, 7},             // signal quality
        {"AT+CIMI\r\n", 500, 3, 8},            // the SIM once more
    };
    for (const Step& step : kSteps) {
        char answer[128];
        int count = NoteAnswer(answer, ShortExchange(m_port, step.command, step.waitMs, answer, &m_notes));
        if (!HasOk(answer, count)) {
#ifdef KAVO_PORTTEST
            return step.porttestCode;
#else
            return step.clientCode;
#endif
        }
    }

    // Listing the unread messages marks them read, so the pass below sees every one; the
    // pass also takes what a modem that does not mark them lists here only.
    char listing[kListingBufferSize + 1];
    SelectSimStorages(listing);
    std::memset(listing, 0, sizeof listing);
    int total = ListingExchange(m_port, "AT+CMGL=0\r\n", 500, listing, kListingBufferSize, &m_notes);
    if (!HasOk(listing, total)) {
#ifdef KAVO_PORTTEST
        return 9;
#else
        return 7;
#endif
    }

    ListingPass(true, listing, total);
    return 0;
}

#ifndef KAVO_PORTTEST
int CManageMMS::ReadNewMessages()
{
    char listing[kListingBufferSize + 1];
    SelectSimStorages(listing);
    std::memset(listing, 0, sizeof listing);
    int total = ListingExchange(m_port, "AT+CMGL=0\r\n", 0, listing, kListingBufferSize, &m_notes);
    if (!HasOk(listing, total))
        return 1;
    ListingPass(false, listing, total);
    return 0;
}
#endif

// The listing, the reads and the deletes must all meet the SIM, and so must the messages
// that arrive (a modem may keep them in its own memory after ATZ or by its maker's default,
// announced as "+CMTI: \"ME\"" and never listed). A modem that refuses the three storages
// gets the old form, which sets the first. Otherwise the answer is not judged.
void CManageMMS::SelectSimStorages(char* buffer)
{
    const int count = SingleRead(m_port, "AT+CPMS=\"SM\",\"SM\",\"SM\"\r\n", buffer, kListingBufferSize, &m_notes);
    if (FindFrom(buffer, count, 0, "ERROR") >= 0)
        SingleRead(m_port, "AT+CPMS=\"SM\"\r\n", buffer, kListingBufferSize, &m_notes);
}

// The read listing ("AT+CMGL=1") is walked first; then the unread listing's entries that it
// does not show, in their order, for a modem that keeps listed messages unread.
void CManageMMS::ListingPass(bool pauseAfterList, const char* unread, int unreadTotal)
{
    // One spare zero byte behind the collected bytes ends the last PDU for the decoder.
    char listing[kListingBufferSize + 1];
    std::memset(listing, 0, sizeof listing);
    int total = ListingExchange(m_port, "AT+CMGL=1\r\n", pauseAfterList ? 500 : 0, listing, kListingBufferSize,
                                &m_notes);
    if (total <= 0)
        return;
    if (total > kListingBufferSize)
        total = kListingBufferSize;
    if (FindFrom(listing, total, 0, "+CMS ERROR") >= 0)
        return;

    ListedEntry entries[kMaxListed];
    int listed = WalkListing(listing, total, 0, entries, 0, kMaxListed);
    if (unreadTotal > 0 && FindFrom(unread, unreadTotal, 0, "+CMS ERROR") < 0)
        listed = WalkListing(unread, unreadTotal, listed, entries, listed, kMaxListed);

    // Storage indexes to read and delete, in listing order.
    int indexes[kMaxListed];
    int toDelete = 0;
#ifndef KAVO_PORTTEST
    int kept[kMaxListed];  // indexes of entries that must stay on the SIM
    int keptCount = 0;
#endif
    for (int n = 0; n < listed; ++n) {
        const int index = entries[n].index;
        PduFields fields;
        int32_t length = m_sms.DecodePdu(entries[n].pdu, fields);
        if (length > kMaxTextLength)
            length = kMaxTextLength;
        if (length < 0)
            length = 0;

#ifndef KAVO_PORTTEST
        // A message that is not safely queued (no memory, or the journal could not keep
        // it) stays on the SIM and comes back at the next pass.
        bool queued = false;
        if (SmsRecord* rec = new (std::nothrow) SmsRecord) {
            std::snprintf(rec->sender, sizeof rec->sender, "%s", fields.number);
            std::memcpy(rec->text, fields.text, static_cast<size_t>(length));
            rec->text[length] = '\0';
            rec->textLength = length;
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            std::snprintf(rec->receiptTime, sizeof rec->receiptTime, "%04d%02d%02d%02d%02d%02d",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
            std::snprintf(rec->scTime, sizeof rec->scTime, "20%.12s", fields.timeStamp);
            rec->simIndex = index;
            rec->concatRef = fields.concatRef;
            rec->concatRefBits = fields.concatRefBits;
            rec->concatTotal = fields.concatTotal;
            rec->concatSeq = fields.concatSeq;
            rec->next = nullptr;
            queued = g_smsQueue.Push(rec);
        }
        if (queued)
            indexes[toDelete++] = index;
        else
            kept[keptCount++] = index;
#else
        indexes[toDelete++] = index;
#endif
    }

#ifndef KAVO_PORTTEST
    // A garbled listing may show two entries at one index: if one of them stays, so does the
    // index.
    toDelete = static_cast<int>(std::remove_if(indexes, indexes + toDelete, [&](int index) {
        return std::find(kept, kept + keptCount, index) != kept + keptCount;
    }) - indexes);
#endif
    if (toDelete == 0)
        return;

    SingleRead(m_port, "AT+CPMS=\"SM\"\r\n", listing, kListingBufferSize, &m_notes);

    for (int i = 0; i < toDelete; ++i) {
        char readCommand[32];
        char deleteCommand[32];
        std::snprintf(readCommand, sizeof readCommand, "AT+CMGR=%d\r\n", indexes[i]);
        std::snprintf(deleteCommand, sizeof deleteCommand, "AT+CMGD=%d\r\n", indexes[i]);
#ifndef KAVO_PORTTEST
        int count = SingleRead(m_port, readCommand, listing, kListingBufferSize, &m_notes);
        if (count <= 0)
            continue;  // no answer: this one stays, the next follows
        if (!HasOk(listing, count))
            break;  // refused: this and every later message stay on the SIM
        count = SingleRead(m_port, deleteCommand, listing, kListingBufferSize, &m_notes);
        if (!HasOk(listing, count))
            break;
        g_smsQueue.SimCopyDeleted(indexes[i]);
#else
        int count = SingleRead(m_port, readCommand, listing, kListingBufferSize, &m_notes, 200);
        if (!HasOk(listing, count))
            continue;
        SingleRead(m_port, deleteCommand, listing, kListingBufferSize, &m_notes, 200);
#endif
    }
}

#ifdef KAVO_PORTTEST
uint8_t CManageMMS::SendSms(const PduFields& fields)
{
    // Room for the PDU text and its Ctrl-Z, CR, LF.
    char pdu[512 + 3];
    int hexCount = m_sms.EncodePdu(fields, pdu, 512);
    if (hexCount <= 0)
        return 0;

    // The length that AT+CMGS wants leaves out the service-centre address.
    uint8_t scLength = 0;
    m_sms.HexToOctets(pdu, &scLength, 2);
    int length = hexCount / 2 - (scLength + 1);
    std::memcpy(pdu + hexCount, "\x1a\r\n", 3);

    char command[32];
    std::snprintf(command, sizeof command, "AT+CMGS=%d\r", length);
    SendCommand(m_port, command, &m_notes);

    char answer[128];
    std::memset(answer, 0, sizeof answer);
    int count = CollectAnswer(m_port, answer, sizeof answer, kReadSpanMs, &m_notes);
    // The prompt must be the whole answer: an echo or an error means no PDU goes out.
    if (count != 4 || std::memcmp(answer, "\r\n> ", 4) != 0)
        return 0;

    m_port.Write(pdu, hexCount + 3);

    // The network takes its time: five reads' span.
    std::memset(answer, 0, sizeof answer);
    count = CollectAnswer(m_port, answer, sizeof answer, 5 * kReadSpanMs, &m_notes);
    if (count <= 0)
        return 0;
    CMMSPacket packet;
    return packet.Find(answer, "ERROR", count) == 0 ? 0 : 1;
}
#endif
