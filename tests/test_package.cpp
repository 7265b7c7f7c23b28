// The Debian package as an operator gets it: built from this build's folder, its files
// listed, its control data and maintainer scripts read, its units verified by systemd, and
// its sysusers and tmpfiles entries applied to a scratch root. Nothing is installed on this
// machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/process_support.h"

namespace fs = std::filesystem;
using kavo::test::ReadFileText;

namespace {

struct Shell {
    int exit = -1;
    std::string out;  // standard output and error together
};

Shell Sh(const std::string& command)
{
    // One log per process: the tests of this file run side by side.
    const std::string log = "/tmp/kavo-package-test-" + std::to_string(getpid()) + ".log";
    const int status = std::system((command + " >" + log + " 2>&1").c_str());
    Shell shell {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFileText(log)};
    fs::remove(log);
    return shell;
}

bool Found(const std::string& tool)
{
    return Sh("command -v " + tool).exit == 0;
}

// key=value lines of one section of a unit file; a key given twice keeps its last value.
std::map<std::string, std::string> Section(const std::string& unitText, const std::string& name)
{
    std::map<std::string, std::string> keys;
    std::istringstream in(unitText);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            current = line;
            continue;
        }
        const size_t eq = line.find('=');
        if (current == "[" + name + "]" && eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// What both units must say, with the instance's name (%i or default) in its places.
void ExpectServiceKeys(const std::string& unitText, const std::string& instance)
{
    auto service = Section(unitText, "Service");
    const std::string data = "/var/lib/kavosms/" + instance;
    const std::map<std::string, std::string> expected {
        {"User", "kavo"},
        {"SupplementaryGroups", "dialout"},
        {"ExecStart", "/usr/bin/kavosmsd --instance " + instance + " --data-dir " + data},
        {"StateDirectory", "kavosms/" + instance},
        {"RuntimeDirectory", "kavosms/" + instance},
        {"RuntimeDirectoryMode", "0750"},
        {"ProtectSystem", "strict"},
        {"ReadWritePaths", data},
        {"PrivateTmp", "yes"},
        {"NoNewPrivileges", "yes"},
        {"Restart", "on-failure"},
        {"RestartPreventExitStatus", "2 3"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(service[key], value) << key;
    // Each of these would close the device list, and with it the serial ports.
    for (const char* key : {"PrivateDevices", "DevicePolicy", "DeviceAllow", "ProtectClock"})
        EXPECT_EQ(service.count(key), 0u) << key;
    EXPECT_EQ(Section(unitText, "Install")["WantedBy"], "multi-user.target");
}

TEST(Package, UnitsSayWhatTheDaemonNeeds)
{
    ExpectServiceKeys(ReadFileText(KAVO_SOURCE_DIR "/packaging/kavosmsd@.service"), "%i");
    ExpectServiceKeys(ReadFileText(KAVO_SOURCE_DIR "/packaging/kavosmsd.service"), "default");
}

// The package built from this build's folder (the test build's programs), taken apart.
TEST(Package, BuiltListedAndVerified)
{
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "systemd-analyze", "systemd-sysusers", "systemd-tmpfiles"})
        ASSERT_TRUE(Found(tool)) << tool << " is missing: cmake/ensure-deps.sh installs dpkg-dev and systemd";

    const std::string out = KAVO_BUILD_DIR "/package-test";
    fs::remove_all(out);
    const Shell built = Sh(std::string("'" KAVO_CPACK "' -G DEB --config '" KAVO_BUILD_DIR "/CPackConfig.cmake' -B '") + out + "'");
    ASSERT_EQ(built.exit, 0) << built.out;
    std::vector<std::string> debs;
    for (const auto& entry : fs::directory_iterator(out))
        if (entry.path().extension() == ".deb")
            debs.push_back(entry.path().string());
    ASSERT_EQ(debs.size(), 1u) << built.out;
    const std::string deb = debs[0];
    EXPECT_EQ(fs::path(deb).filename().string().rfind("kavosms_1.0.0_", 0), 0u) << deb;

    // The files and their modes.
    const Shell listing = Sh("dpkg-deb -c '" + deb + "'");
    ASSERT_EQ(listing.exit, 0) << listing.out;
    std::map<std::string, std::string> modes;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        modes[path] = mode;
        EXPECT_EQ(owner, "root/root") << line;
    }
    for (const char* program : {"kavosms", "kavosmsd", "kavo-settings", "kavo-handover", "kavo-status", "kavoporttest",
                                "kavoweb", "kavo-pdu", "kavo-modemsim", "kavo-service-stub"})
        EXPECT_EQ(modes[std::string("./usr/bin/") + program], "-rwxr-xr-x") << program;
    for (const char* file : {"./usr/share/kavosms/smsdatabase.mdb", "./usr/lib/systemd/system/kavosmsd.service",
                             "./usr/lib/systemd/system/kavosmsd@.service", "./usr/lib/sysusers.d/kavosms.conf",
                             "./usr/lib/tmpfiles.d/kavosms.conf"})
        EXPECT_EQ(modes[file], "-rw-r--r--") << file;
    for (const char* name : {"kavosms", "kavoporttest", "kavoweb"}) {
        EXPECT_EQ(modes[std::string("./usr/share/applications/") + name + ".desktop"], "-rw-r--r--") << name;
        EXPECT_EQ(modes[std::string("./usr/share/icons/hicolor/scalable/apps/") + name + ".svg"], "-rw-r--r--") << name;
    }

    // Control data: computed dependencies, and the plug-in and font the programs load.
    const Shell depends = Sh("dpkg-deb -f '" + deb + "' Package Depends Recommends Maintainer");
    ASSERT_EQ(depends.exit, 0) << depends.out;
    EXPECT_NE(depends.out.find("Package: kavosms\n"), std::string::npos) << depends.out;
    for (const char* library : {"libc6", "libcurl4", "libsqlite3-0", "libssl3", "libqt6widgets6", "libqt6svg6"})
        EXPECT_NE(depends.out.find(library), std::string::npos) << library << "\n" << depends.out;
    EXPECT_NE(depends.out.find("Recommends: fonts-wqy-microhei"), std::string::npos) << depends.out;

    // Maintainer scripts: there, executable, sound shell.
    const std::string control = out + "/control";
    ASSERT_EQ(Sh("dpkg-deb -e '" + deb + "' '" + control + "'").exit, 0);
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        struct stat st {};
        ASSERT_EQ(stat((control + "/" + script).c_str(), &st), 0) << script;
        EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
        EXPECT_EQ(Sh("sh -n '" + control + "/" + script + "'").exit, 0) << script;
    }

