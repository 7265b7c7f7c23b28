// Serial port of the modem library over POSIX termios: open once configured, a write bounded
// by 5000 ms and a polling read with fixed waits.
#pragma once

#include <cstdint>
#include <string>

class CWin32Port {
public:
    CWin32Port() = default;
    CWin32Port(const CWin32Port&) = delete;
    CWin32Port& operator=(const CWin32Port&) = delete;
    ~CWin32Port();

    // Stores the values; takes effect at the next Open.
    void SetParams(const char* portName, int32_t baud, int8_t parity, int8_t byteSize, int8_t stopBits);
    // 0 open and configured (also when already open); -1 configuring failed (closed again);
    // 2 no such device; 5 held by another program; else the errno value.
    int16_t Open();
    // Always 1.
    int Close();
    bool IsOpen() const;
    int Write(const void* data, int count);
    // -1 when not open; 0 when nothing arrived within about 2000 ms or the read failed;
    // else the bytes stored (at most maxCount), not terminated.
    int Read(void* buffer, int maxCount);

private:
    std::string m_name;
    int m_fd = -1;
    bool m_open = false;
    int8_t m_stopBits = 1;
    int8_t m_byteSize = 8;
    int8_t m_parity = 0;
    int32_t m_baud = 9600;
};
