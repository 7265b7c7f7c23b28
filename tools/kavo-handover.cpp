// kavo-handover [--instance NAME | --data-dir DIR] PORT: asks the running receiving client to
// let go of the modem's port and waits until it has. Without an option it asks the user's
// own client (kavosms, or kavosmsd without --instance and --data-dir); with one, the kavosmsd
// of that instance or data folder (receiver/runtime_dir.h). Exit 0 when the client has let
// go of the port and it is free; 1 when no client listens, the request failed, the client
// holds no such port, or the port is still held after the answer; 2 on wrong use.
#include <cstdio>
#include <exception>
#include <string>

#include "base/program_options.h"
#include "modem/codepage.h"
#include "receiver/handover.h"
#include "receiver/runtime_dir.h"

namespace {

const char kUsage[] =
    "Usage: kavo-handover [--instance NAME | --data-dir DIR] PORT   (e.g. /dev/ttyUSB0)\n"
    "Asks the running receiving client to let go of the modem's port PORT and returns when it\n"
    "has; the client takes the port back as soon as it is free again. Exit codes: 0 the port is\n"
    "free, 1 no client listens, the request failed, the client holds no such port or the port is\n"
    "still held after its answer, 2 wrong use.\n"
    "\n"
    "  --instance NAME  the kavosmsd of that instance (/run/kavosms/NAME)\n"
    "  --data-dir DIR   the kavosmsd that runs with that data folder\n"
    "                   (without either: the user's own kavosms or kavosmsd)\n"
    "  -h, --help       show this help and end\n"
    "      --version    show the version and end\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// The client's answer, and then the port itself: free only when it can be taken now.
int Judge(const std::string& port, uint32_t result)
{
    if (result != kHandOverDone) {
        std::fprintf(stderr, "kavo-handover: the receiving client does not hold %s; nothing was let go\n", port.c_str());
        return 1;
    }
    std::string error;
    switch (ProbePort(port, &error)) {
    case PortHold::Free:
        return 0;
    case PortHold::Held:
        std::fprintf(stderr, "kavo-handover: %s is still held by another program\n", port.c_str());
        return 1;
    case PortHold::Missing:
        std::fprintf(stderr, "kavo-handover: %s does not exist\n", port.c_str());
        return 1;
    case PortHold::Unknown:
        break;
    }
    // The client has let go; whether anything else holds the port cannot be told from here.
    std::fprintf(stderr, "kavo-handover: the receiving client let go of %s, which could not be checked (%s)\n",
                 port.c_str(), error.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavo-handover", kUsage))
        return 0;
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
        return Judge(port, result);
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
