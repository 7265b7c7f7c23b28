// The Debian packages as an operator gets them: built from this build's folder, their files
// listed, their control data and maintainer scripts read, checked by Debian's own tools
// (lintian, desktop-file-validate, man, readelf), the units verified by systemd, the sysusers
// and tmpfiles entries applied to a scratch root, and the purge run against a scratch root
// with the real deb-systemd-helper. Nothing is installed on this machine.
#include <gtest/gtest.h>

#include <algorithm>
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
        // Readiness and the watchdog (sd_notify), fed while the threads move on.
        {"Type", "notify"},
        {"NotifyAccess", "main"},
        {"WatchdogSec", "3min"},
        {"RestartPreventExitStatus", "2 3 4"},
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
    const std::string templateUnit = ReadFileText(KAVO_SOURCE_DIR "/packaging/kavosmsd@.service");
    const std::string defaultUnit = ReadFileText(KAVO_SOURCE_DIR "/packaging/kavosmsd.service");
    ExpectServiceKeys(templateUnit, "%i");
    ExpectServiceKeys(defaultUnit, "default");
    // Both would use /var/lib/kavosms/default: starting one stops the other (systemd applies
    // Conflicts= both ways).
    EXPECT_EQ(Section(defaultUnit, "Unit")["Conflicts"], "kavosmsd@default.service");
}

// The packages of this build's folder (the test build's programs), made into out.
std::map<std::string, std::string> BuildPackages(const std::string& out)
{
    fs::remove_all(out);
    const Shell built = Sh(std::string("'" KAVO_CPACK "' -G DEB --config '" KAVO_BUILD_DIR "/CPackConfig.cmake' -B '") + out + "'");
    EXPECT_EQ(built.exit, 0) << built.out;
    std::map<std::string, std::string> debs;
    if (fs::exists(out))
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().extension() == ".deb") {
                const std::string name = entry.path().filename().string();
                debs[name.substr(0, name.find('_'))] = entry.path().string();
            }
    return debs;
}

const std::set<std::string> kPackages {"kavosmsd", "kavosms", "kavosms-sim"};

// Which package holds each program, by role: the server's package links no Qt.
const std::map<std::string, std::vector<std::string>> kProgramsOf {
    {"kavosmsd", {"kavosmsd", "kavo-settings", "kavo-status", "kavo-handover", "kavo-pdu"}},
    {"kavosms", {"kavosms", "kavoporttest", "kavoweb"}},
    {"kavosms-sim", {"kavo-modemsim", "kavo-service-stub"}},
};

// path -> mode of each entry of a package.
std::map<std::string, std::string> Listing(const std::string& deb)
{
    const Shell listing = Sh("dpkg-deb -c '" + deb + "'");
    EXPECT_EQ(listing.exit, 0) << listing.out;
    std::map<std::string, std::string> modes;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        modes[path] = mode;
        EXPECT_EQ(owner, "root/root") << line;
    }
    return modes;
}

