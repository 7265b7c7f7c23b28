// Settings store on real SQLite files, with the remembered password under per-user keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "modem/codepage.h"
#include "receiver/global.h"
#include "settings/datamodul.h"
#include "settings/user_key.h"

namespace fs = std::filesystem;

namespace {

// Runs one statement on the file and returns the rows as "a|b|c" (NULL as "<null>").
std::vector<std::string> Sql(const std::string& path, const std::string& statement)
{
    // Opened without SQLITE_OPEN_CREATE, so a missing file fails the expectation here instead of
    // being created empty. Only the first statement in the text is compiled and run.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int rc;
    // A statement that yields no rows, such as UPDATE or DELETE, goes straight to SQLITE_DONE and
    // returns an empty vector. An error also ends the loop, which is why rc is checked afterwards.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            auto* text = sqlite3_column_text(stmt, i);
            // Values come back as text whatever their type, and SQL NULL comes back as a null
            // pointer. An empty pwd with flg 0 therefore gives "|0", while a NULL pwd gives
            // "<null>|0".
            row += (i ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : "<null>");
        }
        rows.push_back(row);
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test its own temporary folder with a fresh copy of the template database. The user
// key lies under the same folder, and messages are collected instead of shown.
class SettingsStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kavo-settings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        db = dir + "/smsdatabase.mdb";
        fs::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", db);
        fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
        UseKeyOf("alice");
        // AppState outlives a single test, so the flag is cleared here; otherwise a 1 left by an
        // earlier test could satisfy a later check.
        AppState.databaseAvailable.store(0);
        SetMessageSink([this](const std::string& text) { messages.push_back(text); });
    }

    void TearDown() override
    {
        // The sink captured this fixture, so it is taken out before the fixture is destroyed.
        SetMessageSink(nullptr);
        fs::remove_all(dir);
    }

    // Selects a user by pointing XDG_CONFIG_HOME at a subfolder: "alice" leads to
    // dir/alice/kavo/user.key. Key files stay until TearDown, so switching back to an earlier user
    // finds the same key again.
    void UseKeyOf(const std::string& user) { setenv("XDG_CONFIG_HOME", (dir + "/" + user).c_str(), 1); }

    // Reads through a new store each time, so the result comes from the file and not from anything
    // a writing store still holds.
    std::optional<TSettingsRow> Load()
    {
        TDataModule1 store(db);
        return store.LoadSettings();
    }

    std::string dir;
    std::string db;
    std::vector<std::string> messages;
};

TEST_F(SettingsStore, FreshDatabaseReadsAnEmptyRow)
{
    auto row = Load();
    ASSERT_TRUE(row);
    EXPECT_EQ(AppState.databaseAvailable.load(), 1);
    EXPECT_EQ(row->userName, "");
    EXPECT_EQ(row->password, "");
    EXPECT_EQ(row->serverAddress, "");
    EXPECT_EQ(row->port, "");
    EXPECT_EQ(row->flg, 0);
    EXPECT_EQ(row->comPort, "");
    EXPECT_EQ(row->baudText, "");
    EXPECT_TRUE(messages.empty());
}

// Texts with apostrophes, quotes and Chinese round-trip unchanged and lie in the file as UTF-8.
TEST_F(SettingsStore, SavedValuesRoundTripUnchanged)
{
    struct Case {
        std::string user, pwd, address, com, baud;
        int port;
    };
    // Ports 65535 and 1 are the ends of the usable range. Texts are handed over in GBK, hence the
    // conversions here and in the check of the stored row.
    const std::vector<Case> cases = {
        {"o'brien", "it's'; DROP TABLE S_User; --", "host'name", "/dev/serial/by-id/usb-O'Neil-if02", "115200", 8080},
        {"\"quoted\"", "p\"w'd", "10.0.0.1", "/dev/ttyUSB0", "9600", 65535},
        {Utf8ToGbk("张三"), Utf8ToGbk("密码'一"), Utf8ToGbk("服务器.cn"), "/dev/ttyS0", "56000", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(GbkToUtf8(c.user));
        {
            // All cases reuse one database, so each save must fully replace the previous case's
            // values. The block closes the store before the row is read back.
            TDataModule1 store(db);
            ASSERT_TRUE(store.LoadSettings());
            store.SaveLoginSettings(c.user, c.pwd, c.address, c.port, 1);
            store.SavePortSettings(c.com, c.baud);
        }
        auto row = Load();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->userName, c.user);
        EXPECT_EQ(row->password, c.pwd);
        EXPECT_EQ(row->serverAddress, c.address);
        EXPECT_EQ(row->port, std::to_string(c.port));
        EXPECT_EQ(row->flg, 1);
        EXPECT_EQ(row->comPort, c.com);
        EXPECT_EQ(row->baudText, c.baud);

        // pwd is left out because it is stored protected and differs on each save. typeof(port)
        // shows that the port is kept as a number, although the loaded row gives it as text.
        auto stored = Sql(db, "SELECT username, serverip, port, flg, com, botelu, typeof(port) FROM S_User");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0], GbkToUtf8(c.user) + "|" + GbkToUtf8(c.address) + "|" + std::to_string(c.port) + "|1|"
                                 + c.com + "|" + c.baud + "|integer");
    }
}