    // The packaged database is the empty settings row.
    const std::string root = out + "/root";
    ASSERT_EQ(Sh("dpkg-deb -x '" + deb + "' '" + root + "'").exit, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root + "/usr/share/kavosms/smsdatabase.mdb").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ID, username FROM S_User", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    EXPECT_EQ(sqlite3_column_type(stmt, 1), SQLITE_NULL);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    // The units as systemd reads them. verify also checks that ExecStart's program exists:
    // copies point it at the package's own program instead of this machine's /usr/bin.
    const std::string units = out + "/units";
    fs::create_directories(units);
    for (const char* unit : {"kavosmsd.service", "kavosmsd@.service"}) {
        std::string text = ReadFileText(root + "/usr/lib/systemd/system/" + unit);
        ExpectServiceKeys(text, std::string(unit) == "kavosmsd.service" ? "default" : "%i");
        for (size_t at = text.find("/usr/bin/"); at != std::string::npos; at = text.find("/usr/bin/", at + root.size() + 1))
            text.insert(at, root);
        std::ofstream(units + "/" + unit) << text;
    }
    fs::create_symlink("kavosmsd@.service", units + "/kavosmsd@modem1.service");
    const Shell verified =
        Sh("systemd-analyze verify '" + units + "/kavosmsd.service' '" + units + "/kavosmsd@modem1.service'");
    EXPECT_EQ(verified.exit, 0) << verified.out;
    // Unknown keys and other doubts are only warnings: there must be none.
    EXPECT_EQ(verified.out, "");

