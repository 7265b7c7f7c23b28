// What the modem and the program said to each other, for a report of a fault: an opt-in
// trace file of every byte in both directions with its time, written by the serial port. A
// PIN or password never reaches it, nor a log line: SecretMask hides them.
#pragma once

#include <string>
#include <string_view>

// Hides the arguments of the commands that carry a PIN or password (AT+CPIN=, AT+CPIN2=,
// AT^CPIN=, AT+CPWD=, AT+CLCK=, AT+CSIM=), in what is sent and in its echo alike: fed byte by
// byte, across any cut of the bytes, it writes "***" once in place of all that follows the
// '=' up to the line end.
class SecretMask {
public:
    // Appends byte to out as it may be written down.
    void Put(char byte, std::string& out);

private:
    char m_line[16] = {};  // the start of the line, upper case
    int m_count = 0;
    bool m_secret = false;
    bool m_shown = false;
};

// text with its secrets masked.
std::string MaskSecrets(std::string_view text);
