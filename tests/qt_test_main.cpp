// Main of the window tests: one application object, offscreen, for every test.
#include <cstdlib>

#include <gtest/gtest.h>

#include "forms/application.h"

// The application object lives to the end, and with it the font database's fontconfig patterns:
// they are kept, not lost.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name LeakSanitizer looks for
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv)
{
    // Window tests never need a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    // Never destroyed, as in the programs: detached workers may still post to it.
    auto* app = new TApplication(argc, argv);
    (void)app;
    return RUN_ALL_TESTS();
}