TEST_F(SettingsStore, ProtectedPasswordIsNotReadableInTheFile)
{
    const std::string secret = "s3cret-Pa55";
    {
        TDataModule1 store(db);
        store.SaveLoginSettings("bob", secret, "host", 80, 1);
    }
    auto pwd = Sql(db, "SELECT pwd FROM S_User");
    ASSERT_EQ(pwd.size(), 1u);
    // rfind with start 0 can match only at the very beginning, so this tests that the value starts
    // with the prefix.
    EXPECT_EQ(pwd[0].rfind(kProtectedPrefix, 0), 0u) << pwd[0];
    // Searches the raw bytes of the whole file, so a plain copy outside the pwd column would be
    // found too.
    EXPECT_EQ(ReadFile(db).find(secret), std::string::npos);

    // The key was made on first use: 32 bytes, readable by its owner only.
    struct stat st {};
    ASSERT_EQ(stat(UserKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(UserKeyPath(), dir + "/alice/kavo/user.key");

    // Two protections of one password differ (fresh nonce) and both read back.
    EXPECT_NE(ProtectPassword(secret), ProtectPassword(secret));
    EXPECT_EQ(Load()->password, secret);
}

// What pwd holds, what flg says, and what the password field then reads.
TEST_F(SettingsStore, PasswordFieldFollowsFlgAndProtection)
{
    // Each text is protected while its own user's key is selected. Alice must be selected again
    // before the loads below, or the expected results would swap.
    const std::string protectedByAlice = ProtectPassword("alice-pw");
    UseKeyOf("mallory");
    const std::string protectedByMallory = ProtectPassword("mallory-pw");
    UseKeyOf("alice");
    std::string damaged = protectedByAlice;
    // Base64 padding takes at most the last two characters, so the third from the end carries
    // data. Choosing between A and B ensures the character really changes; writing A over an A
    // would leave the text undamaged.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';

    // Only flg 1 yields a password; 0 and 2 both read as empty. A protected text that cannot be
    // opened also reads as empty, without an exception, and the user name is still loaded.
    struct Case {
        const char* name;
        std::string pwd;
        int flg;
        std::string expected;
    } cases[] = {
        {"plain text, flg 1", "plain'pw", 1, "plain'pw"},
        {"plain text, flg 0", "plain'pw", 0, ""},
        {"protected, flg 0", protectedByAlice, 0, ""},
        {"protected, flg 1", protectedByAlice, 1, "alice-pw"},
        {"another user's key", protectedByMallory, 1, ""},
        {"damaged", damaged, 1, ""},
        {"not base64", "enc1:***", 1, ""},
        {"prefix only", "enc1:", 1, ""},
        {"flg 2", "plain", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written directly with SQLite because SaveLoginSettings would protect the password, so
        // the plain text cases could not be set up through it. Binding the value lets the
        // apostrophe in plain'pw through unescaped.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE S_User SET pwd = ?1, flg = ?2, username = 'u'", -1, &stmt, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(stmt, 1, c.pwd.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, c.flg);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        // Finalize comes first, since sqlite3_close refuses to close a connection that still has
        // an open statement.
        sqlite3_finalize(stmt);
        sqlite3_close(raw);

        auto row = Load();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->password, c.expected);
        EXPECT_EQ(row->userName, "u");
    }
}

TEST_F(SettingsStore, LoginWithoutRememberingLeavesPwdEmpty)
{
    // This store stays open while Sql and Load use connections of their own, so each save must be
    // committed by the time it returns.
    TDataModule1 store(db);
    store.SaveLoginSettings("carol", "first", "h", 1, 1);
    store.SaveLoginSettings("carol", "second", "h", 1, 0);
    // The second save has to erase the protected "first", not merely clear flg. It leaves an empty
    // text, not NULL.
    EXPECT_EQ(Sql(db, "SELECT pwd, flg FROM S_User"), std::vector<std::string>{"|0"});
    EXPECT_EQ(Load()->password, "");
}

// The read takes the first row whatever its ID; the updates touch ID 1 alone.
TEST_F(SettingsStore, UpdatesAddressRowOneOnly)
{
    Sql(db, "DELETE FROM S_User");
    {
        TDataModule1 store(db);
        // An empty table is no error: the load returns no row, yet the database counts as
        // available and no message is shown. The saves that follow must not insert a row either.
        EXPECT_FALSE(store.LoadSettings());
        EXPECT_EQ(AppState.databaseAvailable.load(), 1);
        store.SaveLoginSettings("dave", "pw", "h", 2, 1);
        store.SavePortSettings("/dev/ttyUSB1", "9600");
    }
    EXPECT_TRUE(Sql(db, "SELECT * FROM S_User").empty());

    // pwd and botelu are not given and so start as NULL; finding them still NULL at the end shows
    // that neither save touched row 7.
    Sql(db, "INSERT INTO S_User (ID, username, com) VALUES (7, 'seven', '/dev/ttyS7')");
    {
        TDataModule1 store(db);
        auto row = store.LoadSettings();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->userName, "seven");
        store.SaveLoginSettings("dave", "pw", "h", 2, 1);
        store.SavePortSettings("/dev/ttyUSB1", "9600");
    }
    EXPECT_EQ(Sql(db, "SELECT ID, username, pwd, com, botelu FROM S_User"),
              std::vector<std::string>{"7|seven|<null>|/dev/ttyS7|<null>"});
    EXPECT_TRUE(messages.empty());
}

// The message names the folder looked in: an installed copy does not look beside itself.
TEST_F(SettingsStore, MissingFileShowsMessageAndCreatesNothing)
{
    fs::remove(db);
    EXPECT_FALSE(Load());
    EXPECT_EQ(messages, std::vector<std::string>{"配置信息丢失!\n数据目录: " + dir});
    EXPECT_EQ(AppState.databaseAvailable.load(), 0);
    EXPECT_FALSE(fs::exists(db));
}

// The database layer's own text reaches the caller; databaseAvailable stays 1.
TEST_F(SettingsStore, DatabaseErrorsRaiseWithTheLayersText)
{
    struct Case {
        const char* name;
        // Runs inside the loop on a fresh copy of the database, so the damage of one case does not
        // carry over into the next.
        std::function<void()> damage;
        std::string text;
    } cases[] = {
        {"not a database", [&] { std::ofstream(db, std::ios::trunc) << "Standard Jet DB, but not really\n" << std::string(4096, 'x'); },
         "file is not a database"},
        {"column missing", [&] { Sql(db, "ALTER TABLE S_User DROP COLUMN botelu"); }, "no such column: botelu"},
        {"table missing", [&] { Sql(db, "DROP TABLE S_User"); }, "no such table: S_User"},
        {"a folder", [&] { fs::remove(db); fs::create_directory(db); }, "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all handles both a file and a folder at this path, and copy_file would fail if
        // anything were left there.
        fs::remove_all(db);
        fs::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", db);
        c.damage();
        AppState.databaseAvailable.store(0);
        TDataModule1 store(db);
        try {
            store.LoadSettings();
            ADD_FAILURE() << "no error raised";
        } catch (const EDatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        // The flag was reset just before, so the 1 comes from this case's load even though that
        // load threw.
        EXPECT_EQ(AppState.databaseAvailable.load(), 1);
        EXPECT_THROW(store.SavePortSettings("/dev/ttyUSB0", "9600"), EDatabaseError);
    }
    EXPECT_TRUE(messages.empty());
}

// The build's script places the template once and never replaces an existing database.
TEST(SettingsDatabaseScript, WritesFreshDatabaseUnlessOneIsThere)
{
    char tmpl[] = "/tmp/kavo-settings-script-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string db = dir + "/bin/smsdatabase.mdb";
    // cmake needs -D before -P for the script to see the variable. The bin folder does not exist
    // yet, so the script has to make it.
    const std::string cmd = "cmake -DDB=" + db + " -P " KAVO_SOURCE_DIR "/cmake/make_settings_db.cmake";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The fresh row has ID 1, the one the updates address, and seven NULL columns.
    EXPECT_EQ(Sql(db, "SELECT * FROM S_User"), std::vector<std::string>{"1|<null>|<null>|<null>|<null>|<null>|<null>|<null>"});
    EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Marks the database so that a second run that replaced it would show up as a lost user name.
    Sql(db, "UPDATE S_User SET username = 'kept'");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Sql(db, "SELECT username FROM S_User"), std::vector<std::string>{"kept"});
    // Exactly one entry in the folder means that neither run left a temporary or backup file
    // beside the database.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/bin"), fs::directory_iterator()), 1);
    fs::remove_all(dir);
}

} // namespace
