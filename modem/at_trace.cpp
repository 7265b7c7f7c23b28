#include "modem/at_trace.h"

#include <algorithm>
#include <iterator>

namespace {

// Commands whose arguments are a PIN, a PUK or a password (3GPP TS 27.007 8.3, 8.4, 8.5,
// 8.17; Huawei's ^CPIN).
constexpr std::string_view kSecretCommands[] = {"AT+CPIN=", "AT+CPIN2=", "AT^CPIN=", "AT+CPWD=", "AT+CLCK=", "AT+CSIM="};

}  // namespace

void SecretMask::Put(char byte, std::string& out)
{
    if (byte == '\r' || byte == '\n') {
        m_count = 0;
        m_secret = m_shown = false;
        out += byte;
        return;
    }
    if (m_secret) {
        if (!m_shown)
            out += "***";
        m_shown = true;
        return;
    }
    out += byte;
    if (m_count >= static_cast<int>(std::size(m_line)))
        return;
    m_line[m_count++] = byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte;
    const std::string_view line(m_line, static_cast<size_t>(m_count));
    m_secret = std::any_of(std::begin(kSecretCommands), std::end(kSecretCommands),
                           [line](std::string_view command) { return line == command; });
}

std::string MaskSecrets(std::string_view text)
{
    SecretMask mask;
    std::string out;
    for (char c : text)
        mask.Put(c, out);
    return out;
}
