#include "modem/sim_identity.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "modem/answer_fields.h"
#include "modem/final_result.h"

namespace {

constexpr size_t kLongestText = 64;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool AllDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The value of a line: without a leading "+NAME:", "^NAME:" or "NAME:" of the command (any of
// names), without blanks around it and without the quotes around all of it.
std::string_view ValueOf(std::string_view line, std::initializer_list<std::string_view> names)
{
    for (std::string_view name : names)
        if (std::optional<AnswerFields> fields = AnswerFields::Of(line, name))
            return fields->Rest();
    return AnswerFields(line).Rest();
}

// Calls take(line) for each line of the answer (without its line end) that is neither blank,
// an echo of a command nor a final result, until take returns true. Nothing for an answer
// that does not end on "OK".
template <typename Take>
void EachInfoLine(const char* answer, int count, Take&& take)
{
    AnswerLines all(answer, count);
    bool ok = false;
    std::vector<std::string_view> lines;
    while (const std::optional<std::string_view> next = all.Next()) {
        const std::string_view line = Trimmed(*next);
        if (line.empty())
            continue;
        if (const std::optional<FinalResult> result = FinalResultOfLine(line)) {
            ok = result->Ok();
            break;
        }
        if (line.size() >= 2 && (line[0] == 'A' || line[0] == 'a') && (line[1] == 'T' || line[1] == 't'))
            continue;  // the command's echo
        lines.push_back(line);
    }
    if (!ok)
        return;
    for (std::string_view line : lines)
        if (take(line))
            return;
}

// The first value of an information line (after one of names) that is fewest to most
// digits, without its padding F at the end when padded.
std::string DigitsIn(const char* answer, int count, std::initializer_list<std::string_view> names, size_t fewest,
                     size_t most, bool padded = false)
{
    std::string digits;
    EachInfoLine(answer, count, [&](std::string_view line) {
        std::string_view value = ValueOf(line, names);
        while (padded && !value.empty() && (value.back() == 'F' || value.back() == 'f'))
            value.remove_suffix(1);
        if (value.size() >= fewest && value.size() <= most && AllDigits(value))
            digits = value;
        return !digits.empty();
    });
    return digits;
}

}  // namespace

std::string ImsiIn(const char* answer, int count)
{
    AnswerLines lines(answer, count);
    while (const std::optional<std::string_view> line = lines.Next()) {
        const std::string_view value = ValueOf(*line, {"+CIMI"});
        if (value.size() >= 6 && value.size() <= 15 && AllDigits(value))
            return std::string(value);
    }
    return {};
}

std::string InfoTextIn(const char* answer, int count)
{
    std::string text;
    EachInfoLine(answer, count, [&text](std::string_view line) {
        const std::string_view value = ValueOf(line, {"+CGMI", "+CGMM", "+CGMR", "+GMI", "+GMM", "+GMR", "Revision"});
        for (char c : value)
            if (c >= 0x20 && c < 0x7F && text.size() < kLongestText)
                text += c;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return !text.empty();
    });
    return text;
}

std::string ImeiIn(const char* answer, int count)
{
    return DigitsIn(answer, count, {"+CGSN", "+GSN"}, 14, 17);
}

std::string IccidIn(const char* answer, int count)
{
    // The SIM pads an odd count of digits with an F.
    return DigitsIn(answer, count, {"+CCID", "^ICCID", "+QCCID", "+ICCID", "ICCID", "+CICCID"}, 18, 22, true);
}

std::string OperatorIn(const char* answer, int count)
{
    std::string name;
    EachInfoLine(answer, count, [&name](std::string_view line) {
        std::optional<AnswerFields> fields = AnswerFields::Of(line, "+COPS");
        if (!fields)
            return false;
        // <mode>,<format>,"<oper>"[,<AcT>]; a modem on no network gives <mode> alone.
        std::optional<std::string_view> oper;
        if (fields->Skip(2))
            oper = fields->Text();
        for (char c : Trimmed(oper.value_or(std::string_view())))
            if (c >= 0x20 && c < 0x7F && name.size() < kLongestText)
                name += c;
        return true;
    });
    return name;
}
