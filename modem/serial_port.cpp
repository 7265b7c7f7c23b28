// The one place that touches the serial line. The line is configured through the kernel's
// termios2 interface (TCGETS2/TCSETS2) so that 56000 baud can be set as an arbitrary rate
// (BOTHER); glibc's <termios.h> declares a different struct termios and must not be included
// beside <asm/termbits.h>.
#include "modem/serial_port.h"

#include <asm/termbits.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kWriteLimitMs = 5000;
constexpr int kPollSliceMs = 500;
constexpr int kPollAsks = 4;

struct LineSpeed {
    int32_t rate;
    tcflag_t code;
};

// The rates the port sets; any other is refused. 56000 has no Bxxx code: an arbitrary rate.
constexpr LineSpeed kSpeeds[] = {
    {300, B300}, {600, B600}, {1200, B1200}, {2400, B2400}, {4800, B4800}, {9600, B9600},
    {19200, B19200}, {38400, B38400}, {56000, BOTHER}, {57600, B57600}, {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};

const LineSpeed* SpeedFor(int32_t baud)
{
    for (const LineSpeed& s : kSpeeds)
        if (s.rate == baud)
            return &s;
    return nullptr;
}

int16_t OpenFailure(int err)
{
    switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:       // node without working hardware (a ttyS without a UART); its errno would read as 5
        return 2;   // no such device
    case EBUSY:     // another program set the exclusive flag
    case EWOULDBLOCK:   // another program holds the lock
        return 5;
    default:
        return static_cast<int16_t>(err);
    }
}

// Raw line with the four requested fields and hardware flow control as asked; software flow
// control and the special characters other than VMIN/VTIME stay as the driver had them.
void MakeRaw(termios2& t, LineSpeed speed, int8_t parity, int8_t byteSize, int8_t stopBits, bool rtscts)
{
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CBAUD | CIBAUD | CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL;
    if (rtscts)
        t.c_cflag |= CRTSCTS;
    t.c_cflag |= (byteSize == 7) ? CS7 : CS8;
    if (parity == 1)
        t.c_cflag |= PARENB | PARODD;
    else if (parity == 2)
        t.c_cflag |= PARENB;
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    // Input speed follows the output speed (CIBAUD 0).
    t.c_cflag |= speed.code;
    t.c_ispeed = static_cast<speed_t>(speed.rate);
    t.c_ospeed = static_cast<speed_t>(speed.rate);
    // A read returns at once with whatever has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// Drivers report the rate their divisor achieves, hence the UART tolerance of 3 %.
bool SpeedMatches(const termios2& want, const termios2& got)
{
    const long wanted = static_cast<long>(want.c_ospeed);
    const long diff = std::labs(static_cast<long>(got.c_ospeed) - wanted);
    return diff * 100 <= wanted * 3;
}

// The driver may take a setting in part and still report success, so what it kept is
// compared with what was asked.
bool LineMatches(const termios2& want, const termios2& got)
{
    constexpr tcflag_t iraw = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
    constexpr tcflag_t lraw = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    constexpr tcflag_t cfields = CSIZE | PARENB | PARODD | CSTOPB | CREAD | CLOCAL | CRTSCTS;
    if ((got.c_iflag & iraw) != 0 || (got.c_oflag & OPOST) != 0 || (got.c_lflag & lraw) != 0)
        return false;
    if ((got.c_cflag & cfields) != (want.c_cflag & cfields))
        return false;
    if (got.c_cc[VMIN] != 0 || got.c_cc[VTIME] != 0)
        return false;
    return SpeedMatches(want, got);
}

// Errors that mean the device itself is gone (a USB modem off the bus, a hung-up line), not
// a passing trouble.
bool DeviceGone(int err)
{
    return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE || err == EBADF;
}

constexpr short kHangUp = POLLHUP | POLLERR | POLLNVAL;

int ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - since)
                                .count());
}

}  // namespace

CWin32Port::~CWin32Port()
{
    Close();
}

void CWin32Port::SetParams(const char* portName, int32_t baud, int8_t parity, int8_t byteSize,
                           int8_t stopBits)
{
    m_name = portName ? portName : "";
    m_baud = baud;
    m_parity = parity;
    m_byteSize = byteSize;
    m_stopBits = stopBits;
}

bool BaudRateSupported(int32_t baud)
{
    return SpeedFor(baud) != nullptr;
}

std::string SupportedBaudRatesText()
{
    std::string text;
    for (const LineSpeed& s : kSpeeds)
        text += (text.empty() ? "" : ", ") + std::to_string(s.rate);
    return text;
}

int16_t CWin32Port::Open()
{
    if (m_open)
        return 0;
    m_rateRefused = false;
    // A rate the port cannot set is refused before the device is touched.
    const LineSpeed* speed = SpeedFor(m_baud);
    if (!speed) {
        m_rateRefused = true;
        return -1;
    }

    const int fd = ::open(m_name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return OpenFailure(errno);
    // Not shared: the lock keeps out programs that honour it (and a second port object of
    // our own), the exclusive flag keeps out other openers of the tty.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return OpenFailure(err);
    }

    termios2 want {};
    termios2 got {};
    bool configured = ::ioctl(fd, TIOCEXCL) == 0 && ::ioctl(fd, TCGETS2, &want) == 0;
    if (configured) {
        MakeRaw(want, *speed, m_parity, m_byteSize, m_stopBits, m_rtscts);
        configured = ::ioctl(fd, TCSETS2, &want) == 0 && ::ioctl(fd, TCGETS2, &got) == 0
            && LineMatches(want, got);
        // The driver kept another rate: it cannot set this one.
        m_rateRefused = !configured && got.c_ospeed != 0 && !SpeedMatches(want, got);
    }
    if (!configured) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return -1;
    }

    m_fd = fd;
    m_open = true;
    m_lost = false;
    if (at_trace::On()) {
        m_trace = {};
        at_trace::Note("opened " + m_name + " at " + std::to_string(m_baud) + " baud");
    }
    return 0;
}

