// The hand-over request as it arrives on the client's socket: any bytes, sent whole or cut
// short, to a real listener (CHandOverListener) in a private folder, and the handler's test of
// the port name against any saved port. Invariants: the handler runs exactly when a whole
// request with a name of at most kHandOverMaxData bytes arrived, with exactly its dwData and
// name bytes; the sender gets the answer 0 then and nothing otherwise; a request is honoured
// only with dwData 99, and its name test agrees with itself both ways round, ignores what
// follows a zero byte and, for ASCII names, is the comparison without case.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "receiver/handover.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Served {
    bool called = false;
    uint32_t dwData = 0;
    std::string data;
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

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void Handle(uint32_t dwData, const void* data, uint32_t cbData)
{
    g_served.called = true;
    g_served.dwData = dwData;
    g_served.data.assign(static_cast<const char*>(data), cbData);

    const bool honoured = HandOverNamesPort(dwData, data, cbData, g_comPort);
    const std::string name(g_served.data.c_str());  // read up to the first zero byte
    FUZZ_CHECK(!honoured || dwData == kHandOverRequest);
    FUZZ_CHECK(!honoured || name.size() == g_comPort.size());
    FUZZ_CHECK(HandOverNamesPort(kHandOverRequest, name.data(), static_cast<uint32_t>(name.size()), g_comPort) ==
               (dwData == kHandOverRequest ? honoured : HandOverNamesPort(kHandOverRequest, data, cbData, g_comPort)));
    FUZZ_CHECK(HandOverNamesPort(kHandOverRequest, name.data(), static_cast<uint32_t>(name.size()), name));
    if (g_comPort.find('\0') == std::string::npos)
        FUZZ_CHECK(HandOverNamesPort(kHandOverRequest, g_comPort.data(), static_cast<uint32_t>(g_comPort.size()), name) ==
                   HandOverNamesPort(kHandOverRequest, name.data(), static_cast<uint32_t>(name.size()), g_comPort));
    if (IsAscii(name) && IsAscii(g_comPort) && dwData == kHandOverRequest)
        FUZZ_CHECK(honoured == (Lower(name) == Lower(g_comPort)));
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
        FUZZ_CHECK(got == 4 && std::memcmp(answer, "\0\0\0\0", 4) == 0);
    } else {
        FUZZ_CHECK(got == 0);
    }
    return 0;
}
