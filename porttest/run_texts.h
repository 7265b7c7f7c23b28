// What the test runs say in the status line, and the checks of the window's inputs before a
// run starts.
#pragma once

#include <cstdint>
#include <string>

#include <QString>

// Captions of Button4: the card reader test's, and while a card run reads.
QString CardButtonCaption();
QString StopCaption();

// The message for the result of opening the port (both runs); rateRefused: the open failed
// on the baud rate (CWin32Port::RateRefused).
QString OpenResultText(int openResult, bool rateRefused = false);

// The card run's prompt and its message for a good frame.
QString ScanCardText();
QString CardReadText();

// The message for a StartModem code of the port test build (0 to 9).
QString StartCodeText(int startCode);

// The message for the result of SendSms (1 taken, 0 not).
QString SendResultText(uint8_t sendResult);

// Why a test run may not start, for the "提示" box; empty when it may. The card reader test
// needs the port and the baud rate; the modem test also a destination number that fits the
// send record: 1 to 15 characters, digits with at most one leading "+".
QString CardTestRefusal(const QString& port, const QString& baud);
QString ModemTestRefusal(const QString& port, const QString& baud, const QString& number);

// The baud list's text as a rate; 0 (which the port refuses) when it is none.
int BaudFromText(const std::string& baudText);

// The destination as the send record takes it: the typed number without its leading "+" (the
// address goes out as typed digits).
std::string DestinationDigits(const QString& number);
