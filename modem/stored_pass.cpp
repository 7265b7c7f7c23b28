// The stored pass: every path that takes messages from a storage (the pass after the start,
// the listing after an indication, the direct read of an announced place) comes to TakeFrom,
// and every message leaves its storage through ReadVerifyDelete.
#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "modem/answer_fields.h"
#include "modem/final_result.h"
#include "modem/message_places.h"
#include "modem/modem.h"
#include "modem/sms_queue.h"

namespace {

constexpr int kMaxListed = 255;

// Why a pass ends on a modem that echoes again or announced a restart and lost its settings.
constexpr std::string_view kRestarted = "短信猫已重新启动";

// The installer's tool gives each read and delete 200 ms more for its answer.
constexpr int kAnswerWaitMs = kPortTestBuild ? 200 : 0;

// The read and the delete of one storage index.
struct Commands {
    explicit Commands(int index)
    {
        std::snprintf(read, sizeof read, "AT+CMGR=%d\r\n", index);
        std::snprintf(remove, sizeof remove, "AT+CMGD=%d\r\n", index);
    }
    char read[32];
    char remove[32];
};

// The used slots of the first storage in an AT+CPMS answer ("+CPMS: <used1>,<total1>,...");
// -1 when the answer does not say.
int UsedSlots(const char* answer, int count)
{
    std::optional<AnswerFields> fields = FieldsIn(answer, count, "+CPMS");
    return fields ? fields->Number().value_or(-1) : -1;
}

// Pairs each head line of a listing with the PDU line that follows it, whatever unsolicited
// lines came between (the exchange has taken those out already). In PDU mode an entry is
//   +CMGL: <index>,<stat>,[<alpha>],<length>\r\n<pdu>\r\n
// Many phones give a <length> that is not their PDU's: the PDU itself decides (ReadListedPdu).
// An entry whose PDU does not decode is kept as such, to stay in its storage.
class ListingWalk {
public:
    ListingWalk(CSms& sms, std::vector<CManageMMS::Listed>& entries) : m_sms(sms), m_entries(entries) {}

    void operator()(std::string_view line)
    {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        if (line.empty())
            return;
        if (std::optional<AnswerFields> head = AnswerFields::Of(line, "+CMGL")) {
            m_index = head->Number().value_or(-1);
            m_tpduLength = HeadLength(line);
            return;
        }
        if (m_index < 0)
            return;  // echo, result, or a line of no entry
        const int index = m_index;
        m_index = -1;
        Take(index, line);
    }

private:
    void Take(int index, std::string_view line)
    {
        // A line that does not even begin like hex (a result code after a head) is no PDU
        // line; the entry shows again in the next listing.
        if (line.size() < 2 || line.size() > AnswerReader::kLongestLine || !IsHexDigit(line[0]) || !IsHexDigit(line[1]))
            return;
        if (m_entries.size() >= static_cast<size_t>(kMaxListed)
            || std::any_of(m_entries.begin(), m_entries.end(), [index](const auto& e) { return e.index == index; }))
            return;
        CManageMMS::Listed entry;
        entry.index = index;
        entry.decoded = ReadListedPdu(m_sms, line, m_tpduLength, entry.fields, entry.length);
        entry.pdu.assign(line);
        m_entries.push_back(std::move(entry));
    }

    CSms& m_sms;
    std::vector<CManageMMS::Listed>& m_entries;
    int m_index = -1;
    int m_tpduLength = -1;
};


}  // namespace

int CManageMMS::ReadNewMessages()
{
    m_failedStep.clear();
    const TakeEnd end = StoredPass(0);
    if (end == TakeEnd::ListingRefused)
        return 1;
    return CodeOfCut(end);
}

int CManageMMS::ReadAnnounced(const AnnouncedPlace& place)
{
    m_failedStep.clear();
    const Storage& storage = StorageNamed(place.storage);
    if (place.index < 0 || place.storage != storage.name)
        return 0;  // a storage no pass reads: the listing pass that follows looks for it
    return CodeOfCut(TakeFrom(storage, &place, 0));
}

int CManageMMS::CodeOfCut(TakeEnd end)
{
    return end == TakeEnd::Silent || end == TakeEnd::Changed ? kReadCut : 0;
}

