// Port hand-over request: another program asks the receiving client to let go of the
// modem's port for a while. It arrives over a Unix-domain stream socket kavosms.sock in the
// client's runtime folder (receiver/runtime_dir.h; mode 0600, peers of other users refused)
// and is handled on the UI thread; the answer is written only after the handler has returned.
//
// Request:  dwData (4 bytes LE) | cbData (4 bytes LE) | cbData bytes of port name (GBK)
// Answer:   result (4 bytes LE), always 0
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

inline constexpr uint32_t kHandOverRequest = 99;      // dwData of the request
inline constexpr uint32_t kHandOverMaxData = 4096;    // largest cbData accepted

// Another receiving client (kavosms or kavosmsd) already serves the hand-over socket.
class EClientRunning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The socket's path in the user's own runtime folder (receiver/runtime_dir.h). With create, the
// fallback folder is made when missing; a fallback folder that is not ours alone is refused
// (std::runtime_error).
std::string HandOverSocketPath(bool create = false);

// Whether a request names the port comPort: dwData 99 and the data, read as text up to its
// first zero byte, equal to comPort with ASCII letters compared without case.
bool HandOverNamesPort(uint32_t dwData, const void* data, uint32_t cbData, const std::string& comPort);

// The main window's handler: a request with dwData 99 naming comPort (letter case aside)
// stops the receiver and, when no starter runs, starts a new one. Returns when the port is
// free.
void HandleHandOverRequest(uint32_t dwData, const void* data, uint32_t cbData);

// The listening socket, served by the window or daemon on its own (UI) thread.
class CHandOverListener {
public:
    using Handler = std::function<void(uint32_t dwData, const void* data, uint32_t cbData)>;

    // Listens at path. One client per socket: the one that holds the lock on the file
    // path + ".lock" beside it. While another client holds it, EClientRunning; a socket
    // file left by a dead process is replaced. Any other failure std::runtime_error.
    explicit CHandOverListener(std::string path = HandOverSocketPath(true),
                               Handler handler = HandleHandOverRequest);
    ~CHandOverListener();
    CHandOverListener(const CHandOverListener&) = delete;
    CHandOverListener& operator=(const CHandOverListener&) = delete;

    // Readable when a sender waits (for poll or a socket notifier).
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }

    // Takes one waiting connection, if any, reads its request, runs the handler on the
    // calling thread and then answers. Requests of other users, oversize, cut short or not
    // whole within 2 s of the connection are closed without an answer. True when the
    // handler ran.
    bool ServeOne();

private:
    std::string m_path;
    Handler m_handler;
    int m_fd = -1;
    int m_lockFd = -1;  // held as long as the listener lives; the file itself stays
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

enum class HandOverOutcome {
    Answered,   // the handler ran and answered; *result holds the answer
    NoClient,   // nobody listens at the path
    Refused,    // the client closed the connection without an answer
    Failed,     // another error; *error says which
};

// Sends one request and waits, without a time limit, for the answer.
HandOverOutcome SendHandOverRequest(const std::string& path, uint32_t dwData, const std::string& data,
                                    uint32_t* result, std::string* error);