    // What postinst applies, applied to a scratch root with this machine's users.
    const std::string scratch = out + "/scratch";
    fs::create_directories(scratch + "/etc");
    fs::create_directories(scratch + "/usr/lib/sysusers.d");
    fs::create_directories(scratch + "/usr/lib/tmpfiles.d");
    for (const char* file : {"passwd", "group", "shadow", "gshadow"})
        if (fs::exists(std::string("/etc/") + file))
            fs::copy_file(std::string("/etc/") + file, scratch + "/etc/" + file);
    fs::copy_file(root + "/usr/lib/sysusers.d/kavosms.conf", scratch + "/usr/lib/sysusers.d/kavosms.conf");
    fs::copy_file(root + "/usr/lib/tmpfiles.d/kavosms.conf", scratch + "/usr/lib/tmpfiles.d/kavosms.conf");
    const Shell users = Sh("systemd-sysusers --root='" + scratch + "' kavosms.conf");
    ASSERT_EQ(users.exit, 0) << users.out;
    const std::string passwd = ReadFileText(scratch + "/etc/passwd");
    EXPECT_NE(passwd.find("\nkavo:x:"), std::string::npos) << passwd;
    EXPECT_NE(passwd.find(":/var/lib/kavosms:/usr/sbin/nologin\n"), std::string::npos) << passwd;
    std::istringstream groups(ReadFileText(scratch + "/etc/group"));
    bool inDialout = false;
    for (std::string line; std::getline(groups, line);)
        if (line.rfind("dialout:", 0) == 0)
            inDialout = (line + ",").find(":kavo,") != std::string::npos || line.find(",kavo") != std::string::npos;
    EXPECT_TRUE(inDialout);
    const Shell folders = Sh("systemd-tmpfiles --root='" + scratch + "' --create kavosms.conf");
    ASSERT_EQ(folders.exit, 0) << folders.out;
    struct stat st {};
    ASSERT_EQ(stat((scratch + "/run/kavosms").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((scratch + "/var/lib/kavosms").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_NE(st.st_uid, 0u);
}

// The maintainer scripts with every command they may call replaced by a recorder: with
// systemd's tools they apply the package's entries; without them they make the same user
// and folders the classic way; nothing is enabled or started.
TEST(Package, MaintainerScriptsWithAndWithoutSystemd)
{
    char tmpl[] = "/tmp/kavo-maint-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string log = dir + "/calls";
    auto stub = [&](const std::string& name, int status) {
        std::ofstream(dir + "/bin/" + name) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log << "'\nexit "
                                            << status << "\n";
        fs::permissions(dir + "/bin/" + name, fs::perms::owner_all);
    };
    const struct {
        const char* name;
        bool systemd;
        std::vector<std::string> calls;
    } cases[] = {
        {"with systemd's tools", true,
         {"systemd-sysusers kavosms.conf", "systemd-tmpfiles --create kavosms.conf"}},
        {"without them", false,
         {"getent passwd kavo", "getent group kavo", "groupadd --system kavo",
          "useradd --system --gid kavo --home-dir /var/lib/kavosms --no-create-home --shell /usr/sbin/nologin "
          "--comment Kavo SMS receiving client kavo",
          "getent group dialout", "usermod --append --groups dialout kavo", "install -d -m 0755 /run/kavosms",
          "install -d -m 0750 -o kavo -g kavo /var/lib/kavosms"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir + "/bin");
        fs::create_directories(dir + "/bin");
        fs::remove(log);
        // getent knows the group dialout, nothing of kavo.
        std::ofstream(dir + "/bin/getent") << "#!/bin/sh\necho \"getent $*\" >> '" << log
                                           << "'\n[ \"$2\" = dialout ] && exit 0\nexit 2\n";
        fs::permissions(dir + "/bin/getent", fs::perms::owner_all);
        for (const char* name : {"groupadd", "useradd", "usermod", "install", "systemctl"})
            stub(name, 0);
        if (c.systemd) {
            stub("systemd-sysusers", 0);
            stub("systemd-tmpfiles", 0);
        }
        const Shell run = Sh("PATH='" + dir + "/bin' /bin/sh " KAVO_SOURCE_DIR "/packaging/postinst configure");
        EXPECT_EQ(run.exit, 0) << run.out;
        std::vector<std::string> calls;
        std::istringstream in(ReadFileText(log));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("systemctl ", 0) != 0)  // only where systemd runs, as on this machine or not
                calls.push_back(line);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(ReadFileText(log).find("enable"), std::string::npos);
        EXPECT_EQ(ReadFileText(log).find(" start"), std::string::npos);
    }
    for (const char* script : {"prerm", "postrm"}) {
        fs::remove(log);
        const Shell run = Sh("PATH='" + dir + "/bin' /bin/sh " KAVO_SOURCE_DIR "/packaging/" + script + " remove");
        EXPECT_EQ(run.exit, 0) << script << run.out;
        // Only ever systemctl, and only to stop the daemons or reload.
        std::istringstream in(ReadFileText(log));
        for (std::string line; std::getline(in, line);)
            EXPECT_TRUE(line.rfind("systemctl stop kavosmsd", 0) == 0 || line == "systemctl daemon-reload") << line;
    }
    fs::remove_all(dir);
}

} // namespace