// The modem's own memory first (receiving client), then the SIM. Listing the unread messages
// marks them read, so the read listing sees every one; the pass also takes what a modem that
// does not mark them lists as unread only.
CManageMMS::TakeEnd CManageMMS::StoredPass(int pauseMs)
{
    if constexpr (!kPortTestBuild) {
        const TakeEnd memory = PhoneMemoryPass(pauseMs);
        if (memory != TakeEnd::Done)
            return memory;
    }
    if (StopRequested())
        return TakeEnd::Stopped;
    return TakeFrom(SimPassStorage(), nullptr, pauseMs);
}

// Messages that a modem keeps in its own memory (its maker's default for the third storage,
// or messages from before the SIM was selected) are taken like the SIM's, and new ones are
// sent to the SIM. A modem that has no such memory, or refuses it, answers with an error:
// nothing more is done. One that tells its memory is empty is not listed.
CManageMMS::TakeEnd CManageMMS::PhoneMemoryPass(int pauseMs)
{
    // Until the next start, a modem that refused its memory, or does not offer it, is not
    // asked for it again. A lost answer is asked again at the next pass, or its messages
    // would wait there until the next start.
    if (m_storages.phoneMemoryRefused || !Offers(0, kPhoneStorage.name))
        return TakeEnd::Done;
    const TakeEnd end = TakeFrom(kPhoneStorage, nullptr, pauseMs);
    if (end != TakeEnd::SelectionRefused)
        return end;
    m_storages.phoneMemoryRefused = true;
    return TakeEnd::Done;
}

// Status reports that a modem keeps in a storage of their own, where no indication shows
// them where they are (receiving client).
CManageMMS::TakeEnd CManageMMS::ReportStoragePass()
{
    LearnStorages();
    if (m_storages.offered.empty() || !Offers(0, "SR"))
        return TakeEnd::Done;
    const TakeEnd end = TakeFrom(kReportStorage, nullptr, 0);
    return end == TakeEnd::SelectionRefused ? TakeEnd::Done : end;
}

// The listing, the reads and the deletes must all meet the storage, and so must the messages
// that arrive (a modem may keep them in its own memory after ATZ or by its maker's default,
// announced as "+CMTI: \"ME\""). The pass's own storage is selected with all three places
// (a modem that refuses that gets the old form, which sets the first) and listed whatever the
// answer; a storage the pass only looks into (the phone memory, status reports) is listed only
// once the modem selected it and tells it holds something.
CManageMMS::TakeEnd CManageMMS::TakeFrom(const Storage& storage, const AnnouncedPlace* place, int pauseMs)
{
    if (place)
        return TakeAnnounced(storage, *place);
    char buffer[kListingBufferSize];
    const bool lookedInto = storage.role == StorageRole::LookedInto;
    const int count = SelectStorage(storage, true, buffer, lookedInto);
    if (lookedInto) {
        const FinalResult result = FinalResultOf(buffer, count);
        if (!result.Ok())
            return result.Refused() ? TakeEnd::SelectionRefused : TakeEnd::Done;
        if (UsedSlots(buffer, count) == 0)
            return TakeEnd::Done;
    }
    std::vector<Listed> entries;
    if (ListStorage(pauseMs, entries) != ListingEnd::Ok) {
        if (!lookedInto)
            return TakeEnd::ListingRefused;
        m_failedStep.clear();  // a refused listing there leaves the SIM's to do
        return TakeEnd::Done;
    }
    return TakeListed(entries, storage);
}

// The storage already selected, as the modem confirmed it, needs no selection again. A report
// announced at an empty place (or in a selection the modem refused) is looked for in the
// status-report storage.
CManageMMS::TakeEnd CManageMMS::TakeAnnounced(const Storage& storage, const AnnouncedPlace& place)
{
    if (!KnownSelected(storage.name)) {
        if (SelectionOf(storage.name, false).empty()) {
            // The modem does not offer that storage to be read: nothing is sent for it, and
            // the listing pass that follows takes what it keeps where it can be read.
            const auto& told = m_toldNotOffered;
            if (std::find(told.begin(), told.end(), storage.name) == told.end()) {
                m_toldNotOffered.emplace_back(storage.name);
                if (m_keptNote)
                    m_keptNote(Kept::StorageNotOffered, storage.indexBase + place.index, storage.name, {});
            }
            return TakeEnd::Done;
        }
        if (const std::optional<TakeEnd> end = SelectForReads(storage))
            return place.report && *end == TakeEnd::Done ? ReportStoragePass() : *end;
    }
    const IndexTaken taken = ReadVerifyDelete(storage, place.index, nullptr);
    if (taken.what == AtIndex::Ended)
        return taken.end;
    if (taken.what == AtIndex::Empty && place.report)
        return ReportStoragePass();
    return TakeEnd::Done;
}

