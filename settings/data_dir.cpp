/*
 * Picks the data folder and, when it is the user's own, prepares it. DataDirectory collects the
 * real places and passes them to ChooseDataDirectory, which works on nothing but its arguments and
 * the file system. Failures come back as text in trouble, beside a dir that is filled in all the
 * same.
 */
#include "settings/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "settings/datamodul.h"
#include "settings/safe_file.h"

namespace {

// stat follows symbolic links, so a link to a regular file counts; a folder of that name does not.
bool IsFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

std::string UserDataDirectory()
{
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/kavo";
    // With no home known the result is "./.local/share/kavo", relative to the current directory.
    const std::string home = HomeDirectory();
    return (home.empty() ? std::string(".") : home) + "/.local/share/kavo";
}

std::string PackagedDatabase(const std::string& programDir)
{
    // The system resolves the "..": "/usr/bin" leads to /usr/share/kavosms.
    return programDir + "/../share/kavosms/" + kSettingsFileName;
}

std::string SeedSettingsDatabase(const std::string& dir, const std::string& packagedDb)
{
    const std::string target = dir + "/" + kSettingsFileName;
    // Just a short cut: if another program places the file after this check, KeepExisting below
    // still leaves that file alone.
    if (IsFile(target))
        return {};
    if (int err = MakeDirectories(dir, 0700))
        return ErrnoText(dir, err);
    std::string bytes;
    if (!ReadWholeFile(packagedDb, bytes))
        return ErrnoText(packagedDb, errno);
    // The row will hold the service account: private to its owner.
    if (int err = PlaceFile(target, bytes, 0600, PlaceMode::KeepExisting))
        return ErrnoText(target, err);
    return {};
}

DataDirChoice ChooseDataDirectory(const std::string& given, const std::string& programDir,
                                  const std::string& userDir, const std::string& packagedDb)
{
    DataDirChoice choice;
    if (!given.empty()) {
        // Taken as it stands: the folder is neither checked, made nor seeded here.
        choice.dir = given;
        choice.source = DataDirSource::Given;
        return choice;
    }
    // The journal is written beside the settings, so the folder itself must be writable.
    if (IsFile(programDir + "/" + kSettingsFileName) && access(programDir.c_str(), W_OK) == 0) {
        choice.dir = programDir;
        choice.source = DataDirSource::ProgramFolder;
        return choice;
    }
    choice.dir = userDir;
    choice.source = DataDirSource::UserFolder;
    // With no packaged copy the folder is still made, and trouble stays empty if that works.
    if (IsFile(packagedDb))
        choice.trouble = SeedSettingsDatabase(userDir, packagedDb);
    else if (int err = MakeDirectories(userDir, 0700))
        choice.trouble = ErrnoText(userDir, err);
    return choice;
}

DataDirChoice DataDirectory(const std::string& given)
{
    const std::string programDir = ProgramDirectory();
    return ChooseDataDirectory(given, programDir, UserDataDirectory(), PackagedDatabase(programDir));
}
