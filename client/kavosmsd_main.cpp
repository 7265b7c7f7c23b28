// kavosmsd: the receiving client without windows. No arguments; see client/daemon.h.
#include <cstdio>
#include <unistd.h>

#include "client/daemon.h"

int main()
{
    const int code = RunDaemon(ProgramDirectory());
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached workers may still be leaving: end without running destructors under them.
    _exit(code);
}
