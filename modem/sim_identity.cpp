#include "modem/sim_identity.h"

#include <algorithm>
#include <string_view>
#include <vector>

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
// names), without spaces around it and without the quotes around all of it.
std::string_view ValueOf(std::string_view line, std::initializer_list<std::string_view> names)
{
    line = Trimmed(line);
    for (std::string_view name : names)
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            line = Trimmed(line.substr(name.size() + 1));
            break;
        }
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
        line = line.substr(1, line.size() - 2);
    return line;
}

bool IsFinal(std::string_view line)
{
    return line == "OK" || line == "ERROR" || line.starts_with("+CME ERROR") || line.starts_with("+CMS ERROR");
}

// Calls take(line) for each line of the answer (without its line end) that is neither blank,
// an echo of a command nor a final result, until take returns true. Nothing for an answer
// that does not end on "OK".
template <typename Take>
void EachInfoLine(const char* answer, int count, Take&& take)
{
    if (!answer || count <= 0)
        return;
    std::string_view rest(answer, static_cast<size_t>(count));
    bool ok = false;
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find_first_of("\r\n"), rest.size());
        const std::string_view line = Trimmed(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty())
            continue;
        if (IsFinal(line)) {
            ok = line == "OK";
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
    if (!answer || count <= 0)
        return {};
    std::string_view text(answer, static_cast<size_t>(count));
    while (!text.empty()) {
        const size_t end = std::min(text.find_first_of("\r\n"), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.starts_with("+CIMI:"))
            line.remove_prefix(6);
        while (!line.empty() && line.front() == ' ')
            line.remove_prefix(1);
        while (!line.empty() && line.back() == ' ')
            line.remove_suffix(1);
        if (line.size() >= 6 && line.size() <= 15 && AllDigits(line))
            return std::string(line);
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
        line = Trimmed(line);
        if (!line.starts_with("+COPS:"))
            return false;
        // <mode>,<format>,"<oper>": the text between the first pair of quotes.
        const size_t open = line.find('"');
        const size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
        if (close == std::string_view::npos)
            return true;  // on no network
        for (char c : Trimmed(line.substr(open + 1, close - open - 1)))
            if (c >= 0x20 && c < 0x7F && name.size() < kLongestText)
                name += c;
        return true;
    });
    return name;
}
