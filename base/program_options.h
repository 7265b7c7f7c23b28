// --help (-h) and --version, answered alike by every program of the suite, before anything
// else is started (no window, port, socket or browser): on standard output, exit code 0.
#pragma once

#include <cstdio>
#include <cstring>

#ifndef KAVO_VERSION
#error "KAVO_VERSION must be set by the build"
#endif

// True when an argument asks for the usage or the version; it has then been printed.
inline bool AnswerHelpOrVersion(int argc, const char* const* argv, const char* name, const char* usage)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", name, KAVO_VERSION);
            return true;
        }
    }
    return false;
}
