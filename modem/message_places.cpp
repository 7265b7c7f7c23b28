#include "modem/message_places.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "modem/answer_fields.h"
#include "modem/at_exchange.h"
#include "modem/final_result.h"

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

namespace {

constexpr int kMaxTextLength = 511;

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
        } else if (const std::optional<FinalResult> result = FinalResultOfLine(line)) {
            return result->Ok() ? std::optional<std::string_view>(pdu) : std::nullopt;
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

bool StorageSelected(const char* answer, int count, std::string_view storage)
{
    if (!FinalResultOf(answer, count).Ok())
        return false;
    // The set form answers with counts only; some modems name the storages as the query does.
    std::optional<AnswerFields> fields = FieldsIn(answer, count, "+CPMS");
    if (!fields)
        return true;
    const std::optional<std::string_view> first = fields->Quoted();
    return !first || SameIgnoringCase(*first, storage);
}
