// The data folder of a receiving client: where its settings database (smsdatabase.mdb) and
// its message journal (smsqueue.db) lie. One decision for kavosms, kavosmsd and
// kavo-settings:
//   1. a folder given on the command line (--data-dir);
//   2. else the program's own folder, when it holds the settings database and may be written
//      (the build folder, a folder install);
//   3. else the user's data folder, $XDG_DATA_HOME/kavo (default ~/.local/share/kavo), made
//      private on first use and given a copy of the installed empty database, the way an
//      installed read-only copy keeps its settings per user.
#pragma once

#include <string>

inline constexpr const char* kSettingsFileName = "smsdatabase.mdb";

enum class DataDirSource {
    Given,
    ProgramFolder,
    UserFolder,
};

struct DataDirChoice {
    std::string dir;
    DataDirSource source = DataDirSource::Given;
    // What went wrong on the way (the user's folder could not be made or seeded), for the
    // operator; empty when nothing did.
    std::string trouble;

    std::string SettingsPath() const { return dir + "/" + kSettingsFileName; }
};

// $XDG_DATA_HOME/kavo when XDG_DATA_HOME is an absolute path, else ~/.local/share/kavo.
std::string UserDataDirectory();

// The empty settings database that an installed copy ships: PROGRAM_DIR/../share/kavosms/.
std::string PackagedDatabase(const std::string& programDir);

// The decision above, on explicit places. The user's folder is made (0700) and seeded from
// packagedDb only when it is chosen; a database already there is never replaced.
DataDirChoice ChooseDataDirectory(const std::string& given, const std::string& programDir,
                                  const std::string& userDir, const std::string& packagedDb);

// The same for the running program.
DataDirChoice DataDirectory(const std::string& given = {});

// Places a copy of packagedDb as dir's settings database (mode 0600) unless one is there,
// making dir (0700) when it is missing. Empty when the database is there afterwards, else
// what failed.
std::string SeedSettingsDatabase(const std::string& dir, const std::string& packagedDb);
