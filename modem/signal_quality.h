// The signal quality in a modem's answer to "AT+CSQ" (3GPP TS 27.007): "+CSQ: <rssi>,<ber>".
#pragma once

// <rssi> (0..31, 99 when the modem does not know) of the first "+CSQ:" line within the
// first count bytes of answer; -1 when there is none or it is cut off.
[[nodiscard]] int SignalQualityIn(const char* answer, int count);
