// The service's answers, as any bytes that a server on 127.0.0.1 sends back to a real request
// (libcurl, CSmsAuth) and then closes: status lines, headers, bodies of any length within and
// beyond the body bound. The first byte picks the login check or the forward and the bound.
// Invariants: an accepted answer had a 2xx status and a body no longer than the bound, and the
// body kept is bytes the server sent; a failure names its step with one of the client's own
// texts (a status failure with the status, a word without blanks, that is not 2xx); the login
// is accepted exactly when the body's first non-empty line begins with "ok" in any case, else
// its result is that line (a refusal when it holds more than blanks), or empty.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "service/service_texts.h"
#include "service/sms_auth.h"

namespace {

using namespace service_text;

// Answers each connection with the bytes set for it, then closes after the client did, so that
// no request bytes are left unread (which would reset the connection before the answer).
class OneShotServer {
public:
    OneShotServer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        m_port = ntohs(addr.sin_port);
        std::thread([this] { Serve(); }).detach();
    }

    uint16_t Port() const { return m_port; }

    void SetAnswer(std::string answer)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_answer = std::move(answer);
    }

private:
    void Serve()
    {
        for (;;) {
            const int conn = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            std::string answer;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                answer = m_answer;
            }
            ReadRequest(conn);
            for (size_t at = 0; at < answer.size();) {
                const ssize_t n = send(conn, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            shutdown(conn, SHUT_WR);
            char sink[4096];
            while (recv(conn, sink, sizeof sink, 0) > 0) {
            }
            close(conn);
        }
    }

    // The request's head and, after it, as many bytes as its Content-Length says.
    static void ReadRequest(int conn)
    {
        std::string request;
        char buffer[4096];
        size_t headEnd = std::string::npos;
        size_t want = 0;
        for (;;) {
            if (headEnd == std::string::npos) {
                headEnd = request.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    headEnd += 4;
                    const size_t cl = request.find("Content-Length: ");
                    if (cl != std::string::npos && cl < headEnd)
                        want = std::strtoul(request.c_str() + cl + 16, nullptr, 10);
                }
            }
            if (headEnd != std::string::npos && request.size() >= headEnd + want)
                return;
            const ssize_t n = recv(conn, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, static_cast<size_t>(n));
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::mutex m_lock;
    std::string m_answer;
};

bool IsTransportError(const std::string& result)
{
    for (const char* text : {kOpenFailed, kConnectFailed, kRequestFailed, kSendFailed, kReadFailed})
        if (result == text)
            return true;
    const std::string status = kStatusFailed;
    if (result.size() > status.size() + 1 && result.compare(0, status.size(), status) == 0 && result.back() == ')') {
        const std::string code = result.substr(status.size(), result.size() - status.size() - 1);
        return code[0] != '2' && code.find_first_of(" \r\n") == std::string::npos;
    }
    return false;
}

std::string FirstNonEmptyLine(const std::string& body, bool& found)
{
    size_t at = 0;
    while (at < body.size()) {
        const size_t end = body.find('\n', at);
        const std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) {
            found = true;
            return line;
        }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    found = false;
    return std::string();
}

bool HoldsChunked(const std::string& answer)
{
    std::string lower(answer);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("chunked") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static OneShotServer& server = *new OneShotServer;
    FuzzInput in(data, size);
    const uint8_t mode = in.Byte();
    const size_t maxBody = 1 + size_t(mode >> 1) * 64;
    const std::string answer = in.Bytes(in.Left());
    server.SetAnswer(answer);
    CHttpRequest::SetTimeouts(std::chrono::milliseconds(2000), std::chrono::seconds(2));
    CHttpRequest::SetBounds(std::chrono::milliseconds(5000), maxBody);

    CSmsAuth auth("127.0.0.1", server.Port());
    const bool login = mode & 1;
    const bool ok = login ? auth.CheckUser("user", "pwd") : auth.SubmitSms("user", "+8613912345678", "hi & bye");
    const std::string result = auth.GetResult();
    const std::string body = auth.GetResponse();

    // Whatever the transport made of it: no body beyond the bound, nothing the server did not
    // send.
    FUZZ_CHECK(body.size() <= maxBody);
    if (!HoldsChunked(answer))
        FUZZ_CHECK(answer.find(body) != std::string::npos);
    // The service may answer with any words, ours among them; a refusal says it was the service.
    if (IsTransportError(result) && !auth.IsRefusal()) {
        FUZZ_CHECK(!ok);
        return 0;
    }
    FUZZ_CHECK(answer.compare(0, 5, "HTTP/") == 0 || answer.find("\nHTTP/") != std::string::npos);
    if (body.empty()) {
        FUZZ_CHECK(!ok && result == kEmptyAnswer && !auth.IsRefusal());
        return 0;
    }
    if (!login) {
        FUZZ_CHECK(ok && result.empty() && !auth.IsRefusal());
        return 0;
    }
    bool found = false;
    const std::string line = FirstNonEmptyLine(body, found);
    const bool accepted = found && line.size() >= 2 && (line[0] == 'o' || line[0] == 'O') &&
                          (line[1] == 'k' || line[1] == 'K');
    FUZZ_CHECK(ok == accepted);
    if (accepted) {
        FUZZ_CHECK(result == kAccepted && !auth.IsRefusal());
    } else {
        FUZZ_CHECK(result == line);
        const bool words = std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20; });
        FUZZ_CHECK(auth.IsRefusal() == words);
    }
    return 0;
}
