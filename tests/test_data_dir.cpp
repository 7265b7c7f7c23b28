// Where the receiving client keeps its settings and journal, seen from outside: a copy of
// kavo-settings in an install-like folder (bin/ with share/kavosms/ beside it) shows which
// database it reads, for a writable and a read-only program folder, with and without a
// user's copy, and with --data-dir. A read-only folder is one that the running user may not
// write: as root the programs run as an unprivileged user.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/data_dir.h"
#include "tests/process_support.h"

namespace fs = std::filesystem;
using kavo::test::ReadFileText;
using kavo::test::Row;
using kavo::test::WriteSettingsRow;

namespace {

constexpr uid_t kNobody = 65534;

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

class DataFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavo-datadir-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        chmod(root.c_str(), 0755);
        // Who runs the programs: ourselves, or nobody when we are root (root may write anywhere).
        runAs = geteuid() == 0 ? kNobody : geteuid();
    }
    void TearDown() override { fs::remove_all(root); }

    // A folder owned by whoever runs the programs, so that they may write it.
    std::string OwnFolder(const std::string& path)
    {
        fs::create_directories(path);
        EXPECT_EQ(chown(path.c_str(), runAs, runAs == kNobody ? kNobody : getegid()), 0);
        chmod(path.c_str(), 0700);
        return path;
    }

    // A copy of a built program in folder, for the runner to start: the build folder may lie
    // where the runner cannot reach it (a checkout under /root or in a mktemp -d folder).
    std::string Reachable(const std::string& program, const std::string& folder)
    {
        fs::create_directories(folder);
        const std::string copy = folder + "/" + fs::path(program).filename().string();
        fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        return copy;
    }

    // The installed empty database of an install at prefix (share/kavosms beside bin/), as
    // the build folder has it beside its programs.
    void InstalledDatabase(const std::string& prefix)
    {
        fs::create_directories(prefix + "/share/kavosms");
        const std::string path = prefix + "/share/kavosms/smsdatabase.mdb";
        fs::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", path, fs::copy_options::overwrite_existing);
        chmod(path.c_str(), 0644);
    }

    // The settings database at path with username user, readable by the runner.
    void Database(const std::string& path, const std::string& user)
    {
        Row row;
        row.username = user;
        WriteSettingsRow(path, row);
        EXPECT_EQ(chown(path.c_str(), runAs, static_cast<gid_t>(-1)), 0);
    }

    // Runs program with args as the runner, with the user's folders under root.
    Outcome Run(const std::string& program, const std::vector<std::string>& args)
    {
        const std::string out = root + "/out", err = root + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
                _exit(126);
            std::vector<std::string> env {"XDG_DATA_HOME=" + root + "/home/data", "XDG_CONFIG_HOME=" + root + "/home/config",
                                          "HOME=" + root + "/home", "PATH=/usr/bin:/bin"};
            if (const char* asan = std::getenv("ASAN_OPTIONS"))
                env.push_back(std::string("ASAN_OPTIONS=") + asan);
            std::vector<char*> argv {const_cast<char*>(program.c_str())}, envp;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            for (auto& v : env)
                envp.push_back(v.data());
            envp.push_back(nullptr);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileText(out), ReadFileText(err)};
    }

    std::string root;
    uid_t runAs = 0;
};

