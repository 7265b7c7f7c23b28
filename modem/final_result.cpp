/*
 * Finds how a modem's answer ended by cutting it at each CR or LF and testing the pieces in order
 * until one matches. The error text is a view into the caller's buffer, which must outlive the
 * result.
 */
#include "modem/final_result.h"

#include <charconv>

namespace {

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

FinalResult ErrorOf(Final kind, std::string_view err)
{
    FinalResult result{kind, -1, Trimmed(err)};
    int number = 0;
    // The number must fill the whole text: " 11" is trimmed to "11" and gives code 11, while "SIM
    // PIN required" or an overflowing number leaves -1.
    const auto [end, ec] = std::from_chars(result.text.data(), result.text.data() + result.text.size(), number);
    if (ec == std::errc() && end == result.text.data() + result.text.size() && !result.text.empty())
        result.code = number;
    return result;
}

}  // namespace

std::optional<FinalResult> FinalResultOfLine(std::string_view line)
{
    // Only the end is trimmed, so a line with a leading blank does not match.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    if (line == "OK")
        return FinalResult{Final::Ok, -1, {}};
    if (line == "ERROR")
        return FinalResult{Final::Error, -1, {}};
    if (line.starts_with("+CMS ERROR:"))
        return ErrorOf(Final::CmsError, line.substr(11));
    if (line.starts_with("+CME ERROR:"))
        return ErrorOf(Final::CmeError, line.substr(11));
    return std::nullopt;
}

FinalResult FinalResultOf(const char* answer, int count)
{
    if (count < 0)
        return FinalResult{Final::PortGone, -1, {}};
    // A null answer becomes an empty view and ends as Silence.
    const std::string_view text(answer, answer ? static_cast<size_t>(count) : 0);
    for (size_t from = 0; from < text.size();) {
        // CR LF yields an empty piece between the two, which matches nothing.
        size_t end = text.find_first_of("\r\n", from);
        if (end == std::string_view::npos)
            end = text.size();
        if (const std::optional<FinalResult> result = FinalResultOfLine(text.substr(from, end - from)))
            return *result;
        from = end + 1;
    }
    return FinalResult{};
}
