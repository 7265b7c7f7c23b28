// The end of a program whose worker threads are detached and may still be working.
#pragma once

#include <cstdio>

#include <unistd.h>

// Flushes the output and ends the process without running destructors under the workers:
// what they may still touch (the queue, AppState, the sinks, the application object) is
// never destroyed.
[[noreturn]] inline void EndProgram(int code)
{
    std::fflush(nullptr);
    _exit(code);
}
