// kavo-handover [--instance NAME | --data-dir DIR] PORT: asks the running receiving client to
// let go of the modem's port and waits until it has. Without an option it asks the user's
// own client (kavosms, or kavosmsd without --instance and --data-dir); with one, the kavosmsd
// of that instance or data folder (receiver/runtime_dir.h). Exit 0 when the client has
// answered (the port is free), 1 when no client listens or the request failed, 2 on wrong
// use.
#include <cstdio>
#include <exception>
#include <string>

#include "modem/codepage.h"
#include "receiver/handover.h"
#include "receiver/runtime_dir.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: kavo-handover [--instance NAME | --data-dir DIR] PORT   (e.g. /dev/ttyUSB0)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string instance, dataDir, port;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--instance" || arg == "--data-dir") && i + 1 < argc)
            (arg == "--instance" ? instance : dataDir) = argv[++i];
        else if (port.empty() && !arg.empty() && arg.rfind("--", 0) != 0)
            port = arg;
        else
            return Usage();
    }
    if (port.empty() || (!instance.empty() && !dataDir.empty()) || (!instance.empty() && !ValidInstanceName(instance)))
        return Usage();

    std::string path;
    try {
        path = LocateRuntimeDirectory(instance, dataDir) + "/" + kSocketFileName;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavo-handover: %s\n", e.what());
        return 1;
    }
    uint32_t result = 0;
    std::string error;
    switch (SendHandOverRequest(path, kHandOverRequest, Utf8ToGbk(port), &result, &error)) {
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
