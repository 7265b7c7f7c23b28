// kavosmsd: the receiving client without windows; see kavosmsd/daemon.h.
#include <cstdio>
#include <string>

#include "base/program_end.h"
#include "base/program_options.h"
#include "kavosmsd/daemon.h"

int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavosmsd", kDaemonUsage))
        return 0;
    std::string error;
    const auto options = ParseDaemonArguments(argc, argv, &error);
    // Wrong use yields no options, so the reason and the usage go to standard error and the exit
    // code is DaemonBadSettings; a help request prints the same usage to standard output and
    // returns 0.
    if (!options || options->help) {
        if (!options)
            std::fprintf(stderr, "kavosmsd: %s\n", error.c_str());
        std::fputs(kDaemonUsage, options ? stdout : stderr);
        return options ? 0 : DaemonBadSettings;
    }
    EndProgram(RunDaemon(*options));
}
