// What a reader of the port gives back for the next one: kept in the port object, in the order
// it came, with no device involved, so that any line under the port class shares it.
#include "modem/serial_port.h"

#include <algorithm>
#include <cstring>

void CWin32Port::Unread(const void* data, int count)
{
    if (!m_open || !data || count <= 0)
        return;
    const int keep = std::min(count, kUnreadSize);
    const int behind = std::min(m_unreadCount, kUnreadSize - keep);
    std::memmove(m_unread + keep, m_unread, static_cast<size_t>(behind));
    std::memcpy(m_unread, data, static_cast<size_t>(keep));
    m_unreadCount = keep + behind;
}

int CWin32Port::TakeUnread(void* buffer, int maxCount)
{
    if (!buffer || maxCount <= 0)
        return 0;
    const int n = std::min(maxCount, m_unreadCount);
    std::memcpy(buffer, m_unread, static_cast<size_t>(n));
    m_unreadCount -= n;
    std::memmove(m_unread, m_unread + n, static_cast<size_t>(m_unreadCount));
    return n;
}
