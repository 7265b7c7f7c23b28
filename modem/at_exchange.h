// AT command exchange: write, wait a fixed time, read what has arrived, look for a token.
#pragma once

#include "modem/serial_port.h"

class CMMSPacket {
public:
    virtual ~CMMSPacket() = default;
    // 0 when token lies wholly within the first length bytes of text (0: up to the first
    // zero byte); -1 otherwise, also for an empty token or a length that is not positive.
    int Find(const char* text, const char* token, int length);
};

// Listing buffer sizes of the two builds.
#ifdef KAVO_PORTTEST
constexpr int kListingBufferSize = 40960;
#else
constexpr int kListingBufferSize = 10240;
#endif

// Short exchange: writes command, waits waitMs, clears the 128-byte answer and reads at
// most 128 bytes into it. Returns the count read; the step succeeded when "OK" is in it.
int ShortExchange(CWin32Port& port, const char* command, int waitMs, char (&answer)[128]);

// Collects a listing into buffer (size bytes) after the command has been written: one read
// of at most size bytes, then 4096-byte chunks until the line falls silent. Bytes that do
// not fit are read and discarded. Returns the count stored (negative when the port is not
// open, as Read).
int CollectListing(CWin32Port& port, char* buffer, int size);

// Single read: writes command and reads once into buffer (not cleared). Returns the count.
int SingleRead(CWin32Port& port, const char* command, char* buffer, int size);
