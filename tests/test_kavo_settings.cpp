// kavo-settings as a process: the settings row of a server's receiving client is filled
// without windows, the password protected and never on the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "client/datamodul.h"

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

    // Runs the tool with stdin fed from text; returns its exit status.
    int Run(const std::string& args, const std::string& input)
    {
        const std::string in = m_dir + "/stdin";
        std::ofstream(in) << input;
        const std::string command =
            std::string(KAVO_BIN_DIR) + "/kavo-settings --db " + m_db + " " + args + " < " + in + " > /dev/null";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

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
}

} // namespace
