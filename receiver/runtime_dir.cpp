#include "receiver/runtime_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/visible_text.h"
#include "receiver/health.h"
#include "settings/safe_file.h"

namespace {

// Gives the number when the user has no name entry; chown takes either.
std::string UserName()
{
    const passwd* user = getpwuid(geteuid());
    return user ? user->pw_name : std::to_string(geteuid());
}

std::string GroupName()
{
    const group* grp = getgrgid(getegid());
    return grp ? grp->gr_name : std::to_string(getegid());
}

// Only a folder that nobody else can change keeps the socket and the status ours, and the
// socket needs a folder we may write.
void CheckOurs(const std::string& dir)
{
    // Built before the calls that can fail, because the user and group lookups may change errno.
    const std::string fix = " (以root执行: chown " + UserName() + ":" + GroupName() + " " + dir + " && chmod 0750 " + dir + ")";
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is refused below even when it leads to a
    // good folder.
    if (lstat(dir.c_str(), &st) != 0) {
        const std::string reason = ErrnoText(dir, errno);
        throw RuntimeDirError("运行目录不可用: " + reason + fix);
    }
    // Mode 0750 passes, as 0750 & 022 is 0; 0770 leaves 020 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
        throw RuntimeDirError("运行目录不可用: " + dir + ": 不是本用户所有、他人不可写的目录" + fix);
    // An owner can still lack the right: a 0550 folder passes the test above but takes no new
    // socket.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        const std::string reason = ErrnoText(dir, errno);
        throw RuntimeDirError("运行目录不可用: " + reason + fix);
    }
}

} // namespace

std::string RuntimeRoot()
{
    // A relative path would depend on the working directory, so it counts as not set.
    const char* root = std::getenv("KAVO_RUNTIME_ROOT");
    return root && root[0] == '/' ? root : "/run/kavosms";
}

bool ValidInstanceName(const std::string& name)
{
    // Refusing a leading dot also rules out "." and "..", which would lead out of the instance's
    // own folder.
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                        || std::strchr("-_.:@", c) != nullptr;
        if (!ok)
            return false;
    }
    return true;
}

std::string DefaultRuntimeDirectory(bool create)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return runtime;

    const char* tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    // The user id keeps users apart in a shared folder: /tmp/kavosms-1000 for user 1000.
    dir += "/kavosms-" + std::to_string(getuid());
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw RuntimeDirError("运行目录无法建立: " + ErrnoText(dir, errno) + " (可设置XDG_RUNTIME_DIR为本用户专用的目录)");
    // Only a folder that nobody else can write keeps the socket ours.
    struct stat st {};
    // Also covers a folder that was there before mkdir. Any right for group or others is refused,
    // so 0750 fails here. Without create a missing folder passes and its name is returned.
    if (lstat(dir.c_str(), &st) == 0
        && (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0))
        throw RuntimeDirError(dir + ": 不是本用户专用的目录 (应为0700)");
    return dir;
}

std::string RuntimeDirectory(const std::string& instance, const std::string& dataDir, bool create)
{
    if (!instance.empty()) {
        if (!ValidInstanceName(instance))
            throw std::runtime_error("实例名不合适: " + instance + " (字母、数字和 -_.:@)");
        std::string dir = RuntimeRoot() + "/" + instance;
        if (create) {
            // Under systemd the unit has made it (RuntimeDirectory=); by hand it is made
            // here, readable by the group for monitoring.
            if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
                const std::string reason = ErrnoText(dir, errno);  // before the user lookups touch errno
                throw RuntimeDirError("运行目录无法建立: " + reason + " (由systemd运行时单元会建立它: systemctl start kavosmsd@"
                                      + instance + "; 手动运行时先以root执行: install -d -m 0750 -o " + UserName() + " -g "
                                      + GroupName() + " " + dir + ")");
            }
            CheckOurs(dir);
        }
        return dir;
    }
    if (!dataDir.empty()) {
        if (create)
            CheckOurs(dataDir);
        return dataDir;
    }
    return DefaultRuntimeDirectory(create);
}

std::string FindRuntimeOfDataDir(const std::string& dataDir)
{
    const std::string wanted = CanonicalPath(dataDir);
    std::vector<std::string> places {dataDir};
    const std::string root = RuntimeRoot();
    if (DIR* dir = opendir(root.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                places.push_back(root + "/" + entry->d_name);
        }
        closedir(dir);
    }
    try {
        places.push_back(DefaultRuntimeDirectory(false));
    } catch (const std::exception&) {
        // A folder that is not ours names no daemon of ours.
    }

    std::string stale;
    for (const std::string& place : places) {
        std::string text, refused;
        if (!ReadStatusFile(place + "/" + kStatusFileName, text, &refused))
            continue;
        // The file shows the folder's name made visible (one that is not UTF-8, say).
        const auto status = ParseStatusFile(text);
        if (!status || (CanonicalPath(status->dataDir) != wanted && status->dataDir != VisibleText(wanted)))
            continue;
        if (DaemonAlive(*status))
            return place;
        if (stale.empty())
            stale = place;
    }
    return stale;
}

std::string LocateRuntimeDirectory(const std::string& instance, const std::string& dataDir)
{
    if (instance.empty() && !dataDir.empty()) {
        const std::string found = FindRuntimeOfDataDir(dataDir);
        // With no status file to go by, the data folder is taken as the runtime folder, as
        // RuntimeDirectory would.
        return found.empty() ? dataDir : found;
    }
    return RuntimeDirectory(instance, dataDir, false);
}
