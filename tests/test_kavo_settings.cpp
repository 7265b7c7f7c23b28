// kavo-settings as a process: the settings row of a server's receiving client is filled
// without windows, the password protected and never on the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "settings/datamodul.h"
#include "tests/fixtures/test_ca.h"

namespace fs = std::filesystem;

namespace {

class KavoSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavo-settings-tool-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_db = m_dir + "/smsdatabase.mdb";
        fs::copy_file(std::string(KAVO_SOURCE_DIR) + "/cmake/smsdatabase.template.mdb", m_db);
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(m_dir);
    }

    // Runs the tool with stdin fed from text; returns its exit status. Standard output and
    // error are kept in out and err.
    int Run(const std::string& args, const std::string& input)
    {
        const std::string in = m_dir + "/stdin";
        std::ofstream(in) << input;
        const std::string command = std::string(KAVO_BIN_DIR) + "/kavo-settings --db " + m_db + " " + args + " < "
            + in + " > " + m_dir + "/out 2> " + m_dir + "/err";
        int status = std::system(command.c_str());
        out = ReadFile(m_dir + "/out");
        err = ReadFile(m_dir + "/err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // pwd and flg exactly as stored.
    std::pair<std::string, int> StoredPassword()
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(m_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT pwd, flg FROM S_User WHERE ID = 1", -1, &stmt, nullptr), SQLITE_OK);
        std::pair<std::string, int> stored;
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* pwd = sqlite3_column_text(stmt, 0);
            stored = {pwd ? reinterpret_cast<const char*>(pwd) : "", sqlite3_column_int(stmt, 1)};
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return stored;
    }

    // The names of S_User's columns, in their order.
    std::vector<std::string> UserColumns()
    {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(m_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('S_User')", -1, &stmt, nullptr), SQLITE_OK);
        std::vector<std::string> names;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return names;
    }

    TSettingsRow Row()
    {
        TDataModule1 store(m_db);
        auto row = store.LoadSettings();
        EXPECT_TRUE(row.has_value());
        return row.value_or(TSettingsRow{});
    }

    void UseKeyOf(const std::string& user) { setenv("XDG_CONFIG_HOME", (m_dir + "/" + user).c_str(), 1); }

    std::string out;
    std::string err;

    std::string m_dir;
    std::string m_db;
};

TEST_F(KavoSettingsTest, PasswordFromStandardInputIsStoredProtected)
{
    ASSERT_EQ(Run("--user op --password-stdin --server 10.1.2.3 --port 8080 --com /dev/ttyUSB0 --baud 115200",
                  "s3cret pass\r\n"),
              0);

    TDataModule1 store(m_db);
    auto row = store.LoadSettings();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->userName, "op");
    EXPECT_EQ(row->password, "s3cret pass");
    EXPECT_EQ(row->flg, 1);
    EXPECT_EQ(row->serverAddress, "10.1.2.3");
    EXPECT_EQ(row->port, "8080");
    EXPECT_EQ(row->comPort, "/dev/ttyUSB0");
    EXPECT_EQ(row->baudText, "115200");

    std::ifstream file(m_db, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
}

TEST_F(KavoSettingsTest, WrongUseChangesNothing)
{
    struct Case {
        const char* args;
        const char* input;
    };
    const Case cases[] = {
        {"--password-stdin", ""},         // no line to read
        {"--port 70000", ""},             // not a port
        {"--colour red", ""},             // unknown option
        {"--pin-stdin", "12ab\n"},        // a PIN is digits
        {"--pin-stdin", "123\n"},         // 4 to 8 of them
        {"--pin-stdin --pin-clear", "1234\n"},
        {"--baud 14400", ""},             // a rate the port does not set
        {"--baud fast", ""},
        {"--flow-control xon", ""},       // none or rtscts only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Run(c.args, c.input), 2);
    }
    TDataModule1 store(m_db);
    auto row = store.LoadSettings();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->port, "");
    EXPECT_EQ(row->flg, 0);
    EXPECT_EQ(row->baudText, "");
    EXPECT_FALSE(row->hardwareFlowControl);
    // A refused rate names the rates the port sets.
    EXPECT_EQ(Run("--baud 14400", ""), 2);
    EXPECT_NE(err.find("does not set the baud rate 14400; it sets 300, 600"), std::string::npos) << err;
    EXPECT_NE(err.find("921600"), std::string::npos) << err;
}

// The high rates are kept; hardware flow control is off until set, and a database made
// without its column gets one only to turn it on.
TEST_F(KavoSettingsTest, HighRatesAndFlowControl)
{
    auto hasColumn = [this] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(m_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_table_info('S_User') WHERE name = 'rtscts'", -1, &stmt, nullptr);
        const bool has = sqlite3_step(stmt) == SQLITE_ROW;
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return has;
    };
    for (const char* rate : {"230400", "460800", "921600", "56000"}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(Run(std::string("--baud ") + rate, ""), 0) << err;
        TDataModule1 store(m_db);
        EXPECT_EQ(store.LoadSettings()->baudText, rate);
    }
    EXPECT_EQ(Run("", ""), 0);
    EXPECT_NE(out.find("rtscts=0\n"), std::string::npos) << out;
    EXPECT_EQ(Run("--flow-control none", ""), 0);
    EXPECT_FALSE(hasColumn());
    EXPECT_EQ(Run("--flow-control rtscts", ""), 0);
    EXPECT_TRUE(hasColumn());
    EXPECT_EQ(Run("", ""), 0);
    EXPECT_NE(out.find("rtscts=1\n"), std::string::npos) << out;
    {
        TDataModule1 store(m_db);
        EXPECT_TRUE(store.LoadSettings()->hardwareFlowControl);
    }
    EXPECT_EQ(Run("--flow-control none --baud 9600", ""), 0);
    TDataModule1 store(m_db);
    const auto row = store.LoadSettings();
    EXPECT_FALSE(row->hardwareFlowControl);
    EXPECT_EQ(row->baudText, "9600");
}

// Another user (root on a service install, or the same user after losing the key) changes
// the port: the password stays as stored, the tool says why it cannot read it, and the owner
// of the key still logs in with it.
TEST_F(KavoSettingsTest, ChangeUnderAnotherKeyKeepsThePassword)
{
    UseKeyOf("service-user");
    ASSERT_EQ(Run("--user op --password-stdin --server 10.1.2.3 --port 8080 --com /dev/ttyUSB0 --baud 9600",
                  "s3cret\n"),
              0);
    const auto stored = StoredPassword();
    ASSERT_EQ(stored.second, 1);

    UseKeyOf("root");
    for (const char* args : {"--com /dev/ttyUSB1", "--server 10.9.9.9 --port 8081", ""}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(Run(args, ""), 0);
        EXPECT_EQ(StoredPassword(), stored);
        EXPECT_NE(err.find("记住的密码无法用本用户的密钥读取"), std::string::npos) << err;
        EXPECT_NE(err.find("--password-stdin"), std::string::npos) << err;
    }
    EXPECT_NE(out.find("pwd=(unreadable)"), std::string::npos) << out;

    UseKeyOf("service-user");
    TDataModule1 store(m_db);
    auto row = store.LoadSettings();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->password, "s3cret");
    EXPECT_FALSE(row->passwordUnreadable);
    EXPECT_EQ(row->comPort, "/dev/ttyUSB1");
    EXPECT_EQ(row->serverAddress, "10.9.9.9");
    EXPECT_EQ(row->port, "8081");
    EXPECT_EQ(row->userName, "op");

    // The owner of the key changes a field: nothing to say, the password stays readable.
    EXPECT_EQ(Run("--baud 115200", ""), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(StoredPassword(), stored);

    // Setting it again under the other key, or forgetting it, is what changes it.
    UseKeyOf("root");
    EXPECT_EQ(Run("--password-stdin", "new one\n"), 0);
    EXPECT_EQ(err, "");
    TDataModule1 again(m_db);
    row = again.LoadSettings();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->password, "new one");
    EXPECT_EQ(Run("--forget-password", ""), 0);
    EXPECT_EQ(StoredPassword(), (std::pair<std::string, int>{"", 0}));
}