// The unread listing first (it must end on "OK"), then the read one; each is walked entry by
// entry as it comes, so no length of listing is too long and its final result is always
// seen. The read listing's entries come first, then those only the unread one showed (a
// modem that keeps listed messages unread). A read listing refused takes nothing; one cut
// off by silence gives its whole entries.
ListingEnd CManageMMS::ListStorage(int pauseMs, std::vector<Listed>& entries)
{
    std::vector<Listed> unread;
    ListingWalk walk(m_sms, unread);
    std::string last;  // the listing's last line: its final result, for a log line
    const ListingEnd unreadEnd = StreamListing(m_port, "AT+CMGL=0\r\n", pauseMs, &m_notes, [&](std::string_view line) {
        walk(line);
        last.assign(line);
    });
    if (unreadEnd == ListingEnd::Refused)
        NoteFailure("AT+CMGL=0", last.data(), static_cast<int>(last.size()));
    else if (unreadEnd != ListingEnd::Ok)
        NoteFailure("AT+CMGL=0", nullptr, 0);
    if (unreadEnd != ListingEnd::Ok)
        return unreadEnd;
    entries.clear();
    const ListingEnd readEnd = StreamListing(m_port, "AT+CMGL=1\r\n", pauseMs, &m_notes, ListingWalk(m_sms, entries));
    if (readEnd == ListingEnd::Refused || readEnd == ListingEnd::NotOpen) {
        entries.clear();
        return ListingEnd::Ok;
    }
    for (Listed& entry : unread) {
        if (entries.size() >= static_cast<size_t>(kMaxListed))
            break;
        if (std::none_of(entries.begin(), entries.end(), [&entry](const Listed& e) { return e.index == entry.index; }))
            entries.push_back(entry);
    }
    return ListingEnd::Ok;
}

// Queues the listed messages, then reads and deletes, in listing order, each one the queue
// holds safely.
CManageMMS::TakeEnd CManageMMS::TakeListed(const std::vector<Listed>& entries, const Storage& storage)
{
    if constexpr (!kPortTestBuild) {
        // A listing that a restart cut short or came before may be of the power-on storage:
        // none of it is taken under this storage's indexes.
        if (StorageMayBeLost()) {
            NoteFailure("AT+CMGL=1", kRestarted);
            return TakeEnd::Changed;
        }
    }
    // The entries to read and delete, in listing order.
    std::vector<const Listed*> toDelete;
    for (const Listed& entry : entries) {
        // Only received messages leave their storage: a message the phone sent, or one that
        // does not decode, stays where it is (and is told of).
        if (!entry.decoded || entry.fields.type == PduType::Submit) {
            if (m_keptNote)
                m_keptNote(entry.decoded ? Kept::Outgoing : Kept::Undecodable, storage.indexBase + entry.index, entry.pdu,
                           {});
            continue;
        }
        if (JournalListed(entry, storage) == Removal::Allowed)
            toDelete.push_back(&entry);
    }
    if (toDelete.empty())
        return TakeEnd::Done;

    if (const std::optional<TakeEnd> end = SelectForReads(storage))
        return *end;
    for (const Listed* entry : toDelete) {
        if (StopRequested())
            return TakeEnd::Stopped;
        const IndexTaken taken = ReadVerifyDelete(storage, entry->index, entry);
        if (taken.what == AtIndex::Ended)
            return taken.end;
    }
    return TakeEnd::Done;
}

CManageMMS::Removal CManageMMS::JournalListed(const Listed& entry, const Storage& storage)
{
    if constexpr (kPortTestBuild)
        return Removal::Allowed;
    // A message that is not safely queued (no memory, or the journal could not keep it)
    // stays on the SIM and comes back at the next pass. A status report is queued too: the
    // journal's rule decides its delete like any message's.
    SmsRecord* rec = new (std::nothrow) SmsRecord;
    if (!rec)
        return Removal::Withheld;
    FillRecord(*rec, entry.fields, entry.length);
    rec->simIndex = storage.indexBase + entry.index;
    std::snprintf(rec->imsi, sizeof rec->imsi, "%.15s", m_imsi.c_str());
    rec->next = nullptr;
    return g_smsQueue.Push(rec) ? Removal::Allowed : Removal::Withheld;
}

