// Serial port of the modem library over POSIX termios: open once configured, a write bounded
// by 5000 ms, a polling read with fixed waits, and a wait that ends when bytes arrive.
#pragma once

#include <cstdint>
#include <string>

#include "modem/at_trace.h"

// How a wait for input ended.
enum class PortWait {
    Input,    // bytes are waiting to be read
    Timeout,  // nothing came within the time
    Woken,    // the wake descriptor became readable first
    NotOpen,
};

// Whether the port sets this rate: 300 to 921600 baud, the rates of the operators' lists
// (56000 included); any other is refused.
bool BaudRateSupported(int32_t baud);
// Those rates, ascending, for messages: "300, 600, ..., 921600".
std::string SupportedBaudRatesText();

class CWin32Port {
public:
    CWin32Port() = default;
    CWin32Port(const CWin32Port&) = delete;
    CWin32Port& operator=(const CWin32Port&) = delete;
    ~CWin32Port();

    // Stores the values; takes effect at the next Open.
    void SetParams(const char* portName, int32_t baud, int8_t parity, int8_t byteSize, int8_t stopBits);
    // Hardware flow control (RTS/CTS) on or off; off unless set. Takes effect at the next Open.
    void SetHardwareFlowControl(bool on) { m_rtscts = on; }
    // 0 open and configured (also when already open); -1 configuring failed (closed again),
    // also for a rate the port does not set (then without touching the device); 2 no such
    // device; 5 held by another program; else the errno value.
    int16_t Open();
    // Whether the last Open failed on the rate: one the port does not set, or one the
    // driver did not keep.
    bool RateRefused() const { return m_rateRefused; }
    // Always 1.
    int Close();
    bool IsOpen() const;
    // Whether the device went away while open (hang-up, EOF, EIO, ENXIO: unplugged): the
    // port has then closed itself. Until the next Open or Close.
    bool Lost() const { return m_lost; }
    int Write(const void* data, int count);
    // -1 when not open (also once the device went away); 0 when nothing arrived within
    // about 2000 ms or the read failed; else the bytes stored (at most maxCount), not
    // terminated.
    int Read(void* buffer, int maxCount);

    // Waits up to timeoutMs (-1: without limit) for bytes to read, or until wakeFd (unless
    // -1) is readable. Returns at once when bytes are waiting already.
    PortWait WaitForInput(int timeoutMs, int wakeFd = -1);
    // What is waiting now, without waiting: -1 when not open, else the bytes stored (0 when
    // none), at most maxCount.
    int ReadWaiting(void* buffer, int maxCount);
    // Puts bytes read but not used back in front of what is waiting, for the next read; at
    // most kUnreadSize bytes are kept (the oldest when there are more).
    void Unread(const void* data, int count);

    // Room for all that an answer reader may hold when it gives back what follows an
    // answer (modem/at_exchange.h): a read of up to 4096 bytes behind an unfinished line.
    static constexpr int kUnreadSize = 8192;

private:
    // Serves bytes put back by Unread; the count served.
    int TakeUnread(void* buffer, int maxCount);
    // Closes the port for good when err (or a hang-up) says the device is gone; true then.
    bool GoneOn(int err);
    // Whether the line has hung up or failed, without waiting (closes it then).
    bool HungUp();

    std::string m_name;
    int m_fd = -1;
    bool m_open = false;
    bool m_lost = false;
    int8_t m_stopBits = 1;
    int8_t m_byteSize = 8;
    int8_t m_parity = 0;
    int32_t m_baud = 9600;
    bool m_rtscts = false;
    bool m_rateRefused = false;
    char m_unread[kUnreadSize] = {};
    int m_unreadCount = 0;
    at_trace::Sides m_trace;  // bytes put back by Unread are not traced again
};
