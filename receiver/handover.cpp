#include "receiver/handover.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "receiver/dealfilethread.h"
#include "receiver/global.h"
#include "receiver/runtime_dir.h"
#include "settings/safe_file.h"

namespace {

// The whole request must arrive within this time: a stalled or dripping sender must not hold
// the UI thread (and with it a stop) for long.
constexpr std::chrono::milliseconds kRequestDeadline{2000};

bool MakeAddress(const std::string& path, sockaddr_un& addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

bool WriteAll(int fd, const void* data, size_t size)
{
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// False on end of stream or error before size bytes arrived, and, with a deadline, once it
// has passed, however the bytes trickle in.
bool ReadAll(int fd, void* data, size_t size,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            timeoutMs = static_cast<int>(left.count());
        }
        pollfd ready {fd, POLLIN, 0};
        const int n = poll(&ready, 1, timeoutMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        const ssize_t got = recv(fd, p, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            return false;
        p += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

uint32_t LoadLe32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLe32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// ASCII letters compared without case; the trail byte of a GBK character is taken as it is,
// so that a character whose second byte happens to be a letter is not folded.
bool EqualIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    bool trail = false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (!trail && x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (!trail && y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
        trail = !trail && x >= 0x81;
    }
    return true;
}

} // namespace

std::string HandOverSocketPath(bool create)
{
    return DefaultRuntimeDirectory(create) + "/" + kSocketFileName;
}

bool IsSamePort(const std::string& requested, const std::string& comPort)
{
    if (EqualIgnoringCase(requested, comPort))
        return true;
    // A by-id link and the node it points to, or two links to one node, open one device.
    struct stat a {}, b {};
    if (requested.empty() || comPort.empty() || stat(requested.c_str(), &a) != 0 || stat(comPort.c_str(), &b) != 0)
        return false;
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode))
        return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

uint32_t HandleHandOverRequest(uint32_t dwData, const void* data, uint32_t cbData)
{
    if (dwData != kHandOverRequest)
        return kHandOverNotHeld;
    std::vector<char> copy(size_t(cbData) + 1, '\0');
    if (cbData > 0)
        std::memcpy(copy.data(), data, cbData);
    if (!IsSamePort(std::string(copy.data()), AppState.comPort))
        return kHandOverNotHeld;

    AppState.startedByHandOver.store(1);
    // Returns as soon as the receiver has closed the port; the forwarder goes on.
    StopThread(AppState.receiverState);
    if (AppState.starterState.load() == Stopped)
        StartModemStarter();
    return kHandOverDone;
}

CHandOverListener::CHandOverListener(std::string path, Handler handler)
    : m_path(std::move(path)), m_handler(std::move(handler))
{
    sockaddr_un addr {};
    if (!MakeAddress(m_path, addr))
        throw std::runtime_error(m_path + ": 路径太长");

    // Single instance by a lock, not by probing the socket: a client between its bind and
    // its listen refuses connections just like a dead one. The lock file is never removed;
    // removing it would let two clients lock two different files.
    const std::string lockPath = m_path + ".lock";
    m_lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0)
        throw std::runtime_error(ErrnoText(lockPath, errno));
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(m_lockFd);
        if (err == EWOULDBLOCK)
            throw EClientRunning("短信接收客户端已在运行: " + m_path);
        throw std::runtime_error(ErrnoText(lockPath, err));
    }
    auto fail = [this](const std::string& what, int err) {
        if (m_fd >= 0)
            close(m_fd);
        close(m_lockFd);
        throw std::runtime_error(ErrnoText(what, err));
    };

    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        fail("socket", errno);
    // With the lock ours, a socket file at the path was left by a client that is gone.
    struct stat st {};
    if (lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(m_path.c_str());
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail(m_path, errno);
    if (chmod(m_path.c_str(), 0600) != 0 || lstat(m_path.c_str(), &st) != 0 || listen(m_fd, 8) != 0) {
        const int err = errno;
        unlink(m_path.c_str());
        fail(m_path, err);
    }
    m_dev = st.st_dev;
    m_ino = st.st_ino;
}

CHandOverListener::~CHandOverListener()
{
    // Remove the file only while it is still ours.
    struct stat st {};
    if (lstat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
        unlink(m_path.c_str());
    close(m_fd);
    close(m_lockFd);
}

bool CHandOverListener::ServeOne()
{
    int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
        return false;

    bool handled = false;
    ucred peer {};
    socklen_t peerSize = sizeof peer;
    const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
    unsigned char header[8];
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0
        && (peer.uid == getuid() || peer.uid == 0)
        && ReadAll(conn, header, sizeof header, deadline)) {
        const uint32_t dwData = LoadLe32(header);
        const uint32_t cbData = LoadLe32(header + 4);
        std::vector<char> data(cbData <= kHandOverMaxData ? cbData : 0);
        if (cbData <= kHandOverMaxData && ReadAll(conn, data.data(), data.size(), deadline)) {
            unsigned char answer[4];
            try {
                StoreLe32(answer, m_handler(dwData, data.data(), cbData));
            } catch (...) {
                // Answered as done, as the window message would be; whether the port is free
                // the sender finds out. The error itself goes to the caller.
                StoreLe32(answer, kHandOverDone);
                WriteAll(conn, answer, sizeof answer);
                close(conn);
                throw;
            }
            handled = true;
            WriteAll(conn, answer, sizeof answer);
        }
    }
    close(conn);
    return handled;
}

HandOverOutcome SendHandOverRequest(const std::string& path, uint32_t dwData, const std::string& data,
                                    uint32_t* result, std::string* error)
{
    auto fail = [&](HandOverOutcome outcome, std::string text) {
        if (error)
            *error = std::move(text);
        return outcome;
    };
    sockaddr_un addr {};
    if (!MakeAddress(path, addr))
        return fail(HandOverOutcome::Failed, path + ": 路径太长");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(HandOverOutcome::Failed, ErrnoText("socket", errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR)
            return fail(HandOverOutcome::NoClient, ErrnoText(path, err));
        return fail(HandOverOutcome::Failed, ErrnoText(path, err));
    }

    std::vector<unsigned char> request(8 + data.size());
    StoreLe32(request.data(), dwData);
    StoreLe32(request.data() + 4, static_cast<uint32_t>(data.size()));
    std::memcpy(request.data() + 8, data.data(), data.size());
    unsigned char answer[4];
    // A client that refuses the request closes the connection, perhaps while we still write.
    bool sent = WriteAll(fd, request.data(), request.size());
    int err = errno;
    bool answered = ReadAll(fd, answer, sizeof answer);
    if (!answered && !sent && err != EPIPE && err != ECONNRESET) {
        close(fd);
        return fail(HandOverOutcome::Failed, ErrnoText(path, err));
    }
    close(fd);
    if (!answered)
        return fail(HandOverOutcome::Refused, path + ": 请求被拒绝");
    if (result)
        *result = LoadLe32(answer);
    return HandOverOutcome::Answered;
}

PortHold ProbePort(const std::string& port, std::string* error)
{
    // Opened and locked as the modem's port is opened (modem/serial_port), without touching
    // the line's settings.
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0)
            err = errno;
        close(fd);  // also drops the lock
    }
    switch (err) {
    case 0:
        return PortHold::Free;
    case EWOULDBLOCK:
    case EBUSY:
        return PortHold::Held;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return PortHold::Missing;
    default:
        if (error)
            *error = ErrnoText(port, err);
        return PortHold::Unknown;
    }
}
