// kavo-handover PORT: asks the running receiving client to let go of the modem's port and
// waits until it has. Exit 0 when the client has answered (the port is free), 1 when no
// client listens or the request failed, 2 on wrong use.
#include <cstdio>
#include <exception>
#include <string>

#include "client/handover.h"
#include "modem/codepage.h"

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: kavo-handover PORT   (e.g. /dev/ttyUSB0)\n");
        return 2;
    }
    std::string path;
    try {
        path = HandOverSocketPath(false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavo-handover: %s\n", e.what());
        return 1;
    }
    uint32_t result = 0;
    std::string error;
    switch (SendHandOverRequest(path, kHandOverRequest, Utf8ToGbk(argv[1]), &result, &error)) {
    case HandOverOutcome::Answered:
        return 0;
    case HandOverOutcome::NoClient:
        std::fprintf(stderr, "kavo-handover: no receiving client is listening (%s)\n", error.c_str());
        return 1;
    case HandOverOutcome::Refused:
        std::fprintf(stderr, "kavo-handover: the receiving client closed the request without an answer (%s)\n",
                     path.c_str());
        return 1;
    case HandOverOutcome::Failed:
        break;
    }
    std::fprintf(stderr, "kavo-handover: %s\n", error.c_str());
    return 1;
}
