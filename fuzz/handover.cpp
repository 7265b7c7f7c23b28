// The hand-over request as it arrives on the client's socket: any bytes, sent whole or cut
// short, to a real listener (CHandOverListener) in a private folder, and the test of the port
// name against any saved port. Invariants: the handler runs exactly when a whole request with
// a name of at most kHandOverMaxData bytes arrived, with exactly its dwData and name bytes;
// the sender gets the handler's answer then and nothing otherwise; a request is honoured only
// with dwData 99 and a name, read up to its first zero byte, that stands for the saved port:
// the test agrees with itself both ways round, takes a name for itself, takes ASCII names
// equal without case, and takes names that differ in more than letter case only when both
// name files there.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "receiver/global.h"
#include "receiver/handover.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Served {
    bool called = false;
    uint32_t dwData = 0;
    std::string data;
    uint32_t answer = 0;
};

Served g_served;
std::string g_comPort;

bool IsAscii(const std::string& s)
{
    for (unsigned char c : s)
        if (c >= 0x80)
            return false;
    return true;
}

// Every ASCII letter byte folded, the trail bytes of GBK characters too: coarser than the
// port test, which leaves those alone.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

uint32_t Handle(uint32_t dwData, const void* data, uint32_t cbData)
{
    g_served.called = true;
    g_served.dwData = dwData;
    g_served.data.assign(static_cast<const char*>(data), cbData);

    const std::string name(g_served.data.c_str());  // read up to the first zero byte
    const bool same = IsSamePort(name, g_comPort);
    FUZZ_CHECK(IsSamePort(g_comPort, name) == same);
    FUZZ_CHECK(IsSamePort(name, name));
    if (IsAscii(name) && IsAscii(g_comPort) && Lower(name) == Lower(g_comPort))
        FUZZ_CHECK(same);
    if (same && Lower(name) != Lower(g_comPort))
        FUZZ_CHECK(Exists(name) && Exists(g_comPort));
    const bool honoured = dwData == kHandOverRequest && same;
    if (!honoured) {
        // The client's own handler turns it down without touching anything.
        AppState.comPort = g_comPort;
        FUZZ_CHECK(HandleHandOverRequest(dwData, data, cbData) == kHandOverNotHeld);
    }
    g_served.answer = honoured ? kHandOverDone : kHandOverNotHeld;
    return g_served.answer;
}

CHandOverListener& Listener()
{
    static CHandOverListener* listener = [] {
        char dir[] = "/tmp/kavo-fuzz-handover-XXXXXX";
        if (!mkdtemp(dir))
            std::abort();
        return new CHandOverListener(std::string(dir) + "/kavosms.sock", Handle);
    }();
    return *listener;
}

uint32_t LoadLe32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CHandOverListener& listener = Listener();
    FuzzInput in(data, size);
    g_comPort = in.Until('\n');
    const std::string request = in.Bytes(16384);

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, listener.Path().c_str(), listener.Path().size());
    FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()));
    shutdown(fd, SHUT_WR);  // cut short where the input ends

    g_served = Served{};
    const bool handled = listener.ServeOne();
    char answer[8];
    ssize_t got = 0, n;
    while ((n = recv(fd, answer + got, sizeof answer - static_cast<size_t>(got), 0)) > 0)
        got += n;
    close(fd);

    const bool whole = request.size() >= 8 && LoadLe32(request, 4) <= kHandOverMaxData &&
                       request.size() >= 8 + size_t(LoadLe32(request, 4));
    FUZZ_CHECK(handled == whole);
    FUZZ_CHECK(g_served.called == whole);
    if (whole) {
        FUZZ_CHECK(g_served.dwData == LoadLe32(request, 0));
        FUZZ_CHECK(g_served.data == request.substr(8, LoadLe32(request, 4)));
        FUZZ_CHECK(got == 4 && LoadLe32(std::string(answer, 4), 0) == g_served.answer);
    } else {
        FUZZ_CHECK(got == 0);
    }
    return 0;
}