// The packages built from this build's folder, taken apart.
TEST(Package, BuiltListedAndVerified)
{
    for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "systemd-analyze", "systemd-sysusers", "systemd-tmpfiles"})
        ASSERT_TRUE(Found(tool)) << tool << " is missing: cmake/ensure-deps.sh installs dpkg-dev, --test systemd";

    const std::string out = KAVO_BUILD_DIR "/package-test";
    const auto debs = BuildPackages(out);
    ASSERT_EQ(debs.size(), kPackages.size());
    for (const auto& name : kPackages) {
        ASSERT_EQ(debs.count(name), 1u) << name;
        EXPECT_EQ(fs::path(debs.at(name)).filename().string().rfind(name + "_1.0.0_", 0), 0u) << debs.at(name);
    }

    // The files and their modes: each program in its package only, the documentation in each.
    std::map<std::string, std::map<std::string, std::string>> modes;
    for (const auto& name : kPackages)
        modes[name] = Listing(debs.at(name));
    for (const auto& [package, programs] : kProgramsOf)
        for (const auto& program : programs)
            for (const auto& name : kPackages) {
                const bool here = name == package;
                EXPECT_EQ(modes[name]["./usr/bin/" + program], here ? "-rwxr-xr-x" : "") << name << " " << program;
                EXPECT_EQ(modes[name]["./usr/share/man/man1/" + program + ".1.gz"], here ? "-rw-r--r--" : "")
                    << name << " " << program;
            }
    for (const auto& name : kPackages)
        for (const char* doc : {"copyright", "changelog.gz", "README.md.gz"})
            EXPECT_EQ(modes[name]["./usr/share/doc/" + name + "/" + doc], "-rw-r--r--") << name << " " << doc;
    for (const char* file : {"./usr/share/kavosms/smsdatabase.mdb", "./usr/lib/systemd/system/kavosmsd.service",
                             "./usr/lib/systemd/system/kavosmsd@.service", "./usr/lib/sysusers.d/kavosms.conf",
                             "./usr/lib/tmpfiles.d/kavosms.conf", "./usr/share/doc/kavosmsd/examples/kavosmsd-alerts.yml",
                             "./usr/share/doc/kavosmsd/examples/kavo-metrics.service",
                             "./usr/share/doc/kavosmsd/examples/kavo-metrics.timer",
                             "./usr/share/polkit-1/rules.d/kavosmsd.rules"})
        EXPECT_EQ(modes["kavosmsd"][file], "-rw-r--r--") << file;
    for (const char* name : {"kavosms", "kavoporttest", "kavoweb"}) {
        EXPECT_EQ(modes["kavosms"][std::string("./usr/share/applications/") + name + ".desktop"], "-rw-r--r--") << name;
        EXPECT_EQ(modes["kavosms"][std::string("./usr/share/icons/hicolor/scalable/apps/") + name + ".svg"], "-rw-r--r--")
            << name;
    }

    // Control data: computed dependencies; the server's package needs nothing graphical, the
    // desktop package the server's, the plug-in and font the programs load.
    std::map<std::string, std::string> fields;
    for (const auto& name : kPackages) {
        const Shell control = Sh("dpkg-deb -f '" + debs.at(name) + "' Package Depends Recommends Maintainer");
        ASSERT_EQ(control.exit, 0) << control.out;
        EXPECT_NE(control.out.find("Package: " + name + "\n"), std::string::npos) << control.out;
        fields[name] = control.out;
    }
    const struct {
        std::string package;
        std::vector<std::string> libraries;
    } needs[] = {
        {"kavosmsd", {"libc6", "libcurl4", "libsqlite3-0", "libssl3", "libsystemd0"}},
        {"kavosms", {"kavosmsd (= 1.0.0)", "libqt6widgets6", "libqt6svg6", "qt6-qpa-plugins"}},
        {"kavosms-sim", {"libc6", "libcpp-httplib"}},
    };
    for (const auto& n : needs)
        for (const auto& library : n.libraries)
            EXPECT_NE(fields[n.package].find(library), std::string::npos) << library << "\n" << fields[n.package];
    for (const char* graphical : {"qt", "libx", "libgl", "libegl", "mesa", "wayland", "libcpp-httplib"})
        EXPECT_EQ(fields["kavosmsd"].find(graphical), std::string::npos) << graphical << "\n" << fields["kavosmsd"];
    EXPECT_NE(fields["kavosms"].find("Recommends: fonts-wqy-microhei"), std::string::npos) << fields["kavosms"];
    EXPECT_NE(fields["kavosmsd"].find("Recommends: ca-certificates"), std::string::npos) << fields["kavosmsd"];

    // Maintainer scripts: the server's package only; there, executable, sound shell.
    for (const auto& name : kPackages) {
        const std::string control = out + "/control-" + name;
        ASSERT_EQ(Sh("dpkg-deb -e '" + debs.at(name) + "' '" + control + "'").exit, 0);
        for (const char* script : {"postinst", "prerm", "postrm"}) {
            struct stat st {};
            if (name != "kavosmsd") {
                EXPECT_FALSE(fs::exists(control + "/" + script)) << name << " " << script;
                continue;
            }
            ASSERT_EQ(stat((control + "/" + script).c_str(), &st), 0) << script;
            EXPECT_EQ(st.st_mode & 0777, 0755u) << script;
            EXPECT_EQ(Sh("sh -n '" + control + "/" + script + "'").exit, 0) << script;
        }
    }
    const std::string deb = debs.at("kavosmsd");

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

    // The units as systemd reads them. verify also checks that ExecStart's program exists
    // (copies point it at the package's own program instead of this machine's /usr/bin) and
    // that the manual page named in Documentation= is there (the package's).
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
        Sh("MANPATH='" + root + "/usr/share/man' systemd-analyze verify '" + units + "/kavosmsd.service' '" + units
           + "/kavosmsd@modem1.service'");
    EXPECT_EQ(verified.exit, 0) << verified.out;
    // Unknown keys and other doubts are only warnings: there must be none.
    EXPECT_EQ(verified.out, "");

    // The monitoring examples: the metrics unit and its timer as systemd reads them, the
    // alerting rules as Prometheus reads them.
    const std::string examples = root + "/usr/share/doc/kavosmsd/examples";
    const Shell timer = Sh("systemd-analyze verify '" + examples + "/kavo-metrics.timer' '" + examples
                           + "/kavo-metrics.service'");
    EXPECT_EQ(timer.exit, 0) << timer.out;
    EXPECT_EQ(timer.out, "");
    ASSERT_TRUE(Found("promtool")) << "promtool is missing: cmake/ensure-deps.sh --test installs prometheus";
    const Shell rules = Sh("promtool check rules '" + examples + "/kavosmsd-alerts.yml'");
    EXPECT_EQ(rules.exit, 0) << rules.out;
    EXPECT_NE(rules.out.find("SUCCESS: 8 rules found"), std::string::npos) << rules.out;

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

