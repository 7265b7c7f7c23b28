#include "modem/sim_identity.h"

#include <algorithm>
#include <string_view>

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
        if (line.size() >= 6 && line.size() <= 15
            && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::string(line);
    }
    return {};
}