std::optional<CManageMMS::TakeEnd> CManageMMS::SelectForReads(const Storage& storage)
{
    char buffer[kListingBufferSize];
    const int selected = SelectStorage(storage, false, buffer);
    if (const std::optional<TakeEnd> end = Judge(storage.select, buffer, selected))
        return end;
    if (!StorageSelected(buffer, selected, storage.name))
        return Unexpected(storage.select, buffer, selected);
    return std::nullopt;
}

// A message is deleted only while its storage is known to be selected and its read shows the
// message that was listed there (or, read at an announced place, a received message that the
// queue then holds safely): a modem that restarted meanwhile is back on its power-on storage,
// where the same index holds another message that nobody has kept. In the receiving client
// the first sign of that, or of a modem that stopped answering, ends the pass; a read that is
// refused or shows another message leaves that one, a refused delete this and the later ones,
// for the next pass; the installer's test empties the SIM, leaving only what does not read
// back as listed.
CManageMMS::IndexTaken CManageMMS::ReadVerifyDelete(const Storage& storage, int index, const Listed* listed)
{
    const Commands commands(index);
    char buffer[kListingBufferSize];
    const int read = SingleRead(m_port, commands.read, buffer, kListingBufferSize, &m_notes, kAnswerWaitMs);
    const std::optional<TakeEnd> readEnd = Judge(commands.read, buffer, read);
    if (readEnd && *readEnd != TakeEnd::Done)
        return {AtIndex::Ended, *readEnd};
    // A refused read shows nothing either. That message stays, and holds none of the others
    // up: what is deleted is only ever what reads back as listed.
    if (listed) {
        if (readEnd || !ReadAnswerShows(buffer, read, listed->pdu)) {
            if (m_keptNote)
                m_keptNote(Kept::ReadDiffers, storage.indexBase + index, listed->pdu, StepText(commands.read, buffer, read));
            return {AtIndex::Left};
        }
    } else {
        int headLength = -1;
        const std::optional<std::string_view> pdu = readEnd ? std::nullopt : ReadAnswerPdu(buffer, read, &headLength);
        if (!pdu)
            return {AtIndex::Empty};
        Listed entry;
        entry.index = index;
        entry.decoded = ReadListedPdu(m_sms, *pdu, headLength, entry.fields, entry.length);
        entry.pdu.assign(*pdu);
        // One the pass leaves where it is (sent, or not decoded) is told of by the pass.
        if (!entry.decoded || entry.fields.type == PduType::Submit
            || JournalListed(entry, storage) == Removal::Withheld)
            return {AtIndex::Left};
    }
    const int deleted = SingleRead(m_port, commands.remove, buffer, kListingBufferSize, &m_notes, kAnswerWaitMs);
    if (const std::optional<TakeEnd> end = Judge(commands.remove, buffer, deleted))
        return {AtIndex::Ended, *end};
    if (!FinalResultOf(buffer, deleted).Ok()) {
        if (const std::optional<TakeEnd> end = Unexpected(commands.remove, buffer, deleted))
            return {AtIndex::Ended, *end};
        return {AtIndex::Left};
    }
    g_smsQueue.SimCopyDeleted(storage.indexBase + index);
    return {AtIndex::Deleted};
}

std::optional<CManageMMS::TakeEnd> CManageMMS::Judge(const char* command, const char* answer, int count)
{
    if constexpr (kPortTestBuild)
        return std::nullopt;
    const FinalResult result = FinalResultOf(answer, count);
    if (count <= 0) {
        NoteFailure(command, answer, count);
        return TakeEnd::Silent;
    }
    if (StorageMayBeLost()) {
        NoteFailure(command, kRestarted);
        return TakeEnd::Changed;
    }
    if (result.Refused())
        return TakeEnd::Done;
    return std::nullopt;
}

std::optional<CManageMMS::TakeEnd> CManageMMS::Unexpected(const char* command, const char* answer, int count)
{
    if constexpr (kPortTestBuild)
        return std::nullopt;
    NoteFailure(command, answer, count);
    return TakeEnd::Changed;
}
