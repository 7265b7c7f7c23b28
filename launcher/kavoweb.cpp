// kavoweb: opens the service's web site in a full-screen browser and ends at once. No window,
// nothing of the other programs: it only asks the system to start a browser.
#include <spawn.h>

#include <cstdio>
#include <cstring>

#include "base/program_options.h"

#ifndef KAVO_SITE_URL
#error "KAVO_SITE_URL must be set by the build"
#endif

extern char** environ;

namespace {

const char kSiteUrl[] = KAVO_SITE_URL;

const char kUsage[] =
    "Usage: kavoweb [--help] [--version]\n"
    "Opens the service's web site, " KAVO_SITE_URL ", in a full-screen browser (the first of\n"
    "chromium, chromium-browser, google-chrome and firefox, in kiosk mode; else xdg-open) and\n"
    "ends at once. Exit code 1 when no browser could be started.\n"
    "\n"
    "  -h, --help     show this help and end\n"
    "      --version  show the version and end\n";

// Browsers that know the kiosk switch, in the order they are looked for on PATH.
const char* const kKioskBrowsers[] = {"chromium", "chromium-browser", "google-chrome", "firefox"};

// Starts program with up to two arguments in a session of its own, so that it lives on
// without us and without our terminal; not waited for. 0, or the error of the start.
int Launch(const char* program, const char* first, const char* second)
{
    posix_spawnattr_t attributes;
    if (int err = posix_spawnattr_init(&attributes))
        return err;
    int err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    if (err == 0) {
        char* argv[] = {const_cast<char*>(program), const_cast<char*>(first), const_cast<char*>(second), nullptr};
        pid_t pid = 0;
        err = posix_spawnp(&pid, program, nullptr, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    return err;
}

}  // namespace

int main(int argc, char** argv)
{
    if (AnswerHelpOrVersion(argc, argv, "kavoweb", kUsage))
        return 0;
    for (const char* browser : kKioskBrowsers)
        if (Launch(browser, "--kiosk", kSiteUrl) == 0)
            return 0;
    // No kiosk browser: the desktop's own choice, in a normal window.
    const int err = Launch("xdg-open", kSiteUrl, nullptr);
    if (err == 0)
        return 0;
    std::fprintf(stderr,
                 "kavoweb: no browser could be started for %s (tried chromium, chromium-browser, "
                 "google-chrome, firefox, xdg-open: %s)\n",
                 kSiteUrl, std::strerror(err));
    return 1;
}