// A database from before the PIN (no simpin column) gets the column when a PIN is set; the
// PIN is kept protected (never in the file, never printed), the row's other columns stay
// as they were, and --pin-clear removes it.
TEST_F(KavoSettingsTest, SimPinIsKeptProtectedBesideTheRow)
{
    ASSERT_EQ(Run("--user op --password-stdin --server 10.1.2.3 --port 8080 --com /dev/ttyUSB0 --baud 115200",
                  "s3cret\n"),
              0);
    const auto password = StoredPassword();
    {
        TDataModule1 store(m_db);
        auto row = store.LoadSettings();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->simPin, "");  // the older database has no column for it
    }
    EXPECT_EQ(Run("", ""), 0);
    EXPECT_NE(out.find("simpin=\n"), std::string::npos) << out;

    ASSERT_EQ(Run("--pin-stdin", "75319\r\n"), 0);
    EXPECT_EQ(Run("", ""), 0);
    EXPECT_NE(out.find("simpin=***\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("75319"), std::string::npos) << out;
    std::ifstream file(m_db, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("75319"), std::string::npos);
    {
        TDataModule1 store(m_db);
        auto row = store.LoadSettings();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->simPin, "75319");
        EXPECT_EQ(row->userName, "op");
        EXPECT_EQ(row->password, "s3cret");
        EXPECT_EQ(row->serverAddress, "10.1.2.3");
        EXPECT_EQ(row->port, "8080");
        EXPECT_EQ(row->comPort, "/dev/ttyUSB0");
        EXPECT_EQ(row->baudText, "115200");
    }
    EXPECT_EQ(StoredPassword(), password);

    // Another user's key cannot read it: shown as such, and the client gets no PIN.
    UseKeyOf("root");
    EXPECT_EQ(Run("", ""), 0);
    EXPECT_NE(out.find("simpin=(unreadable)"), std::string::npos) << out;
    UseKeyOf("config");

    // The password's line first, then the PIN's.
    ASSERT_EQ(Run("--password-stdin --pin-stdin", "other\n8642\n"), 0);
    {
        TDataModule1 store(m_db);
        auto row = store.LoadSettings();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->password, "other");
        EXPECT_EQ(row->simPin, "8642");
    }

    ASSERT_EQ(Run("--pin-clear", ""), 0);
    TDataModule1 store(m_db);
    auto row = store.LoadSettings();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->simPin, "");
    EXPECT_EQ(row->password, "other");
}

