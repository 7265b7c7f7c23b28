// kavoweb run as a process with stand-in browsers on PATH that record their arguments, process
// and session: the first kiosk browser in a session of its own, xdg-open as the last resort,
// and a message when there is none. The launcher never waits for the browser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Result {
    int status = -1;
    std::string err;
    std::chrono::steady_clock::duration took {};
};

// What a stand-in browser wrote: its pid, its session id, then its arguments, one a line.
struct Record {
    pid_t pid = 0;
    pid_t session = 0;
    std::vector<std::string> args;
};

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Kavoweb : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kavoweb-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        std::filesystem::create_directories(m_dir / "bin");
    }
    void TearDown() override
    {
        for (pid_t pid : m_started)
            if (pid > 0)  // 0 or -1 would name a group or everything
                kill(pid, SIGKILL);
        std::filesystem::remove_all(m_dir);
    }

    // A stand-in browser: records itself into NAME.record, then stays for a while, as a
    // browser would.
    void Browser(const std::string& name)
    {
        const std::string tmp = (m_dir / (name + ".tmp")).string();
        const std::string record = (m_dir / (name + ".record")).string();
        const std::filesystem::path script = m_dir / "bin" / name;
        std::ofstream(script) << "#!/bin/sh\n"
                              << "read -r stat < /proc/$$/stat\n"
                              << "echo $$ > '" << tmp << "'\n"
                              << "( set -- $stat; echo \"$6\" ) >> '" << tmp << "'\n"
                              << "for a in \"$@\"; do echo \"$a\" >> '" << tmp << "'; done\n"
                              << "mv '" << tmp << "' '" << record << "'\n"
                              << "exec sleep 30\n";
        chmod(script.c_str(), 0755);
    }

    // A file of that name on PATH that cannot be run.
    void NotExecutable(const std::string& name) { std::ofstream(m_dir / "bin" / name) << "#!/bin/sh\n"; }

    // Runs kavoweb with PATH as given; its standard error is kept.
    Result Run(const std::string& path)
    {
        const std::string program = std::string(KAVO_BIN_DIR) + "/kavoweb";
        const std::string errFile = (m_dir / "err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> env = {"PATH=" + path, "HOME=" + m_dir.string()};
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        Result r;
        const auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        waitpid(pid, &status, 0);
        r.took = std::chrono::steady_clock::now() - start;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = ReadFile(errFile);
        return r;
    }

    // Waits for the record of the stand-in browser name.
    bool Recorded(const std::string& name, Record& record)
    {
        const std::filesystem::path file = m_dir / (name + ".record");
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(file)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        std::istringstream lines(ReadFile(file));
        lines >> record.pid >> record.session;
        lines.ignore(1);
        for (std::string line; std::getline(lines, line);)
            record.args.push_back(line);
        m_started.push_back(record.pid);
        return true;
    }

    std::string Bin() const { return (m_dir / "bin").string(); }
    bool Exists(const std::string& name) const { return std::filesystem::exists(m_dir / (name + ".record")); }

    std::filesystem::path m_dir;
    std::vector<pid_t> m_started;
};

}  // namespace

TEST_F(Kavoweb, FirstKioskBrowserOnPathInASessionOfItsOwn)
{
    Browser("firefox");
    Browser("google-chrome");
    Browser("xdg-open");
    const Result r = Run(Bin() + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Record browser;
    ASSERT_TRUE(Recorded("google-chrome", browser));
    EXPECT_EQ(browser.args, (std::vector<std::string>{"--kiosk", KAVO_SITE_URL}));
    EXPECT_EQ(browser.session, browser.pid);  // it leads a session of its own
    EXPECT_NE(browser.session, getsid(0));
    // The launcher has ended; the browser lives on.
    EXPECT_LT(r.took, 5s);
    EXPECT_EQ(kill(browser.pid, 0), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(Exists("firefox"));
    EXPECT_FALSE(Exists("xdg-open"));
}

// Each browser is taken when those before it are missing or cannot be run.
TEST_F(Kavoweb, EachBrowserInItsTurn)
{
    const std::vector<std::string> order = {"chromium", "chromium-browser", "google-chrome", "firefox"};
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(order[i]);
        std::filesystem::remove_all(m_dir / "bin");
        std::filesystem::create_directories(m_dir / "bin");
        for (size_t j = 0; j < order.size(); ++j) {
            if (j < i && j % 2 == 0)
                NotExecutable(order[j]);
            else if (j >= i)
                Browser(order[j]);
        }
        ASSERT_EQ(Run(Bin() + ":/usr/bin:/bin").status, 0);
        Record browser;
        ASSERT_TRUE(Recorded(order[i], browser));
        EXPECT_EQ(browser.args, (std::vector<std::string>{"--kiosk", KAVO_SITE_URL}));
    }
}

TEST_F(Kavoweb, XdgOpenWhenNoKioskBrowser)
{
    Browser("xdg-open");
    NotExecutable("firefox");
    const Result r = Run(Bin() + ":/usr/bin:/bin");
    EXPECT_EQ(r.status, 0);
    Record opener;
    ASSERT_TRUE(Recorded("xdg-open", opener));
    EXPECT_EQ(opener.args, std::vector<std::string>{KAVO_SITE_URL});
    EXPECT_EQ(opener.session, opener.pid);
}

TEST_F(Kavoweb, NoBrowserAtAllIsSaidOnOneLine)
{
    const Result r = Run(Bin());
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
    EXPECT_EQ(r.err.rfind("kavoweb: ", 0), 0u);
    EXPECT_NE(r.err.find(KAVO_SITE_URL), std::string::npos);
}
