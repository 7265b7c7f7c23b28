/*
 * Finds the home folder, makes folder chains and moves whole files in and out, reporting trouble
 * as errno values. PlaceFile fills a temporary file and then gives it the final name, so a reader
 * does not meet a half-written one. MakeDirectories and PlaceFile return the code, ReadWholeFile
 * leaves it in errno, and ErrnoText words either for the operator.
 */
#include "settings/safe_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

std::string HomeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // A user without an entry gives 0 with found null, so both are tested. pw_dir points into buf
    // and is copied on return.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir && pw.pw_dir[0] == '/')
        return pw.pw_dir;
    return {};
}

std::string CanonicalPath(const std::string& path)
{
    char buf[PATH_MAX];
    // realpath fails when part of the path does not exist; the path then comes back unchanged.
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

int MakeDirectories(const std::string& dir, mode_t mode)
{
    if (dir.empty())
        return ENOENT;
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    // Parents first: with just /a present, "/a/b/c" recurses to "/a/b" and "/a", then makes /a/b
    // and /a/b/c. A slash at 0 means the parent is the root.
    const size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (int err = MakeDirectories(dir.substr(0, slash), mode))
            return err;
    }
    // EEXIST means that another process made it since the stat.
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return errno;
    return 0;
}

int PlaceFile(const std::string& path, const std::string& bytes, mode_t mode, PlaceMode how)
{
    // Beside the target, because rename and link do not cross file systems.
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);  // private until it is whole
    if (fd < 0)
        return errno;
    int err = 0;
    size_t done = 0;
    while (err == 0 && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // write may take part of the bytes; a result of 0 becomes EIO, or the loop might not end.
        if (n <= 0)
            err = n < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(n);
    }
    // fchmod sets the mode exactly, whatever the umask.
    if (err == 0 && fchmod(fd, mode) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    close(fd);
    if (err == 0) {
        // rename replaces an existing file in one step, while link fails with EEXIST and so keeps
        // it, which counts as success.
        if (how == PlaceMode::Replace) {
            if (rename(tmp.c_str(), path.c_str()) != 0)
                err = errno;
        } else if (link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            err = errno;
        }
    }
    // After link the temporary name is a second one for the same file; after rename it is gone.
    if (err != 0 || how == PlaceMode::KeepExisting)
        unlink(tmp.c_str());
    return err;
}

bool ReadWholeFile(const std::string& path, std::string& bytes)
{
    bytes.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, which the caller reads.
            const int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

std::string ErrnoText(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}
