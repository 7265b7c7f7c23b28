// What a modem's answers tell of its SIM (3GPP TS 27.007).
#pragma once

#include <string>

// The IMSI of an answer to "AT+CIMI": the first line of 6 to 15 digits alone (some modems put
// "+CIMI: " before them) within the first count bytes; empty when there is none.
std::string ImsiIn(const char* answer, int count);