// The packages as Debian's own tools judge them: lintian finds no error and no warning (none is
// overridden), the menu entries are valid, each program is hardened and stripped, and each has
// a manual page that man reads without complaint.
TEST(Package, DebianToolsFindNothingWrong)
{
    for (const char* tool : {"lintian", "desktop-file-validate", "readelf", "man", "lexgrog"})
        ASSERT_TRUE(Found(tool)) << tool << " is missing: cmake/ensure-deps.sh --test installs lintian, desktop-file-utils";

    const std::string out = KAVO_BUILD_DIR "/package-check";
    const auto debs = BuildPackages(out);
    ASSERT_EQ(debs.size(), kPackages.size());

    for (const auto& [name, deb] : debs) {
        SCOPED_TRACE(name);
        const Shell lintian = Sh("lintian --fail-on error,warning --display-level '>=warning' '" + deb + "'");
        EXPECT_EQ(lintian.exit, 0) << lintian.out;
        std::istringstream lines(lintian.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_FALSE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
    }

    const std::string root = out + "/root";
    for (const auto& [name, deb] : debs)
        ASSERT_EQ(Sh("dpkg-deb -x '" + deb + "' '" + root + "'").exit, 0) << name;

    for (const char* entry : {"kavosms", "kavoporttest", "kavoweb"}) {
        const Shell valid = Sh("desktop-file-validate '" + root + "/usr/share/applications/" + entry + ".desktop'");
        EXPECT_EQ(valid.exit, 0) << entry << "\n" << valid.out;
        EXPECT_EQ(valid.out, "") << entry;
    }

    for (const auto& [package, programs] : kProgramsOf)
        for (const auto& program : programs) {
            SCOPED_TRACE(program);
            const std::string binary = root + "/usr/bin/" + program;
            const Shell dynamic = Sh("readelf --wide --dynamic '" + binary + "'");
            EXPECT_NE(dynamic.out.find("BIND_NOW"), std::string::npos) << dynamic.out;
            EXPECT_NE(dynamic.out.find("Flags: NOW PIE"), std::string::npos) << dynamic.out;
            EXPECT_NE(Sh("readelf --wide --program-headers '" + binary + "'").out.find("GNU_RELRO"), std::string::npos);
            EXPECT_NE(Sh("readelf --wide --dyn-syms '" + binary + "'").out.find(" __stack_chk_fail@"), std::string::npos);
            // Stripped: no symbol table beyond the dynamic one.
            EXPECT_EQ(Sh("readelf --wide --section-headers '" + binary + "'").out.find(".symtab"), std::string::npos);

            const std::string page = root + "/usr/share/man/man1/" + program + ".1.gz";
            const Shell whatis = Sh("lexgrog '" + page + "'");
            EXPECT_EQ(whatis.exit, 0) << whatis.out;
            EXPECT_NE(whatis.out.find("\"" + program + " - "), std::string::npos) << whatis.out;
            // man's own complaints (groff warnings) only, the page itself thrown away.
            const Shell warnings = Sh("{ MANWIDTH=80 man --warnings -E UTF-8 -l '" + page + "' >/dev/null; }");
            EXPECT_EQ(warnings.exit, 0) << warnings.out;
            EXPECT_EQ(warnings.out, "") << page;
            // The usage from --help: a synopsis or a description that names the program.
            const Shell text = Sh("MANWIDTH=80 man -E UTF-8 -l '" + page + "'");
            const size_t body = std::min(text.out.find("\nSYNOPSIS\n"), text.out.find("\nDESCRIPTION\n"));
            ASSERT_NE(body, std::string::npos) << text.out;
            const std::string usage = text.out.substr(body, text.out.find("\nSEE ALSO\n") - body);
            EXPECT_NE(usage.find(program), std::string::npos) << text.out;
            // The Chinese texts of --help as they are: help2man's C locale made them "???".
            const Shell help = Sh("QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 '" KAVO_BIN_DIR "/" + program
                                  + "' --help");
            if (help.out.find("开始") != std::string::npos) {
                EXPECT_NE(text.out.find("开始"), std::string::npos) << text.out;
            }
            EXPECT_EQ(text.out.find("??"), std::string::npos) << text.out;
            if (program == "kavosmsd") {
                for (const char* section : {"\nSYSTEMD UNITS\n", "\nFILES\n", "\nENVIRONMENT\n", "kavosmsd@NAME.service",
                                            "smsqueue.db", "KAVO_RUNTIME_ROOT", "kavosms.status"})
                    EXPECT_NE(text.out.find(section), std::string::npos) << section << "\n" << text.out;
            }
        }
}

// A folder of recording stand-ins for the commands that the maintainer scripts call.
class Recorders {
public:
    Recorders()
    {
        char tmpl[] = "/tmp/kavo-maint-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir + "/bin");
    }
    ~Recorders() { fs::remove_all(dir); }

    // name records its arguments and exits with status; script (shell) may decide otherwise.
    void Add(const std::string& name, int status, const std::string& script = "")
    {
        const std::string path = dir + "/bin/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << Log() << "'\n" << script << "exit "
                            << status << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    std::string Log() const { return dir + "/calls"; }
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        std::istringstream in(ReadFileText(Log()));
        for (std::string line; std::getline(in, line);)
            calls.push_back(line);
        return calls;
    }

    std::string dir;
};

// The maintainer scripts with every command they may call replaced by a recorder: with
// systemd's tools they apply the package's entries; without them they make the same user
// and folders the classic way. A fresh install enables and starts nothing; an upgrade keeps
// what the operator had enabled (deb-systemd-helper's own way); removal stops the daemons.
TEST(Package, MaintainerScriptsWithAndWithoutSystemd)
{
    const std::vector<std::string> classic {
        "getent passwd kavo", "getent group kavo", "groupadd --system kavo",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command over two lines
        "useradd --system --gid kavo --home-dir /var/lib/kavosms --no-create-home --shell /usr/sbin/nologin "
        "--comment Kavo SMS receiving client kavo",
        "getent group dialout", "usermod --append --groups dialout kavo", "install -d -m 0755 /run/kavosms",
        "install -d -m 0750 -o kavo -g kavo /var/lib/kavosms"};
    const std::vector<std::string> withSystemd {"systemd-sysusers kavosms.conf", "systemd-tmpfiles --create kavosms.conf"};
    const std::vector<std::string> fresh {
        "deb-systemd-helper debian-installed kavosmsd.service", "deb-systemd-helper update-state kavosmsd.service",
        "deb-systemd-helper debian-installed kavosmsd@.service", "deb-systemd-helper update-state kavosmsd@.service"};
    std::vector<std::string> upgrade;
    for (const char* unit : {"kavosmsd.service", "kavosmsd@.service"})
        for (const char* step : {"debian-installed", "unmask", "--quiet was-enabled", "enable", "update-state"})
            upgrade.push_back(std::string("deb-systemd-helper ") + step + " " + unit);
    const struct {
        const char* name;
        bool systemdTools;
        std::string args;
        bool enabledBefore;  // deb-systemd-helper knows the units as enabled
        std::vector<std::string> userCalls;
        std::vector<std::string> unitCalls;
    } cases[] = {
        {"install with systemd's tools", true, "configure", false, withSystemd, fresh},
        {"install without them", false, "configure", false, classic, fresh},
        {"upgrade with enabled units", true, "configure 0.9.0", true, withSystemd, upgrade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorders stubs;
        // getent knows the group dialout, nothing of kavo.
        stubs.Add("getent", 2, "[ \"$2\" = dialout ] && exit 0\n");
        for (const char* name : {"groupadd", "useradd", "usermod", "install", "systemctl", "deb-systemd-invoke"})
            stubs.Add(name, 0);
        stubs.Add("deb-systemd-helper", c.enabledBefore ? 0 : 1,
                  "case \"$1\" in debian-installed|--quiet) ;; *) exit 0;; esac\n");
        if (c.systemdTools) {
            stubs.Add("systemd-sysusers", 0);
            stubs.Add("systemd-tmpfiles", 0);
        }
        const Shell run = Sh("PATH='" + stubs.dir + "/bin' /bin/sh " KAVO_SOURCE_DIR "/packaging/postinst " + c.args);
        EXPECT_EQ(run.exit, 0) << run.out;
        std::vector<std::string> userCalls, unitCalls;
        for (const auto& line : stubs.Calls()) {
            if (line.rfind("deb-systemd-helper ", 0) == 0)
                unitCalls.push_back(line);
            else if (line.rfind("systemctl ", 0) == 0 || line.rfind("deb-systemd-invoke ", 0) == 0)
                // Only where systemd runs, as on this machine or not: a reload, and after an
                // upgrade the running daemons restarted.
                EXPECT_TRUE(line == "systemctl --system daemon-reload"
                            || (c.args != "configure" && line == "deb-systemd-invoke try-restart kavosmsd.service kavosmsd@*.service"))
                    << line;
            else
                userCalls.push_back(line);
        }
        EXPECT_EQ(userCalls, c.userCalls);
        EXPECT_EQ(unitCalls, c.unitCalls);
    }

    const struct {
        const char* script;
        std::vector<std::string> required;  // beside a reload where systemd runs
        std::set<std::string> allowed;
    } removal[] = {
        {"prerm", {}, {"deb-systemd-invoke stop kavosmsd.service kavosmsd@*.service"}},
        {"postrm", {"deb-systemd-helper mask kavosmsd.service kavosmsd@.service"}, {"systemctl --system daemon-reload"}},
    };
    for (const auto& r : removal) {
        SCOPED_TRACE(r.script);
        Recorders stubs;
        for (const char* name : {"systemctl", "deb-systemd-invoke", "deb-systemd-helper"})
            stubs.Add(name, 0);
        const Shell run = Sh("PATH='" + stubs.dir + "/bin' /bin/sh " KAVO_SOURCE_DIR "/packaging/" + r.script + " remove");
        EXPECT_EQ(run.exit, 0) << run.out;
        std::vector<std::string> required;
        for (const auto& line : stubs.Calls()) {
            if (r.allowed.count(line) == 0)
                required.push_back(line);
        }
        EXPECT_EQ(required, r.required);
    }
}

// apt purge as dpkg runs it, in a scratch root with the real deb-systemd-helper: the link it
// made (an upgrade keeps an enabled unit that way) and the links that the operator made with
// systemctl enable, which it never saw, all go, and so does its state; a unit of the
// operator's own in /etc keeps its link.
TEST(Package, PurgeLeavesNoEnableLink)
{
    ASSERT_TRUE(Found("deb-systemd-helper")) << "init-system-helpers is essential on Debian";
    Recorders stubs;
    for (const char* name : {"systemctl", "deb-systemd-invoke", "systemd-sysusers", "systemd-tmpfiles"})
        stubs.Add(name, 0);
    const std::string root = stubs.dir + "/root";
    const std::string units = root + "/usr/lib/systemd/system";
    const std::string wants = root + "/etc/systemd/system/multi-user.target.wants";
    fs::create_directories(units);
    fs::create_directories(wants);
    for (const char* unit : {"kavosmsd.service", "kavosmsd@.service"})
        fs::copy_file(std::string(KAVO_SOURCE_DIR "/packaging/") + unit, units + "/" + unit);
    const std::string env = "DPKG_ROOT='" + root + "' DPKG_MAINTSCRIPT_PACKAGE=kavosmsd PATH='" + stubs.dir
                            + "/bin:/usr/sbin:/usr/bin:/sbin:/bin' ";
    auto script = [&](const std::string& name, const std::string& args) {
        const Shell run = Sh(env + "DPKG_MAINTSCRIPT_NAME=" + name + " /bin/sh " KAVO_SOURCE_DIR "/packaging/" + name + " " + args);
        EXPECT_EQ(run.exit, 0) << name << " " << args << "\n" << run.out;
    };

    script("postinst", "configure");
    EXPECT_TRUE(fs::is_empty(wants)) << "a fresh install enables nothing";
    const Shell enabled = Sh(env + "DPKG_MAINTSCRIPT_NAME=postinst deb-systemd-helper enable kavosmsd.service");
    ASSERT_EQ(enabled.exit, 0) << enabled.out;
    ASSERT_TRUE(fs::is_symlink(wants + "/kavosmsd.service"));
    fs::create_symlink("/lib/systemd/system/kavosmsd@.service", wants + "/kavosmsd@modem1.service");
    fs::create_symlink("/usr/lib/systemd/system/kavosmsd@.service", wants + "/kavosmsd@modem2.service");
    std::ofstream(root + "/etc/systemd/system/kavosmsd@.service") << "[Service]\nExecStart=/opt/kavosms/kavosmsd\n";
    fs::create_symlink("/etc/systemd/system/kavosmsd@.service", wants + "/kavosmsd@opt.service");

    script("prerm", "remove");
    for (const auto& entry : fs::directory_iterator(units))
        fs::remove(entry.path());  // dpkg removes the package's files
    script("postrm", "remove");
    EXPECT_TRUE(fs::is_symlink(wants + "/kavosmsd@modem1.service")) << "remove keeps the operator's choice";
    script("postrm", "purge");

    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().find("kavosmsd") != std::string::npos && !entry.is_directory())
            left.push_back(entry.path().string().substr(root.size()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> {"/etc/systemd/system/kavosmsd@.service",
                                               "/etc/systemd/system/multi-user.target.wants/kavosmsd@opt.service"}));
}

} // namespace
