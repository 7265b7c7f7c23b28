/*
 * Stands in for the serial port in the fuzz targets: the port's methods work on queued bytes in
 * memory, not on a device. One ScriptedLine, shared by all ports, holds the bursts still to be
 * read, the writes made and the counts of waits and reads. A write can run a hook that queues the
 * answer, and WaitForInput decides how much the next read gets.
 */
#include "fuzz/scripted_line.h"

#include <algorithm>
#include <cstring>

#include "modem/serial_port.h"

ScriptedLine& TheLine()
{
    static ScriptedLine line;
    return line;
}

void ScriptedLine::Queue(const std::string& bytes, size_t burst)
{
    if (burst == 0)
        burst = bytes.size();
    // Ten bytes with a burst of 4 are queued as 4, 4 and 2. Empty input leaves burst at 0, but the
    // loop then never runs.
    for (size_t at = 0; at < bytes.size(); at += burst)
        bursts.push_back(bytes.substr(at, burst));
}

// Bytes put back into an open port survive this; TakeAll or a Close drops them.
void ScriptedLine::Reset()
{
    bursts.clear();
    written.clear();
    onWrite = nullptr;
    waits = 0;
    reads = 0;
    waited = false;
}

namespace {
// The bytes put back by Unread live in the port object; TakeAll reaches them through it.
CWin32Port* g_open = nullptr;
}

std::string ScriptedLine::TakeAll()
{
    std::string all;
    // Put-back bytes come out first, then the bursts, so the order of the stream holds. With no
    // port open only the bursts are left to collect.
    if (g_open) {
        char buffer[4096];
        int n;
        while ((n = g_open->ReadWaiting(buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<size_t>(n));
    }
    for (const std::string& b : bursts)
        all += b;
    bursts.clear();
    return all;
}

CWin32Port::~CWin32Port()
{
    Close();
}

void CWin32Port::SetParams(const char* portName, int32_t baud, int8_t parity, int8_t byteSize, int8_t stopBits)
{
    m_name = portName ? portName : "";
    m_baud = baud;
    m_parity = parity;
    m_byteSize = byteSize;
    m_stopBits = stopBits;
}

int16_t CWin32Port::Open()
{
    m_open = true;
    m_fd = 0;
    m_unreadCount = 0;
    g_open = this;
    return 0;
}

int CWin32Port::Close()
{
    m_open = false;
    m_fd = -1;
    m_unreadCount = 0;
    // Closing an older port must not unhook one opened after it.
    if (g_open == this)
        g_open = nullptr;
    return 1;
}

bool CWin32Port::IsOpen() const
{
    return m_open;
}

int CWin32Port::Write(const void* data, int count)
{
    if (!m_open)
        return -1;
    if (!data || count <= 0)
        return 0;
    ScriptedLine& line = TheLine();
    line.written.emplace_back(static_cast<const char*>(data), static_cast<size_t>(count));
    // The write is recorded first, so the hook already finds it in written.
    if (line.onWrite)
        line.onWrite(line.written.back());
    return count;
}

int CWin32Port::Read(void* buffer, int maxCount)
{
    return ReadWaiting(buffer, maxCount);
}

PortWait CWin32Port::WaitForInput(int, int)
{
    if (!m_open)
        return PortWait::NotOpen;
    ScriptedLine& line = TheLine();
    ++line.waits;
    // Put-back bytes are served first and leave the queue alone, so the one-burst limit is not set
    // for them.
    line.waited = m_unreadCount == 0 && !line.bursts.empty();
    return m_unreadCount > 0 || !line.bursts.empty() ? PortWait::Input : PortWait::Timeout;
}

int CWin32Port::ReadWaiting(void* buffer, int maxCount)
{
    if (!m_open)
        return -1;
    if (!buffer || maxCount <= 0)
        return 0;
    if (m_unreadCount > 0)
        return TakeUnread(buffer, maxCount);
    ScriptedLine& line = TheLine();
    ++line.reads;
    // After a wait a read gets the burst that came; without one it gets all that is there.
    const bool oneBurst = line.waited;
    // The limit holds for one read: with bursts of 4 and 6 queued, a read after a wait gets 4, one
    // without a wait up to 10.
    line.waited = false;
    int n = 0;
    while (n < maxCount && !line.bursts.empty()) {
        std::string& burst = line.bursts.front();
        const int take = std::min(maxCount - n, static_cast<int>(burst.size()));
        std::memcpy(static_cast<char*>(buffer) + n, burst.data(), static_cast<size_t>(take));
        // What did not fit in the buffer stays at the front for the next read.
        burst.erase(0, static_cast<size_t>(take));
        if (burst.empty())
            line.bursts.pop_front();
        n += take;
        if (oneBurst)
            break;
    }
    return n;
}
