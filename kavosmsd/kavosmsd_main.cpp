// kavosmsd: the receiving client without windows; see kavosmsd/daemon.h.
#include <cstdio>
#include <string>

#include "base/program_end.h"
#include "base/program_options.h"
#include "base/status_sink.h"
#include "kavosmsd/daemon.h"
#include "kavosmsd/systemd_notify.h"

int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavosmsd", kDaemonUsage))
        return 0;
    std::string error;
    const auto options = ParseDaemonArguments(argc, argv, &error);
    if (!options || options->help) {
        if (!options)
            PrintOutput(stderr, "kavosmsd: " + error, 3, StreamGoesToJournal(2), 0);
        std::fputs(kDaemonUsage, options ? stdout : stderr);
        return options ? 0 : DaemonBadSettings;
    }
    EndProgram(RunDaemon(*options));
}
