// The modem object: probe, reset, start-up sequence, the stored-message pass and (port test
// tool) sending one message.
#include "modem/modem.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "modem/answer_fields.h"
#include "modem/modem_clock.h"
#include "modem/sms_queue.h"

namespace {

void Pause(int ms)
{
    modem_clock::SleepFor(std::chrono::milliseconds(ms));
}

// True when the first count bytes of answer hold "OK" (a negative count is no answer).
bool HasOk(const char* answer, int count)
{
    CMMSPacket packet;
    return count > 0 && packet.Find(answer, "OK", count) == 0;
}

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

constexpr int kProbeFailed = kPortTestBuild ? 1 : -1;

constexpr int kMaxListed = 255;

// Why a pass ends on a modem that echoes again or announced a restart and lost its settings.
constexpr std::string_view kRestarted = "短信猫已重新启动";
constexpr int kMaxTextLength = 511;

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// How an answer ended: on "OK", on an error, or on no final result at all.
enum class Result { None, Ok, Refused };

Result ResultOf(const char* answer, int count)
{
    const std::string_view text(answer, count > 0 ? static_cast<size_t>(count) : 0);
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(from, end - from);
        if (IsFinalResult(line))
            return line == "OK" ? Result::Ok : Result::Refused;
        from = end + 1;
    }
    return Result::None;
}

std::string_view WithoutTrailingBlanks(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
}

// The used slots of the first storage in an AT+CPMS answer ("+CPMS: <used1>,<total1>,...");
// -1 when the answer does not say.
int UsedSlots(const char* answer, int count)
{
    std::optional<AnswerFields> fields = FieldsIn(answer, count, "+CPMS");
    return fields ? fields->Number().value_or(-1) : -1;
}

}  // namespace

