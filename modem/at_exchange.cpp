#include "modem/at_exchange.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kShortAnswerSize = 128;
constexpr int kChunkSize = 4096;

int CommandLength(const char* command)
{
    return command ? static_cast<int>(std::strlen(command)) : 0;
}

}  // namespace

int CMMSPacket::Find(const char* text, const char* token, int length)
{
    if (!text || !token || token[0] == '\0')
        return -1;
    if (length == 0)
        length = static_cast<int>(std::strlen(text));
    const int tokenLength = static_cast<int>(std::strlen(token));
    if (length <= 0 || tokenLength > length)
        return -1;
    // Plain byte search: inside an explicit length, zero bytes are ordinary bytes.
    for (int at = 0; at + tokenLength <= length; ++at)
        if (std::memcmp(text + at, token, static_cast<size_t>(tokenLength)) == 0)
            return 0;
    return -1;
}

int ShortExchange(CWin32Port& port, const char* command, int waitMs, char (&answer)[128])
{
    port.Write(command, CommandLength(command));
    if (waitMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    std::memset(answer, 0, sizeof answer);
    return port.Read(answer, kShortAnswerSize);
}

int CollectListing(CWin32Port& port, char* buffer, int size)
{
    if (!buffer || size <= 0)
        return 0;
    const int first = port.Read(buffer, size);
    if (first <= 0)
        return first;

    // A listing ends only when the line falls silent. What does not fit is still read, so
    // that it does not turn up in the next exchange, but it is dropped.
    int stored = first;
    char chunk[kChunkSize];
    for (;;) {
        const int n = port.Read(chunk, kChunkSize);
        if (n < 1)
            break;
        const int room = size - stored;
        const int keep = n < room ? n : room;
        if (keep > 0) {
            std::memcpy(buffer + stored, chunk, static_cast<size_t>(keep));
            stored += keep;
        }
    }
    return stored;
}

int SingleRead(CWin32Port& port, const char* command, char* buffer, int size)
{
    port.Write(command, CommandLength(command));
    return port.Read(buffer, size);
}