// The decision as a table: which database kavo-settings reads, and what the user's folder
// holds afterwards.
TEST_F(DataFolder, ChoiceAsATable)
{
    struct Case {
        const char* name;
        bool programFolderDatabase;  // smsdatabase.mdb beside the program
        bool programFolderWritable;
        bool packaged;               // share/kavosms/smsdatabase.mdb of the install
        const char* userCopy;        // a database in the user's folder already (its user name), or null
        bool dataDirOption;
        const char* expectFolder;    // "program", "user" or "given"
        const char* expectUser;      // user name read, or null when nothing could be read
    } cases[] = {
        {"writable program folder", true, true, true, nullptr, false, "program", "beside"},
        {"writable program folder without a database", false, true, true, nullptr, false, "user", ""},
        {"read-only program folder, first use", true, false, true, nullptr, false, "user", ""},
        {"read-only program folder, user's copy there", true, false, true, "mine", false, "user", "mine"},
        {"read-only program folder, nothing installed", false, false, false, nullptr, false, "user", nullptr},
        {"--data-dir wins", true, true, true, "mine", true, "given", "given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prefix = root + "/prefix";
        fs::remove_all(prefix);
        fs::remove_all(root + "/home");
        OwnFolder(root + "/home");
        const std::string bin = prefix + "/bin";
        const std::string settings = Reachable(KAVO_BIN_DIR "/kavo-settings", bin);
        chmod(prefix.c_str(), 0755);
        if (c.programFolderDatabase)
            Database(bin + "/smsdatabase.mdb", "beside");
        if (c.packaged)
            InstalledDatabase(prefix);
        const std::string userDir = root + "/home/data/kavo";
        std::string userCopyBytes;
        if (c.userCopy) {
            OwnFolder(root + "/home/data");
            OwnFolder(userDir);
            Database(userDir + "/smsdatabase.mdb", c.userCopy);
            userCopyBytes = ReadFileText(userDir + "/smsdatabase.mdb");
        }
        const std::string given = root + "/given";
        if (c.dataDirOption) {
            fs::remove_all(given);
            OwnFolder(given);
            Database(given + "/smsdatabase.mdb", "given");
        }
        if (c.programFolderWritable) {
            EXPECT_EQ(chown(bin.c_str(), runAs, static_cast<gid_t>(-1)), 0);
        }
        chmod(bin.c_str(), c.programFolderWritable ? 0755 : 0555);

        std::vector<std::string> args;
        if (c.dataDirOption)
            args = {"--data-dir", given};
        const Outcome run = Run(settings, args);

        const std::string folder = std::string(c.expectFolder) == "program" ? bin
                                   : std::string(c.expectFolder) == "user" ? userDir
                                                                           : given;
        if (c.expectUser) {
            EXPECT_EQ(run.exit, 0) << run.err;
            EXPECT_NE(run.out.find("database=" + folder + "/smsdatabase.mdb\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(std::string("\nusername=") + c.expectUser + "\n"), std::string::npos) << run.out;
        } else {
            // Nothing to read: it says so and names the folder it looked in.
            EXPECT_EQ(run.exit, 2);
            EXPECT_NE(run.err.find("配置信息丢失!\n数据目录: " + folder), std::string::npos) << run.err;
        }
        if (std::string(c.expectFolder) == "user") {
            // The user's folder is private, and a copy that was there is left as it was.
            struct stat st {};
            ASSERT_EQ(stat(userDir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_uid, runAs);
            if (c.packaged && !c.userCopy) {
                ASSERT_EQ(stat((userDir + "/smsdatabase.mdb").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0600u);
                EXPECT_EQ(ReadFileText(userDir + "/smsdatabase.mdb"),
                          ReadFileText(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb"));
            }
        }
        if (c.userCopy) {
            EXPECT_EQ(ReadFileText(userDir + "/smsdatabase.mdb"), userCopyBytes);
        } else if (std::string(c.expectFolder) != "user") {
            EXPECT_FALSE(fs::exists(userDir));
        }
        chmod(bin.c_str(), 0755);
    }
}

// kavo-settings fills a data folder that does not exist yet (as an operator does before the
// first start of a kavosmsd instance), and kavosmsd names that folder while it has nothing.
TEST_F(DataFolder, SettingsToolMakesAGivenFolderAndTheDaemonNamesAnEmptyOne)
{
    OwnFolder(root + "/home");
    OwnFolder(root + "/var");
    const std::string settings = Reachable(KAVO_BIN_DIR "/kavo-settings", root + "/bin");
    const std::string daemon = Reachable(KAVO_BIN_DIR "/kavosmsd", root + "/bin");
    InstalledDatabase(root);
    const std::string dir = root + "/var/modem1";
    Outcome run = Run(settings, {"--data-dir", dir, "--user", "op", "--server", "10.0.0.1", "--port", "8080", "--com",
                                 "/dev/ttyUSB0", "--baud", "9600"});
    ASSERT_EQ(run.exit, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/smsdatabase.mdb").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    run = Run(settings, {"--data-dir", dir});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(run.out.find("username=op\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("serverip=10.0.0.1\n"), std::string::npos) << run.out;

    // A data folder without settings: the daemon says which, and ends as for missing settings.
    const std::string empty = OwnFolder(root + "/var/empty");
    run = Run(daemon, {"--data-dir", empty});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("配置信息丢失!\n数据目录: " + empty), std::string::npos) << run.err;
    // One that is not there at all.
    run = Run(daemon, {"--data-dir", root + "/var/none"});
    EXPECT_EQ(run.exit, 2);
    EXPECT_NE(run.err.find("数据目录不存在: " + root + "/var/none"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("kavo-settings --data-dir"), std::string::npos) << run.err;
}

} // namespace
