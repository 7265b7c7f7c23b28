#include "modem/signal_quality.h"

#include <string_view>

int SignalQualityIn(const char* answer, int count)
{
    if (!answer || count <= 0)
        return -1;
    const std::string_view text(answer, static_cast<size_t>(count));
    const size_t at = text.find("+CSQ:");
    if (at == std::string_view::npos)
        return -1;
    size_t pos = at + 5;
    while (pos < text.size() && text[pos] == ' ')
        ++pos;
    int rssi = 0;
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3; ++pos, ++digits)
        rssi = rssi * 10 + (text[pos] - '0');
    // The comma before <ber> shows that the number is whole.
    if (digits == 0 || pos >= text.size() || text[pos] != ',')
        return -1;
    return rssi <= 31 || rssi == 99 ? rssi : -1;
}