// The service link's settings lie in a table of their own: an older database keeps S_User
// as it is. The signing secret is kept protected like the password and never printed.
TEST_F(KavoSettingsTest, ServiceLinkSettingsAreKeptBesideTheRow)
{
    const std::vector<std::string> columns = UserColumns();
    kavo::test::TestCa ca;
    const std::string caFile = m_dir + "/ca.pem";
    ca.WriteCert(caFile);
    const std::string secret = "my-shared-secret-0123";

    ASSERT_EQ(Run("--user op --password-stdin --server https://sms.example.com:8443 --ca-file " + caFile
                      + " --signing-secret-stdin --extra-fields on --modem-name 'SIM 1'",
                  "pw\n" + secret + "\r\n"),
              0)
        << err;
    EXPECT_EQ(UserColumns(), columns);
    TSettingsRow row = Row();
    EXPECT_EQ(row.serverAddress, "https://sms.example.com:8443");
    EXPECT_EQ(row.password, "pw");
    EXPECT_EQ(row.caFile, caFile);
    EXPECT_EQ(row.signingSecret, secret);
    EXPECT_TRUE(row.extraFields);
    EXPECT_EQ(row.modemName, "SIM 1");

    EXPECT_EQ(Run("", ""), 0);
    for (const std::string& line : {"cafile=" + caFile + "\n", std::string("signsecret=***\n"),
                                   std::string("extrafields=on\n"), std::string("modemname=SIM 1\n")})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_EQ((out + err).find(secret), std::string::npos);
    std::ifstream file(m_db, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos);

    // Another user's key cannot open the secret: said, and the client gets none.
    UseKeyOf("root");
    EXPECT_EQ(Run("", ""), 0);
    EXPECT_NE(out.find("signsecret=(unreadable)"), std::string::npos) << out;
    EXPECT_TRUE(Row().signingSecretUnreadable);
    EXPECT_EQ(Row().signingSecret, "");
    UseKeyOf("config");

    // A short secret is taken with a warning; each setting goes back to its default alone.
    ASSERT_EQ(Run("--signing-secret-stdin", "short\n"), 0);
    EXPECT_NE(err.find("fewer than 16"), std::string::npos) << err;
    EXPECT_EQ(Row().signingSecret, "short");
    ASSERT_EQ(Run("--signing-secret-clear --extra-fields off", ""), 0);
    row = Row();
    EXPECT_EQ(row.signingSecret, "");
    EXPECT_FALSE(row.extraFields);
    EXPECT_EQ(row.caFile, caFile);
    EXPECT_EQ(row.modemName, "SIM 1");
    ASSERT_EQ(Run("--ca-file '' --modem-name ''", ""), 0);
    row = Row();
    EXPECT_EQ(row.caFile, "");
    EXPECT_EQ(row.modemName, "");
    EXPECT_EQ(row.password, "pw");
    EXPECT_EQ(UserColumns(), columns);
}

