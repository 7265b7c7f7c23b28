#include "modem/at_trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Commands whose arguments are a PIN, a PUK or a password (3GPP TS 27.007 8.3, 8.4, 8.5,
// 8.17; Huawei's ^CPIN).
constexpr std::string_view kSecretCommands[] = {"AT+CPIN=", "AT+CPIN2=", "AT^CPIN=", "AT+CPWD=", "AT+CLCK=", "AT+CSIM="};

}  // namespace

void SecretMask::Put(char byte, std::string& out)
{
    if (byte == '\r' || byte == '\n') {
        m_count = 0;
        m_secret = m_shown = false;
        out += byte;
        return;
    }
    // "AT+CPIN=1234" and a CR come out as "AT+CPIN=***" and the CR. The stars wait for the first
    // hidden byte, so an empty argument shows none.
    if (m_secret) {
        if (!m_shown)
            out += "***";
        m_shown = true;
        return;
    }
    out += byte;
    // The longest command in the table has nine characters, so a line that fills these 16 bytes
    // without a match can no longer become secret.
    if (m_count >= static_cast<int>(std::size(m_line)))
        return;
    m_line[m_count++] = byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 'a' + 'A') : byte;
    const std::string_view line(m_line, static_cast<size_t>(m_count));
    // Equality holds just as the '=' arrives; from the next byte on, the branch above keeps the
    // state until the line end.
    m_secret = std::any_of(std::begin(kSecretCommands), std::end(kSecretCommands),
                           [line](std::string_view command) { return line == command; });
}

std::string MaskSecrets(std::string_view text)
{
    SecretMask mask;
    std::string out;
    for (char c : text)
        mask.Put(c, out);
    return out;
}

namespace at_trace {
namespace {

// A long chunk (a listing) is broken after the first line end past this many bytes.
constexpr size_t kBreakAfter = 64;

std::atomic<int> g_fd{-1};
std::mutex& Lock()
{
    static std::mutex& lock = *new std::mutex;  // threads may trace while the process ends
    return lock;
}
std::string& PathOf()
{
    static std::string& path = *new std::string;
    return path;
}
bool g_failed = false;  // under Lock()

std::string Stamp()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[48];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld", now.tv_nsec / 1000000);
    return text;
}

// Whole lines, one write each, so that a reader never sees half of one.
void WriteDown(const std::string& lines)
{
    std::lock_guard<std::mutex> guard(Lock());
    // Read again under the lock, since Close may have run after the caller's unlocked check;
    // holding the lock also keeps the descriptor open during the write.
    const int fd = g_fd.load();
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < lines.size()) {
        const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Said once: the run goes on without a complete trace.
            if (!g_failed)
                std::fprintf(stderr, "AT trace %s: %s\n", PathOf().c_str(), std::strerror(n < 0 ? errno : ENOSPC));
            g_failed = true;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void Chunk(SecretMask& mask, char direction, const void* data, size_t count)
{
    if (g_fd.load(std::memory_order_relaxed) < 0 || !data || count == 0)
        return;
    std::string masked;
    const char* bytes = static_cast<const char*>(data);
    // Masking comes before splitting and escaping, which would alter the text the mask compares. A
    // chunk wholly inside a secret already starred leaves nothing to write.
    for (size_t i = 0; i < count; ++i)
        mask.Put(bytes[i], masked);
    const std::string head = Stamp() + ' ' + direction + ' ';
    std::string lines;
    size_t from = 0;
    while (from < masked.size()) {
        size_t end = masked.size();
        // With line feeds at 20, 70 and 150 of 200 bytes, the pieces are 0-70, 71-150 and 151-199:
        // the search starts 63 bytes in, so the one at 20 does not break.
        const size_t lineEnd = masked.find('\n', std::min(masked.size(), from + kBreakAfter - 1));
        if (lineEnd != std::string::npos)
            end = lineEnd + 1;
        lines += head + Shown(std::string_view(masked).substr(from, end - from)) + '\n';
        from = end;
    }
    WriteDown(lines);
}

// The trace holds texts, numbers and the IMSI: it goes only into a new file, or into a regular
// file of the running user that nobody else may read or write. Links are never followed, and
// a FIFO or device is never opened for long (O_NONBLOCK until it is known to be a file).
int OpenOurs(const std::string& path, std::string& refused)
{
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST)
            fd = ::open(path.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT && attempt + 1 < 3)
            continue;  // gone between the two opens
        if (fd < 0) {
            // ENXIO: a FIFO without a reader, or a device that is not there.
            refused = errno == ELOOP ? "a symbolic link, not followed"
                : errno == ENXIO     ? "not a regular file"
                                     : std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {  // NOLINT(bugprone-branch-clone): fstat and fcntl fail alike
            refused = std::strerror(errno);
        } else if (!S_ISREG(st.st_mode)) {
            refused = "not a regular file";
        } else if (st.st_uid != ::geteuid()) {
            refused = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
        } else if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            refused = std::string("group or others may read or write it (mode ") + mode + "; chmod 600 or remove it)";
        } else if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            refused = std::strerror(errno);
        } else {
            return fd;
        }
        ::close(fd);
        return -1;
    }
    refused = std::strerror(ENOENT);
    return -1;
}

}  // namespace

bool Open(const std::string& path, const std::string& who, std::string* error)
{
    std::string refused;
    const int fd = OpenOurs(path, refused);
    if (fd < 0) {
        if (error)
            *error = path + ": " + refused;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (const int old = g_fd.exchange(fd); old >= 0)
            ::close(old);
        PathOf() = path;
        g_failed = false;
    }
    Note("trace of " + who + " started");
    return true;
}

void Close()
{
    std::lock_guard<std::mutex> guard(Lock());
    if (const int fd = g_fd.exchange(-1); fd >= 0)
        ::close(fd);
}

bool On()
{
    return g_fd.load(std::memory_order_relaxed) >= 0;
}

void Sent(Sides& sides, const void* data, size_t count)
{
    Chunk(sides.sent, '>', data, count);
}

void Read(Sides& sides, const void* data, size_t count)
{
    Chunk(sides.read, '<', data, count);
}

void Note(const std::string& text)
{
    if (On())
        WriteDown(Stamp() + " # " + Shown(text) + '\n');
}

std::string Shown(std::string_view data)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() + 16);
    for (size_t i = 0; i < data.size(); ++i) {
        // Unsigned, so that a high byte gives valid table indexes: 0xE9 becomes "<E9>".
        const auto c = static_cast<unsigned char>(data[i]);
        if (c == '\r')
            out += "<CR>";
        else if (c == '\n')
            out += "<LF>";
        // '<' opens a shown byte; a space at the end would be lost to an editor.
        else if (c < 0x20 || c > 0x7E || c == '<' || (c == ' ' && i + 1 == data.size()))
            out += {'<', kHex[c >> 4], kHex[c & 0x0F], '>'};
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace at_trace
