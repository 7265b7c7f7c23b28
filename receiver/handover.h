// Port hand-over request: another program asks the receiving client to let go of the
// modem's port for a while. It arrives over a Unix-domain stream socket kavosms.sock in the
// client's runtime folder (receiver/runtime_dir.h; mode 0600, peers of other users refused)
// and is handled on the UI thread; the answer is written only after the handler has returned.
//
// Request:  dwData (4 bytes LE) | cbData (4 bytes LE) | cbData bytes of port name (GBK)
// Answer:   result (4 bytes LE): 0 the port is let go, 1 the request was not for this client
//           (another port, or another dwData); a sender that only waits for the answer
//           reads it as before.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/types.h>

inline constexpr uint32_t kHandOverRequest = 99;      // dwData of the request
inline constexpr uint32_t kHandOverMaxData = 4096;    // largest cbData accepted
inline constexpr uint32_t kHandOverDone = 0;          // answer: the port is let go
inline constexpr uint32_t kHandOverNotHeld = 1;       // answer: not this client's port

// Another receiving client (kavosms or kavosmsd) already serves the hand-over socket.
class EClientRunning : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The socket's path in the user's own runtime folder (receiver/runtime_dir.h). With create, the
// fallback folder is made when missing; a fallback folder that is not ours alone is refused
// (std::runtime_error).
std::string HandOverSocketPath(bool create = false);

// Whether a requested port name stands for comPort: the same text (letter case aside), or,
// links followed, the same character device (or the same file).
bool IsSamePort(const std::string& requested, const std::string& comPort);

// The main window's handler: a request with dwData 99 naming comPort stops the receiver
// and, when no starter runs, starts a new one; it returns kHandOverDone when the port is
// free. Any other request is ignored: kHandOverNotHeld.
uint32_t HandleHandOverRequest(uint32_t dwData, const void* data, uint32_t cbData);

// The listening socket, served by the window or daemon on its own (UI) thread.
class CHandOverListener {
public:
    // Returns the answer's result.
    using Handler = std::function<uint32_t(uint32_t dwData, const void* data, uint32_t cbData)>;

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

enum class PortHold {
    Free,     // opened and locked as the client opens a port, and let go again at once
    Held,     // another program holds it (its lock, or the tty's exclusive flag)
    Missing,  // no such device
    Unknown,  // it could not be opened for another reason; *error says which
};

// Whether a program could take the port now, as the receiving client takes one.
PortHold ProbePort(const std::string& port, std::string* error);