// From an HTTPS service to a plain one: taken, with a warning that says what is lost; none
// between plain addresses, or to HTTPS.
TEST_F(KavoSettingsTest, PlainServerAfterHttpsIsWarnedOf)
{
    kavo::test::TestCa ca;
    const std::string caFile = m_dir + "/ca.pem";
    ca.WriteCert(caFile);
    ASSERT_EQ(Run("--server https://sms.example.com --ca-file " + caFile, ""), 0) << err;
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;

    ASSERT_EQ(Run("--server http://sms.example.com:8080", ""), 0) << err;
    EXPECT_NE(err.find("kavo-settings: warning: --server http://sms.example.com:8080 is not HTTPS: the password "
                       "and the messages go unencrypted; cafile=" + caFile + " is kept but not used (it was "
                       "https://sms.example.com)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(Row().serverAddress, "http://sms.example.com:8080");

    // A plain host name is HTTP as well; the CA file, still kept, is said.
    ASSERT_EQ(Run("--server sms.example.com --port 80", ""), 0) << err;
    EXPECT_NE(err.find("is not HTTPS"), std::string::npos) << err;
    ASSERT_EQ(Run("--ca-file '' --server http://sms.example.com", ""), 0) << err;
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    ASSERT_EQ(Run("--server HTTPS://sms.example.com", ""), 0) << err;
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;
}

TEST_F(KavoSettingsTest, BadServiceLinkSettingsAreRefused)
{
    const std::string notPem = m_dir + "/not.pem";
    std::ofstream(notPem) << "just text\n";
    const struct {
        std::string args;
        std::string input;
        std::string says;
    } cases[] = {
        {"--ca-file " + m_dir + "/missing.pem", "", "missing.pem"},
        {"--ca-file " + notPem, "", "no PEM certificate"},
        {"--ca-file", "", "Usage"},
        {"--extra-fields maybe", "", "Usage"},
        {"--signing-secret-stdin", "\n", "empty"},
        {"--signing-secret-stdin", "", "Usage"},
        {"--signing-secret-stdin --signing-secret-clear", "secret-secret-secret\n", "Usage"},
        {"--server ftp://sms.example.com", "", "https://HOST"},
        {"--server https://user@sms.example.com", "", "https://HOST"},
        {"--server 'https://sms.example.com/?a=1'", "", "https://HOST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(Run(c.args, c.input), 2);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    const TSettingsRow row = Row();
    EXPECT_EQ(row.caFile, "");
    EXPECT_EQ(row.signingSecret, "");
    EXPECT_FALSE(row.extraFields);
    EXPECT_EQ(row.serverAddress, "");
}

} // namespace
