// kavosmsd: the receiving client without windows; see client/daemon.h.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "client/daemon.h"

int main(int argc, char** argv)
{
    std::string error;
    const auto options = ParseDaemonArguments(argc, argv, &error);
    if (!options || options->help) {
        if (!options)
            std::fprintf(stderr, "kavosmsd: %s\n", error.c_str());
        std::fputs(kDaemonUsage, options ? stdout : stderr);
        return options ? 0 : DaemonBadSettings;
    }
    const int code = RunDaemon(*options);
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached workers may still be leaving: end without running destructors under them.
    _exit(code);
}