int CWin32Port::Close()
{
    if (m_open && m_fd >= 0) {
        ::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);   // also drops the lock
        if (at_trace::On())
            at_trace::Note("closed " + m_name);
    }
    m_fd = -1;
    m_open = false;
    m_lost = false;
    m_unreadCount = 0;
    return 1;
}

bool CWin32Port::GoneOn(int err)
{
    if (!m_open || !DeviceGone(err))
        return false;
    if (at_trace::On())
        at_trace::Note(m_name + " gone: " + std::strerror(err));
    // The old node is let go at once, so that the device can come back (under a new name
    // behind the same by-id link).
    Close();
    m_lost = true;
    return true;
}

bool CWin32Port::HungUp()
{
    pollfd pfd {m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, 0) <= 0 || (pfd.revents & kHangUp) == 0)
        return false;
    int waiting = 0;
    if (::ioctl(m_fd, FIONREAD, &waiting) == 0 && waiting > 0)
        return false;  // what came before the hang-up is read first
    return GoneOn(EIO);
}

bool CWin32Port::IsOpen() const
{
    return m_open;
}

int CWin32Port::Write(const void* data, int count)
{
    if (!m_open || m_fd < 0)
        return -1;
    if (!data || count <= 0)
        return 0;

    const auto start = std::chrono::steady_clock::now();
    const char* bytes = static_cast<const char*>(data);
    int done = 0;
    while (done < count) {
        const ssize_t n = ::write(m_fd, bytes + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            GoneOn(errno);
            break;
        }
        // The driver's queue is full: wait for room, within the write's 5000 ms.
        const int left = kWriteLimitMs - ElapsedMs(start);
        if (left <= 0)
            break;
        pollfd pfd {m_fd, POLLOUT, 0};
        const int r = ::poll(&pfd, 1, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r > 0 && (pfd.revents & kHangUp) != 0 && HungUp())
            break;
        if (r <= 0 || (pfd.revents & POLLOUT) == 0)
            break;
    }
    if (done > 0)
        at_trace::Sent(m_trace, bytes, static_cast<size_t>(done));
    return done;
}

int CWin32Port::Read(void* buffer, int maxCount)
{
    if (!m_open || m_fd < 0)
        return -1;
    if (m_unreadCount > 0)
        return TakeUnread(buffer, maxCount);

    // One snapshot of what has arrived: ask up to four times, 500 ms apart.
    int waiting = 0;
    for (int ask = 1;; ++ask) {
        if (::ioctl(m_fd, FIONREAD, &waiting) != 0) {
            if (GoneOn(errno))
                return -1;
            waiting = 0;
        }
        if (waiting > 0)
            break;
        if (HungUp())
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
        if (ask == kPollAsks)
            return 0;
    }

    if (!buffer || maxCount <= 0)
        return 0;
    const int want = waiting < maxCount ? waiting : maxCount;
    const ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(want));
    if (n < 0 && GoneOn(errno))
        return -1;
    if (n > 0)
        at_trace::Read(m_trace, buffer, static_cast<size_t>(n));
    return n > 0 ? static_cast<int>(n) : 0;
}

PortWait CWin32Port::WaitForInput(int timeoutMs, int wakeFd)
{
    if (!m_open || m_fd < 0)
        return PortWait::NotOpen;
    if (m_unreadCount > 0)
        return PortWait::Input;

    const auto start = std::chrono::steady_clock::now();
    auto left = [&] { return timeoutMs < 0 ? -1 : std::max(0, timeoutMs - ElapsedMs(start)); };
    bool hungUp = false;
    for (;;) {
        pollfd fds[2] = {{hungUp ? -1 : m_fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, left());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return PortWait::Timeout;
        if (fds[1].revents != 0)
            return PortWait::Woken;
        int waiting = 0;
        const bool asked = ::ioctl(m_fd, FIONREAD, &waiting) == 0;
        if (asked && waiting > 0)
            return PortWait::Input;
        // A hang-up or an error without bytes left: the device is gone.
        if (((fds[0].revents & kHangUp) != 0 || (!asked && DeviceGone(errno))) && GoneOn(EIO))
            return PortWait::NotOpen;
        // Readable without bytes otherwise: like a failed read it looks like silence, for
        // the rest of the time.
        hungUp = true;
    }
}

int CWin32Port::ReadWaiting(void* buffer, int maxCount)
{
    if (!m_open || m_fd < 0)
        return -1;
    if (!buffer || maxCount <= 0)
        return 0;
    if (m_unreadCount > 0)
        return TakeUnread(buffer, maxCount);
    ssize_t n;
    do
        n = ::read(m_fd, buffer, static_cast<size_t>(maxCount));
    while (n < 0 && errno == EINTR);
    if (n < 0 && GoneOn(errno))
        return -1;
    if (n == 0 && HungUp())
        return -1;
    if (n > 0)
        at_trace::Read(m_trace, buffer, static_cast<size_t>(n));
    return n > 0 ? static_cast<int>(n) : 0;
}
