// Every program of the suite, run as built: --help and -h print its usage on standard output
// and end with 0, --version prints its name and version, before anything else happens (no
// display needed, no window, no browser, no port, nothing written); wrong use keeps its exit
// code and says how on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tests/process_support.h"

#ifndef KAVO_VERSION
#error "KAVO_VERSION must be set by the build"
#endif

using namespace std::chrono_literals;
using kavo::test::Process;

namespace {

namespace fs = std::filesystem;

const char* const kPrograms[] = {"kavosms",        "kavosmsd",      "kavoporttest", "kavoweb",
                                 "kavo-settings",  "kavo-handover", "kavo-status",  "kavo-pdu",
                                 "kavo-modemsim",  "kavo-service-stub"};

struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    bool usageOnStdout;  // else on standard error
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    out << c.program;
    for (const std::string& arg : c.args)
        out << ' ' << arg;
    return out;
}

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const char* program : kPrograms) {
        cases.push_back({program, {"--help"}, 0, true});
        cases.push_back({program, {"-h"}, 0, true});
    }
    // Asked among other arguments, help still wins and starts nothing.
    cases.push_back({"kavo-handover", {"/dev/ttyUSB0", "--help"}, 0, true});
    cases.push_back({"kavo-pdu", {"--submit", "10086", "-h"}, 0, true});
    // Wrong use: the codes the programs have always had.
    cases.push_back({"kavosmsd", {"--bogus"}, 2, false});
    cases.push_back({"kavo-settings", {"--bogus", "x"}, 2, false});
    cases.push_back({"kavo-handover", {}, 2, false});
    cases.push_back({"kavo-status", {"--bogus"}, 3, false});
    cases.push_back({"kavo-pdu", {"--submit", "10086"}, 2, false});
    cases.push_back({"kavo-modemsim", {"--bogus"}, 2, false});
    cases.push_back({"kavo-service-stub", {"--bogus"}, 2, false});
    return cases;
}

// A home of its own, no display, and stand-in browsers on PATH that leave a mark when started.
class Quiet {
public:
    Quiet()
    {
        char pattern[] = "/tmp/kavo-options-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "home");
        for (const char* browser : {"chromium", "chromium-browser", "google-chrome", "firefox", "xdg-open"}) {
            const fs::path script = root / "bin" / browser;
            std::ofstream(script) << "#!/bin/sh\ntouch '" << (root / "started").string() << "'\n";
            chmod(script.c_str(), 0755);
        }
        setenv("PATH", (root / "bin").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "home" / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "home" / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root / "home").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
    }
    ~Quiet() { fs::remove_all(root); }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

    fs::path root;
};

class ProgramOptions : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ProgramOptions, UsageAndExitCode)
{
    const Case& c = GetParam();
    Quiet quiet;
    Process p(std::string(KAVO_BIN_DIR) + "/" + c.program, c.args);
    ASSERT_EQ(p.Wait(20s), c.code) << p.Err();
    p.JoinReaders();
    const std::string usage = "Usage: " + c.program + " ";
    if (c.usageOnStdout) {
        EXPECT_EQ(p.Out().rfind(usage, 0), 0u) << p.Out();
        // help2man reads the options from it.
        EXPECT_NE(p.Out().find("--help"), std::string::npos);
        EXPECT_NE(p.Out().find("--version"), std::string::npos);
        EXPECT_EQ(p.Err(), "");
    } else {
        EXPECT_NE(p.Err().find(usage), std::string::npos) << p.Err();
        EXPECT_EQ(p.Out(), "");
    }
    // Nothing started and nothing written: no browser, no data folder, no socket, no lock.
    EXPECT_FALSE(fs::exists(quiet.root / "started"));
    EXPECT_TRUE(fs::is_empty(quiet.root / "home"));
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ProgramOptions, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.program + "_" + std::to_string(info.index);
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST(ProgramVersion, NameAndTheBuildsVersion)
{
    Quiet quiet;
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        Process p(std::string(KAVO_BIN_DIR) + "/" + program, {"--version"});
        ASSERT_EQ(p.Wait(20s), 0);
        p.JoinReaders();
        EXPECT_EQ(p.Out(), std::string(program) + " " + KAVO_VERSION + "\n");
        EXPECT_EQ(p.Err(), "");
    }
    EXPECT_FALSE(fs::exists(quiet.root / "started"));
}