std::optional<std::string_view> ReadAnswerPdu(const char* answer, int count, int* headLength)
{
    // In PDU mode:  +CMGR: <stat>,[<alpha>],<length>\r\n<pdu>\r\n\r\nOK\r\n
    const std::string_view text(answer, count > 0 ? static_cast<size_t>(count) : 0);
    enum { Head, Pdu, Result } wanted = Head;
    std::string_view pdu;
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = WithoutTrailingBlanks(text.substr(from, end - from));
        from = end + 1;
        if (line.empty())
            continue;
        if (wanted == Head) {
            if (IsFinalResult(line))
                return std::nullopt;
            std::optional<AnswerFields> head = AnswerFields::Of(line, "+CMGR");
            if (!head)
                continue;
            // Text mode says "REC READ" where PDU mode gives the status number; some modems
            // (ZTE) leave that out: "+CMGR: ,,27".
            if (!head->Number() && head->Text())
                return std::nullopt;
            if (headLength)
                *headLength = HeadLength(line);
            wanted = Pdu;
        } else if (wanted == Pdu) {
            if (IsFinalResult(line))
                return std::nullopt;
            pdu = line;
            wanted = Result;
        } else if (IsFinalResult(line)) {
            return line == "OK" ? std::optional<std::string_view>(pdu) : std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {

// The hex digits a PDU line begins with, without the storage's padding (octets FF) at their
// end: what follows them (a quote some phones leave, blanks) is no part of the PDU.
std::string_view PduDigits(std::string_view line)
{
    while (!line.empty() && line.front() == ' ')
        line.remove_prefix(1);
    size_t digits = 0;
    while (digits < line.size() && IsHexDigit(line[digits]))
        ++digits;
    line = line.substr(0, digits);
    auto isF = [](char c) { return c == 'F' || c == 'f'; };
    while (line.size() >= 2 && line.size() % 2 == 0 && isF(line[line.size() - 1]) && isF(line[line.size() - 2]))
        line.remove_suffix(2);
    return line;
}

}  // namespace

bool ReadAnswerShows(const char* answer, int count, std::string_view pdu)
{
    const std::string_view listed = PduDigits(pdu);
    if (listed.empty())
        return false;
    const std::optional<std::string_view> read = ReadAnswerPdu(answer, count);
    return read && SameIgnoringCase(PduDigits(*read), listed);
}

std::optional<AnnouncedPlace> AnnouncedIn(std::string_view line)
{
    // +CMTI: <mem>,<index>   a message stored (TS 27.005 3.4.1)
    // +CDSI: <mem>,<index>   a status report stored
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    AnnouncedPlace place;
    std::optional<AnswerFields> fields = AnswerFields::Of(line, "+CMTI");
    if (!fields) {
        fields = AnswerFields::Of(line, "+CDSI");
        place.report = true;
    }
    if (!fields)
        return std::nullopt;
    const std::optional<std::string_view> storage = fields->Text();
    const std::optional<int> index = fields->Number();
    if (!storage || !index || storage->size() > 8)
        return std::nullopt;
    place.storage.assign(*storage);
    for (char& c : place.storage)
        c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    place.index = *index;
    return place;
}

namespace {

// The value of one field that a refused step may take, in the order of preference: the values
// that keep what the step is for, ours first. A field the modem's "=?" answer does not have
// is left out, with all after it (the modem then takes its defaults).
struct FieldChoice {
    int preferred[3];
    int count;
};

// AT+CNMI=<mode>,<mt>,<bm>,<ds>,<bfr> (TS 27.005 3.4.1). <mode>: indications sent on at once,
// else buffered while the line is busy, else in band. <mt> 1 alone: stored and announced.
// <bm> none (or stored). <ds>: status reports stored and announced, else none (a modem that
// would only hand them over), else handed over. <bfr>: buffered ones cleared, else flushed.
constexpr FieldChoice kIndicationChoices[] = {{{1, 2, 3}, 3}, {{1}, 1}, {{0, 1}, 2}, {{2, 0, 1}, 3}, {{1, 0}, 2}};

std::string IndicationsCommand(const char* offered, int count)
{
    std::string command = "AT+CNMI=";
    int field = 0;
    for (const FieldChoice& choice : kIndicationChoices) {
        const std::optional<SupportedValues> values = SupportedIn(offered, count, "+CNMI", field);
        if (!values || values->Empty()) {
            if (field < 2)
                return {};  // no indications without <mode> and <mt>
            break;
        }
        const int* end = choice.preferred + choice.count;
        const int* chosen = std::find_if(choice.preferred, end, [&](int v) { return values->Has(v); });
        if (chosen == end)
            return {};
        if (field > 0)
            command += ',';
        command += std::to_string(*chosen);
        ++field;
    }
    return command + "\r\n";
}

}  // namespace

std::string NegotiatedCommand(std::string_view command, const char* offered, int count)
{
    if (command.starts_with("AT+CNMI="))
        return IndicationsCommand(offered, count);
    // Phase 2+ refused: phase 0, where nothing waits for an acknowledgement.
    if (command.starts_with("AT+CSMS="))
        return Supports(offered, count, "+CSMS", 0, 0) ? "AT+CSMS=0\r\n" : std::string();
    // PDU mode is the only mode the suite reads: asked once more where the modem offers it.
    if (command.starts_with("AT+CMGF="))
        return Supports(offered, count, "+CMGF", 0, 0) ? "AT+CMGF=0\r\n" : std::string();
    return {};
}

bool StorageSelected(const char* answer, int count, std::string_view storage)
{
    if (ResultOf(answer, count) != Result::Ok)
        return false;
    // The set form answers with counts only; some modems name the storages as the query does.
    std::optional<AnswerFields> fields = FieldsIn(answer, count, "+CPMS");
    if (!fields)
        return true;
    const std::optional<std::string_view> first = fields->Quoted();
    return !first || SameIgnoringCase(*first, storage);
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

void FillRecord(SmsRecord& rec, const PduFields& fields, int32_t length)
{
    length = std::clamp<int32_t>(length, 0, kMaxTextLength);
    std::snprintf(rec.sender, sizeof rec.sender, "%s", fields.number);
    std::memcpy(rec.text, fields.text, static_cast<size_t>(length));
    rec.text[length] = '\0';
    rec.textLength = length;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::snprintf(rec.receiptTime, sizeof rec.receiptTime, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::snprintf(rec.scTime, sizeof rec.scTime, "20%.12s", fields.timeStamp);
    std::snprintf(rec.scts, sizeof rec.scts, "%.14s", fields.timeStamp);
    rec.concatRef = fields.concatRef;
    rec.concatRefBits = fields.concatRefBits;
    rec.concatTotal = fields.concatTotal;
    rec.concatSeq = fields.concatSeq;
    rec.kind = fields.type == PduType::StatusReport ? RecordKind::StatusReport : RecordKind::Received;
    rec.userData = fields.userData;
}

int CManageMMS::ReadAnswer(void* buffer, int maxCount)
{
    return NoteAnswer(buffer, CollectAnswer(m_port, static_cast<char*>(buffer), maxCount, ReadSpanMs(&m_notes), &m_notes));
}

bool CManageMMS::RestartNoticed()
{
    const bool echoed = m_notes.echoed && !m_echoStays;
    const bool boot = m_notes.boot;
    m_notes.boot = m_notes.echoed = false;
    if (echoed) {
        m_selected.clear();
        return true;
    }
    if (!boot)
        return false;
    const bool kept = SettingsKept();
    return !kept;
}

bool CManageMMS::SettingsKept()
{
    // A boot line, whatever the settings say: the storage is selected again before a read.
    m_selected.clear();
    struct Query {
        const char* command;
        std::string_view name;
        int skip;  // fields before the one asked
        bool (*kept)(int value);
    };
    static constexpr Query kQueries[] = {
        {"AT+CMGF?\r\n", "+CMGF", 0, [](int mode) { return mode == 0; }},  // PDU mode
        {"AT+CNMI?\r\n", "+CNMI", 1, [](int mt) { return mt > 0; }},     // indications on
    };
    for (const Query& query : kQueries) {
        char answer[128];
        const int count = ShortExchange(m_port, query.command, 0, answer, &m_notes);
        if (!HasOk(answer, count) || (AnswerEchoes(answer, count, query.command) && !m_echoStays))
            return false;
        std::optional<AnswerFields> fields = FieldsIn(answer, count, query.name);
        const std::optional<int> value = fields && fields->Skip(query.skip) ? fields->Number() : std::nullopt;
        if (!query.kept(value.value_or(-1)))
            return false;
    }
    // What the queries heard is no news of a restart: the modem has its settings.
    m_notes.boot = false;
    return true;
}

bool CManageMMS::NewMessageAnnounced()
{
    const bool announced = m_notes.newMessage;
    m_notes.newMessage = false;
    return announced;
}

ModemIdentity CManageMMS::ReadIdentity()
{
    ModemIdentity identity;
    identity.imsi = m_imsi;
    struct Query {
        const char* command;
        std::string ModemIdentity::*field;
        std::string (*parse)(const char*, int);
    };
    static constexpr Query kQueries[] = {
        {"AT+CGMI\r\n", &ModemIdentity::manufacturer, InfoTextIn},
        {"AT+CGMM\r\n", &ModemIdentity::model, InfoTextIn},
        {"AT+CGMR\r\n", &ModemIdentity::firmware, InfoTextIn},
        {"AT+CGSN\r\n", &ModemIdentity::imei, ImeiIn},
        {"AT+COPS?\r\n", &ModemIdentity::operatorName, OperatorIn},
        // The standard form first, then the makers' (Huawei, Quectel, Sierra, SIMCom).
        {"AT+CCID\r\n", &ModemIdentity::iccid, IccidIn},
        {"AT^ICCID?\r\n", &ModemIdentity::iccid, IccidIn},
        {"AT+QCCID\r\n", &ModemIdentity::iccid, IccidIn},
        {"AT+ICCID\r\n", &ModemIdentity::iccid, IccidIn},
        {"AT+CICCID\r\n", &ModemIdentity::iccid, IccidIn},
    };
    for (const Query& query : kQueries) {
        std::string& field = identity.*query.field;
        if (!field.empty())
            continue;
        char answer[128];
        // Each wait ends with its answer; a modem that says nothing gets no further question.
        const int count = NoteAnswer(answer, ShortExchange(m_port, query.command, 0, answer, &m_notes));
        if (count <= 0)
            break;
        field = query.parse(answer, count);
    }
    return identity;
}

std::string CManageMMS::ReadImei()
{
    char answer[128];
    const int count = ShortExchange(m_port, "AT+CGSN\r\n", 0, answer, &m_notes);
    return count > 0 ? ImeiIn(answer, count) : std::string();
}

int CManageMMS::CheckModem()
{
    for (int attempt = 0; attempt < 3 && (attempt == 0 || !StopRequested()); ++attempt) {
        char answer[128];
        const int count = ShortExchange(m_port, "ATE\r\n", 500, answer, &m_notes);
        if (HasOk(answer, count))
            return 0;
        NoteFailure("ATE\r\n", answer, count);
    }
    return kProbeFailed;
}

int CManageMMS::ResetModem()
{
    m_selected.clear();
    char answer[128];
    int count = ShortExchange(m_port, "ATZ\r\n", 500, answer, &m_notes);
    if (count <= 0)
        return -1;
    return HasOk(answer, count) ? 0 : 1;
}

int CManageMMS::StartModem()
{
    m_failedStep.clear();
    m_acknowledgesPushed = false;
    m_negotiated.clear();
    m_indications = kIndicationsSet;
    m_storages = StorageDialect{};
    m_selected.clear();
    const int probe = CheckModem();
    if (probe != 0) {
        if constexpr (!kPortTestBuild)
            return -1;
        // The installer's modem gets a second chance: reset, let it settle, probe again.
        ResetModem();
        Pause(2000);
        const int again = CheckModem();
        if (again != 0)
            return 1;
    }
    // Echo was on until the probe, and what the modem said before it is no news.
    m_notes.boot = m_notes.echoed = false;

    if constexpr (!kPortTestBuild) {
        // Another device at the port gets neither a PIN nor a pass.
        const DeviceAnswer device = m_deviceCheck ? m_deviceCheck(false) : DeviceAnswer::Go;
        if (device == DeviceAnswer::Refuse)
            return kStartDeviceRefused;
        const int locked = UnlockSim();
        if (locked != 0)
            return locked;
        if (device == DeviceAnswer::AskAfterUnlock && m_deviceCheck(true) != DeviceAnswer::Go)
            return kStartDeviceRefused;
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
        {kIndicationsSet, 500, 4, 4},           // new-message indications
        {"AT+CSMS=1\r\n", 500, 5, 5},          // message service
        {"AT+CLIP=1\r\n", 0, 6, 6},            // calling line identification, read at once
        {"AT+CSQ\r\n", 500, 6, 7},             // signal quality
        {"AT+CIMI\r\n", 500, 3, 8},            // the SIM once more
    };
    for (const Step& step : kSteps) {
        if (StopRequested())
            return -1;  // cut short for a stop, which the caller sees
        char answer[128];
        int count = NoteAnswer(answer, ShortExchange(m_port, step.command, step.waitMs, answer, &m_notes));
        // An answer without an IMSI (another command's, come late) keeps the one this object
        // read before: the IMSI is part of each message's identity, and a new one only comes
        // with another SIM.
        if (std::strcmp(step.command, "AT+CIMI\r\n") == 0)
            if (std::string imsi = HasOk(answer, count) ? ImsiIn(answer, count) : std::string(); !imsi.empty()) {
                m_imsi = std::move(imsi);
                g_smsQueue.SimImsiRead(m_imsi);
            }
        if (std::strcmp(step.command, "AT+CSMS=1\r\n") == 0)
            m_acknowledgesPushed = HasOk(answer, count);
        if (!HasOk(answer, count)) {
            NoteFailure(step.command, answer, count);
            // A setting refused is asked for what the modem offers instead; silence is not.
            const bool taken = ResultOf(answer, count) == Result::Refused && NegotiateStep(step.command, step.waitMs);
            if (!taken)
                return kPortTestBuild ? step.porttestCode : step.clientCode;
        }
    }
    // Both reads of the SIM answered without an IMSI (another command's answer, come late, or
    // none): asked again, now that what was late has come, a few times. An answer without it
    // may be another command's, and the next one its own. The IMSI is part of each forward's id.
    for (int tries = 0; tries < 3 && m_imsi.empty() && !StopRequested(); ++tries) {
        char answer[128];
        int count = ShortExchange(m_port, "AT+CIMI\r\n", 500, answer, &m_notes);
        if (HasOk(answer, count))
            m_imsi = ImsiIn(answer, count);
        if (m_imsi.empty() && count > 0) {
            count = CollectAnswer(m_port, answer, static_cast<int>(sizeof answer), ReadSpanMs(&m_notes), &m_notes,
                                  "AT+CIMI\r\n");
            if (HasOk(answer, count))
                m_imsi = ImsiIn(answer, count);
        }
        if (count < 0)
            break;  // the port went away
    }
    // What was handed over before the IMSI was known goes on, with the IMSI if there is one.
    g_smsQueue.SimImsiRead(m_imsi);
    // A modem that echoes in spite of the probe's "ATE" always does: its echo is no sign.
    m_echoStays = m_notes.echoed;
    m_notes.echoed = false;

    constexpr int kPassFailed = kPortTestBuild ? 9 : 7;
    // A pass cut by silence leaves a modem that does not answer; one cut by a restart or
    // another storage, one that needs to be started again.
    auto codeOf = [](TakeEnd end) { return end == TakeEnd::Silent ? -1 : end == TakeEnd::Changed ? kPassFailed : 0; };
    if (StopRequested())
        return -1;
    if constexpr (!kPortTestBuild) {
        const TakeEnd memory = PhoneMemoryPass(500);
        if (memory != TakeEnd::Done)
            return codeOf(memory);
    }
    // Listing the unread messages marks them read, so the read listing sees every one; the
    // pass also takes what a modem that does not mark them lists as unread only.
    if (StopRequested())
        return -1;
    char buffer[kListingBufferSize];
    SelectSimStorages(buffer);
    std::vector<Listed> entries;
    const ListingEnd listed = ListStorage(500, entries);
    if (listed != ListingEnd::Ok)
        return kPassFailed;
    const TakeEnd taken = TakeListed(entries, SimPassStorage());
    return codeOf(taken);
}

namespace {

// What a refused step is sent as when its "=?" answer tells nothing of the values (an error,
// a bare "OK"): the values that modems widely take, keeping <mt> 1 (stored and announced) for
// the indications (SIMCom, Quectel, Huawei and ZTE defaults first, then the rest left to the
// modem), phase 0 for the message service.
std::vector<std::string> WidelyTaken(std::string_view command)
{
    if (command.starts_with("AT+CNMI="))
        return {"AT+CNMI=2,1,0,0,0\r\n", "AT+CNMI=1,1,0,0,0\r\n", "AT+CNMI=2,1\r\n", "AT+CNMI=1,1\r\n"};
    if (command.starts_with("AT+CSMS="))
        return {"AT+CSMS=0\r\n"};
    return {};
}

}  // namespace

bool CManageMMS::NegotiateStep(const char* command, int waitMs)
{
    const std::string_view text(command);
    if (!text.starts_with("AT+CNMI=") && !text.starts_with("AT+CSMS=") && !text.starts_with("AT+CMGF="))
        return false;
    const std::string_view name = text.substr(2, text.find('=') - 2);  // "+CNMI"
    const std::string test = std::string(text.substr(0, text.find('='))) + "=?\r\n";
    char offered[128];
    const int count = ShortExchange(m_port, test.c_str(), waitMs, offered, &m_notes);
    std::vector<std::string> tried;
    if (const std::string chosen = NegotiatedCommand(text, offered, count); !chosen.empty())
        tried.push_back(chosen);
    else if (ResultOf(offered, count) != Result::None && !FieldsIn(offered, count, name))
        tried = WidelyTaken(text);
    bool refused = false;
    for (const std::string& chosen : tried) {
        char answer[128];
        const int answered = ShortExchange(m_port, chosen.c_str(), waitMs, answer, &m_notes);
        if (HasOk(answer, answered)) {
            if (text.starts_with("AT+CNMI="))
                m_indications = chosen;
            Negotiated(chosen.substr(0, chosen.size() - 2));
            return true;
        }
        // The log line keeps the modem's refusal of ours, unless it fell silent.
        refused = ResultOf(answer, answered) == Result::Refused;
        if (!refused) {
            NoteFailure(chosen, answer, answered);
            return false;
        }
    }
    // Phase 0 refused as well: messages are read as the modem's own service has them; a
    // message it hands over waits for an acknowledgement only in phase 2+.
    if (refused && text.starts_with("AT+CSMS=") && tried.back() == "AT+CSMS=0\r\n") {
        char answer[128];
        const int answered = ShortExchange(m_port, "AT+CSMS?\r\n", waitMs, answer, &m_notes);
        std::optional<AnswerFields> fields = HasOk(answer, answered) ? FieldsIn(answer, answered, "+CSMS") : std::nullopt;
        m_acknowledgesPushed = fields && fields->Number() == 1;
        Negotiated("AT+CSMS 未设置");
        return true;
    }
    return false;
}

void CManageMMS::Negotiated(const std::string& used)
{
    // Said once, after the start: the refusal it answers is no failure.
    m_negotiated += (m_negotiated.empty() ? "" : ", ") + used;
    m_failedStep.clear();
}

namespace {

enum class SimLock { None, Ready, Pin, Puk };

// Whether a line of the answer is "name: value" with one field, as text or as number
// ("+CME ERROR: SIM PIN required", "+CME ERROR: 11").
bool Says(const char* answer, int count, std::string_view name, std::string_view text, int number = -1)
{
    AnswerLines lines(answer, count);
    while (const std::optional<std::string_view> line = lines.Next()) {
        std::optional<AnswerFields> fields = AnswerFields::Of(*line, name);
        if (!fields)
            continue;
        AnswerFields asNumber = *fields;
        const std::optional<int> n = asNumber.Number();
        const std::optional<std::string_view> t = fields->Text();
        if ((n && asNumber.AtEnd() && *n == number) || (t && fields->AtEnd() && *t == text))
            return true;
    }
    return false;
}

// What an answer to "AT+CPIN?" says: "+CPIN: SIM PIN" or "+CPIN: SIM PUK" (also as
// "+CME ERROR: 11" / "12", numeric or verbose), or "+CPIN: READY". Anything else ("SIM PIN2",
// an error, silence) leaves the start to its later steps.
SimLock SimLockIn(const char* answer, int count)
{
    if (Says(answer, count, "+CPIN", "SIM PUK") || Says(answer, count, "+CME ERROR", "SIM PUK required", 12))
        return SimLock::Puk;
    if (Says(answer, count, "+CPIN", "SIM PIN") || Says(answer, count, "+CME ERROR", "SIM PIN required", 11))
        return SimLock::Pin;
    if (Says(answer, count, "+CPIN", "READY"))
        return SimLock::Ready;
    return SimLock::None;
}

// What the answer to "AT+CPIN=<pin>" says of the PIN.
enum class PinAnswer {
    Taken,    // "OK"
    Wrong,    // the SIM's own refusal: "+CME ERROR: 16", incorrect password
    Unclear,  // another error: the SIM's state tells
    Lost,     // no final result: silence, a lost port, a restart
};

PinAnswer PinAnswerOf(const char* answer, int count)
{
    if (Says(answer, count, "+CME ERROR", "incorrect password", 16))
        return PinAnswer::Wrong;
    switch (ResultOf(answer, count)) {
    case Result::Ok:
        return PinAnswer::Taken;
    case Result::Refused:
        return PinAnswer::Unclear;
    case Result::None:
        break;
    }
    return PinAnswer::Lost;
}

}  // namespace

void CManageMMS::SetPin(const std::string& pin, bool refusedBefore)
{
    m_pin = pin;
    m_pinRefused = refusedBefore;
}

int CManageMMS::UnlockSim()
{
    char answer[128];
    const int count = ShortExchange(m_port, "AT+CPIN?\r\n", 500, answer, &m_notes);
    const SimLock lock = SimLockIn(answer, count);
    if (lock == SimLock::Pin || lock == SimLock::Puk)
        NoteFailure("AT+CPIN?\r\n", answer, count);
    switch (lock) {
    case SimLock::Ready:
        m_pinsUnanswered = 0;  // a PIN whose answer was lost was taken
        return 0;
    case SimLock::None:
        return 0;
    case SimLock::Puk:
        return kStartNeedsPuk;
    case SimLock::Pin:
        break;
    }
    if (m_pin.empty())
        return kStartNeedsPin;
    // A PIN that is no PIN (4 to 8 digits) would only cost the SIM one of its three tries.
    const bool digits = m_pin.size() >= 4 && m_pin.size() <= 8
        && std::all_of(m_pin.begin(), m_pin.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (m_pinRefused || !digits)
        return kStartPinRefused;
    // Two PINs whose answers were lost may both have been wrong: the last try is the
    // operator's.
    if (m_pinsUnanswered >= 2)
        return kStartNeedsPin;
    // The port went away with the query's answer: no PIN goes out, and none is counted.
    if (!m_port.IsOpen())
        return -1;

    char command[32];
    std::snprintf(command, sizeof command, "AT+CPIN=\"%s\"\r\n", m_pin.c_str());
    // The SIM takes its time to check; the answer ends the wait as soon as it comes.
    const int answered = ShortExchange(m_port, command, 5000, answer, &m_notes);
    NoteFailure(command, answer, answered);  // masked; cleared below when it was taken
    explicit_bzero(command, sizeof command);
    PinAnswer pinAnswer = PinAnswerOf(answer, answered);
    if (pinAnswer == PinAnswer::Unclear) {
        // An error that does not say why: a SIM that still asks for its PIN refused it.
        const int asked = ShortExchange(m_port, "AT+CPIN?\r\n", 500, answer, &m_notes);
        const SimLock after = SimLockIn(answer, asked);
        pinAnswer = after == SimLock::Ready ? PinAnswer::Taken
                    : after == SimLock::Pin || after == SimLock::Puk ? PinAnswer::Wrong
                                                                     : PinAnswer::Lost;
    }
    switch (pinAnswer) {
    case PinAnswer::Taken:
        m_pinsUnanswered = 0;
        m_failedStep.clear();
        return 0;
    case PinAnswer::Wrong:
        m_pinRefused = true;
        return kStartPinRefused;
    case PinAnswer::Lost:
    case PinAnswer::Unclear:
        break;
    }
    // Silence, a lost port or a restart: the SIM's state is asked at the next start, and the
    // PIN goes out again only when the SIM still asks for it.
    ++m_pinsUnanswered;
    return -1;
}

int CManageMMS::ReadNewMessages()
{
    m_failedStep.clear();
    auto codeOf = [](TakeEnd end) { return end == TakeEnd::Silent || end == TakeEnd::Changed ? kReadCut : 0; };
    const TakeEnd memory = PhoneMemoryPass(0);
    if (memory != TakeEnd::Done)
        return codeOf(memory);
    char buffer[kListingBufferSize];
    SelectSimStorages(buffer);
    std::vector<Listed> entries;
    const ListingEnd listed = ListStorage(0, entries);
    if (listed != ListingEnd::Ok)
        return 1;
    const TakeEnd taken = TakeListed(entries, SimPassStorage());
    return codeOf(taken);
}

int CManageMMS::ReadAnnounced(const AnnouncedPlace& place)
{
    m_failedStep.clear();
    auto codeOf = [](TakeEnd end) { return end == TakeEnd::Silent || end == TakeEnd::Changed ? kReadCut : 0; };
    const Storage& storage = StorageNamed(place.storage);
    if (place.index < 0 || place.storage != storage.name)
        return 0;  // a storage no pass reads: the listing pass that follows looks for it
    char buffer[kListingBufferSize];
    // The storage already selected, as the modem confirmed it, needs no selection again.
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
            return 0;
        }
        const int selected = SelectStorage(storage, false, buffer);
        if (const std::optional<TakeEnd> end = Judge(storage.select, buffer, selected))
            return place.report && *end == TakeEnd::Done ? codeOf(ReportStoragePass()) : codeOf(*end);
        if (!StorageSelected(buffer, selected, storage.name))
            return codeOf(Unexpected(storage.select, buffer, selected).value_or(TakeEnd::Done));
    }

    const Commands commands(place.index);
    const int read = SingleRead(m_port, commands.read, buffer, kListingBufferSize, &m_notes);
    const std::optional<TakeEnd> readEnd = Judge(commands.read, buffer, read);
    if (readEnd && *readEnd != TakeEnd::Done)
        return codeOf(*readEnd);
    int headLength = -1;
    const std::optional<std::string_view> pdu = readEnd ? std::nullopt : ReadAnswerPdu(buffer, read, &headLength);
    if (!pdu) {
        // Nothing there: some modems announce a status report at a place of the SIM and keep
        // it in their status-report storage.
        return place.report ? codeOf(ReportStoragePass()) : 0;
    }
    Listed entry;
    entry.index = place.index;
    entry.decoded = ReadListedPdu(m_sms, *pdu, headLength, entry.fields, entry.length);
    entry.pdu.assign(*pdu);
    // One the pass leaves where it is (sent, or not decoded) is told of by the pass.
    if (!entry.decoded || entry.fields.type == PduType::Submit || !Keep(entry, storage))
        return 0;
    // The read just now lists it: deleted while nothing says the storage may be another.
    if (StorageMayBeLost()) {
        NoteFailure(commands.read, kRestarted);
        return kReadCut;
    }
    const int deleted = SingleRead(m_port, commands.remove, buffer, kListingBufferSize, &m_notes);
    if (const std::optional<TakeEnd> end = Judge(commands.remove, buffer, deleted))
        return codeOf(*end);
    if (!HasOk(buffer, deleted))
        return codeOf(Unexpected(commands.remove, buffer, deleted).value_or(TakeEnd::Done));
    g_smsQueue.SimCopyDeleted(storage.indexBase + place.index);
    return 0;
}

const CManageMMS::Storage& CManageMMS::StorageNamed(std::string_view name)
{
    for (const Storage* storage : {&kSimStorage, &kPhoneStorage, &kModemStorage, &kReportStorage})
        if (name == storage->name)
            return *storage;
    return kSimStorage;
}

void CManageMMS::LearnStorages()
{
    if (m_storages.asked)
        return;
    m_storages.asked = true;
    // +CPMS: (<mem1>s),(<mem2>s),(<mem3>s): a modem that takes fewer places lists fewer.
    char buffer[512];
    const int count = SingleRead(m_port, "AT+CPMS=?\r\n", buffer, sizeof buffer, &m_notes);
    if (ResultOf(buffer, count) != Result::Ok)
        return;
    const std::optional<SupportedValues> first = SupportedIn(buffer, count, "+CPMS", 0);
    if (!first || first->Strings().empty())
        return;
    int places = 1;
    while (places < 3 && SupportedIn(buffer, count, "+CPMS", places))
        ++places;
    m_storages.offered.assign(buffer, static_cast<size_t>(count));
    m_storages.places = places;
}

bool CManageMMS::Offers(int place, std::string_view storage) const
{
    const std::string& offered = m_storages.offered;
    return offered.empty()
           || Supports(offered.data(), static_cast<int>(offered.size()), "+CPMS", place, storage);
}

std::string CManageMMS::SelectionOf(std::string_view storage, bool full) const
{
    if (!Offers(0, storage))
        return {};
    // Where the modem names none of the storages wanted in a place, the first it offers there.
    auto choose = [this](int place, std::initializer_list<std::string_view> wanted) -> std::string {
        for (std::string_view name : wanted)
            if (Offers(place, name))
                return std::string(name);
        const std::string& offered = m_storages.offered;
        const std::optional<SupportedValues> values =
            SupportedIn(offered.data(), static_cast<int>(offered.size()), "+CPMS", place);
        const std::vector<std::string_view> names = values ? values->Strings() : std::vector<std::string_view>{};
        return names.empty() ? std::string() : std::string(names.front());
    };
    std::string command = "AT+CPMS=\"" + std::string(storage) + "\"";
    const int places = full ? std::min(m_storages.places, 3) : 1;
    // Written where it is read; new messages to the SIM (or the modem's storage that holds it).
    const std::string written = places >= 2 ? choose(1, {storage, "SM"}) : std::string();
    const std::string received = places >= 3 ? choose(2, {"SM", "MT"}) : std::string();
    if (!written.empty()) {
        command += ",\"" + written + "\"";
        if (!received.empty())
            command += ",\"" + received + "\"";
    }
    return command + "\r\n";
}

int CManageMMS::SelectStorage(const Storage& storage, bool listing, char* buffer, bool afterSilence)
{
    const std::string_view name(storage.name);
    const auto& firstOnly = m_storages.firstOnly;
    const bool full = listing ? std::find(firstOnly.begin(), firstOnly.end(), name) == firstOnly.end()
                              : m_storages.firstOnlyRefused;
    auto send = [&](const std::string& command) {
        const int answered = SingleRead(m_port, command.c_str(), buffer, kListingBufferSize, &m_notes);
        NoteSelection(name, buffer, answered);
        return answered;
    };
    std::string command = SelectionOf(name, full);
    if (command.empty())
        return 0;
    int count = send(command);
    if (ResultOf(buffer, count) == Result::Ok)
        return count;
    if (ResultOf(buffer, count) == Result::Refused) {
        // What the modem takes is asked once per start.
        LearnStorages();
        const std::string learned = SelectionOf(name, full);
        if (!learned.empty() && learned != command) {
            command = learned;
            count = send(command);
            if (ResultOf(buffer, count) == Result::Ok)
                return count;
        }
    }
    // The other form, remembered when the modem takes it.
    const std::string other = SelectionOf(name, !full);
    if (other.empty() || other == command || (count <= 0 && !afterSilence))
        return count;
    count = send(other);
    if (ResultOf(buffer, count) == Result::Ok) {
        if (full)
            m_storages.firstOnly.emplace_back(name);
        else
            m_storages.firstOnlyRefused = true;
    }
    return count;
}

const CManageMMS::Storage& CManageMMS::SimPassStorage() const
{
    return !Offers(0, "SM") && Offers(0, "MT") ? kModemStorage : kSimStorage;
}

// Status reports that a modem keeps in a storage of their own, where no indication shows
// them where they are (receiving client).
CManageMMS::TakeEnd CManageMMS::ReportStoragePass()
{
    LearnStorages();
    if (m_storages.offered.empty() || !Offers(0, "SR"))
        return TakeEnd::Done;
    char buffer[kListingBufferSize];
    const int count = SelectStorage(kReportStorage, true, buffer);
    if (!HasOk(buffer, count) || UsedSlots(buffer, count) == 0)
        return TakeEnd::Done;
    std::vector<Listed> entries;
    if (ListStorage(0, entries) != ListingEnd::Ok) {
        m_failedStep.clear();
        return TakeEnd::Done;
    }
    return TakeListed(entries, kReportStorage);
}

bool CManageMMS::KnownSelected(std::string_view name) const
{
    return !m_selected.empty() && m_selected == name && !m_notes.boot && !(m_notes.echoed && !m_echoStays);
}

void CManageMMS::NoteSelection(std::string_view name, const char* answer, int count)
{
    if (StorageSelected(answer, count, name))
        m_selected.assign(name);
    else
        m_selected.clear();
}

bool CManageMMS::StorageMayBeLost()
{
    if (m_notes.echoed && !m_echoStays) {
        m_selected.clear();
        return true;
    }
    if (!m_notes.boot)
        return false;
    // Some sticks repeat their boot line while they run; they keep what the start set.
    const bool kept = SettingsKept();
    return !kept;
}

// Messages that a modem keeps in its own memory (its maker's default for the third storage,
// or messages from before the SIM was selected) are taken like the SIM's, and new ones are
// sent to the SIM. A modem that has no such memory, or refuses it, answers with an error:
// nothing more is done. One that tells its memory is empty is not listed.
CManageMMS::TakeEnd CManageMMS::PhoneMemoryPass(int pauseMs)
{
    // Until the next start, a modem that refused its memory, or does not offer it, is not
    // asked for it again.
    if (m_storages.phoneMemoryRefused || !Offers(0, kPhoneStorage.name))
        return TakeEnd::Done;
    char buffer[kListingBufferSize];
    const int count = SelectStorage(kPhoneStorage, true, buffer, true);
    if (!HasOk(buffer, count)) {
        // Only a refusal says the modem has no such memory; a lost answer is asked again at
        // the next pass, or its messages would wait there until the next start.
        if (ResultOf(buffer, count) == Result::Refused)
            m_storages.phoneMemoryRefused = true;
        return TakeEnd::Done;
    }
    if (UsedSlots(buffer, count) == 0)
        return TakeEnd::Done;
    std::vector<Listed> entries;
    const ListingEnd listed = ListStorage(pauseMs, entries);
    if (listed != ListingEnd::Ok) {
        m_failedStep.clear();  // a refused listing of the memory leaves the SIM's to do
        return TakeEnd::Done;
    }
    return TakeListed(entries, kPhoneStorage);
}

// The listing, the reads and the deletes must all meet the SIM, and so must the messages
// that arrive (a modem may keep them in its own memory after ATZ or by its maker's default,
// announced as "+CMTI: \"ME\""). A modem that refuses the three storages gets the old form,
// which sets the first. Otherwise the answer is not judged.
void CManageMMS::SelectSimStorages(char* buffer)
{
    static_cast<void>(SelectStorage(SimPassStorage(), true, buffer));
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
        const bool lost = StorageMayBeLost();
        if (lost) {
            NoteFailure("AT+CMGL=1", kRestarted);
            return TakeEnd::Changed;
        }
    }
    // Storage indexes to read and delete, in listing order.
    int indexes[kMaxListed];
    int toDelete = 0;
    for (const Listed& entry : entries) {
        // Only received messages leave their storage: a message the phone sent, or one that
        // does not decode, stays where it is (and is told of).
        if (!entry.decoded || entry.fields.type == PduType::Submit) {
            if (m_keptNote)
                m_keptNote(entry.decoded ? Kept::Outgoing : Kept::Undecodable, storage.indexBase + entry.index, entry.pdu,
                           {});
            continue;
        }
        if (!Keep(entry, storage))
            continue;
        indexes[toDelete++] = entry.index;
        if (toDelete >= kMaxListed)
            break;
    }

    if (toDelete == 0)
        return TakeEnd::Done;
    return ReadAndDelete(entries, indexes, toDelete, storage);
}

bool CManageMMS::Keep(const Listed& entry, const Storage& storage)
{
    if constexpr (kPortTestBuild)
        return true;
    // A message that is not safely queued (no memory, or the journal could not keep it)
    // stays on the SIM and comes back at the next pass. A status report is queued too: the
    // journal's rule decides its delete like any message's.
    SmsRecord* rec = new (std::nothrow) SmsRecord;
    if (!rec)
        return false;
    FillRecord(*rec, entry.fields, entry.length);
    rec->simIndex = storage.indexBase + entry.index;
    std::snprintf(rec->imsi, sizeof rec->imsi, "%.15s", m_imsi.c_str());
    rec->next = nullptr;
    return g_smsQueue.Push(rec);
}

namespace {

// The PDU listed at index.
std::string_view ListedPdu(const std::vector<CManageMMS::Listed>& entries, int index)
{
    for (const CManageMMS::Listed& entry : entries)
        if (entry.index == index)
            return entry.pdu;
    return {};
}

}  // namespace

std::optional<CManageMMS::TakeEnd> CManageMMS::Judge(const char* command, const char* answer, int count)
{
    if constexpr (kPortTestBuild)
        return std::nullopt;
    if (count <= 0) {
        NoteFailure(command, answer, count);
        return TakeEnd::Silent;
    }
    const bool lost = StorageMayBeLost();
    if (lost) {
        NoteFailure(command, kRestarted);
        return TakeEnd::Changed;
    }
    if (ResultOf(answer, count) == Result::Refused)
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

// A message is deleted only while its storage is known to be selected and its read shows the
// message that was listed there: a modem that restarted meanwhile is back on its power-on
// storage, where the same index holds another message that nobody has kept. In the receiving
// client the first sign of that, or of a modem that stopped answering, ends the pass; a read
// that is refused or shows another message leaves that one, a refused selection or delete
// this and the later ones, for the next pass; the installer's test empties the SIM, leaving
// only what does not read back as listed.
CManageMMS::TakeEnd CManageMMS::ReadAndDelete(const std::vector<Listed>& entries, const int* indexes, int count,
                                              const Storage& storage)
{
    // The installer's tool gives each read and delete 200 ms more for its answer.
    constexpr int kAnswerWaitMs = kPortTestBuild ? 200 : 0;
    char buffer[kListingBufferSize];
    const int selected = SelectStorage(storage, false, buffer);
    const std::optional<TakeEnd> selection = Judge(storage.select, buffer, selected);
    if (selection)
        return *selection;
    if (!StorageSelected(buffer, selected, storage.name)) {
        const std::optional<TakeEnd> end = Unexpected(storage.select, buffer, selected);
        if (end)
            return *end;
    }

    for (int i = 0; i < count; ++i) {
        if (StopRequested())
            return TakeEnd::Stopped;
        const Commands commands(indexes[i]);
        const int read = SingleRead(m_port, commands.read, buffer, kListingBufferSize, &m_notes, kAnswerWaitMs);
        const std::optional<TakeEnd> readEnd = Judge(commands.read, buffer, read);
        if (readEnd && *readEnd != TakeEnd::Done)
            return *readEnd;
        // A refused read shows nothing either. That message stays, and holds none of the
        // others up: what is deleted is only ever what reads back as listed.
        if (readEnd || !ReadAnswerShows(buffer, read, ListedPdu(entries, indexes[i]))) {
            if (m_keptNote)
                m_keptNote(Kept::ReadDiffers, storage.indexBase + indexes[i], std::string(ListedPdu(entries, indexes[i])),
                           StepText(commands.read, buffer, read));
            continue;
        }
        const int deleted = SingleRead(m_port, commands.remove, buffer, kListingBufferSize, &m_notes, kAnswerWaitMs);
        const std::optional<TakeEnd> deleteEnd = Judge(commands.remove, buffer, deleted);
        if (deleteEnd)
            return *deleteEnd;
        if (!HasOk(buffer, deleted)) {
            const std::optional<TakeEnd> end = Unexpected(commands.remove, buffer, deleted);
            if (end)
                return *end;
            continue;
        }
        g_smsQueue.SimCopyDeleted(storage.indexBase + indexes[i]);
    }
    return TakeEnd::Done;
}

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
    int count = CollectAnswer(m_port, answer, sizeof answer, ReadSpanMs(&m_notes), &m_notes);
    // The prompt must be the whole answer: an echo or an error means no PDU goes out.
    if (count != 4 || std::memcmp(answer, "\r\n> ", 4) != 0)
        return 0;

    m_port.Write(pdu, hexCount + 3);

    // The network takes its time: five reads' span.
    std::memset(answer, 0, sizeof answer);
    count = CollectAnswer(m_port, answer, sizeof answer, 4 * kReadSpanMs + ReadSpanMs(&m_notes), &m_notes);
    if (count <= 0)
        return 0;
    CMMSPacket packet;
    return packet.Find(answer, "ERROR", count) == 0 ? 0 : 1;
}
