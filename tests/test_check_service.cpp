// kavo-settings --check-service as a process: one login over the stored link to a stub service
// on 127.0.0.1, over HTTP and HTTPS, signed or not; what it says and its exit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/test_ca.h"
#include "tests/process_support.h"

namespace fs = std::filesystem;

namespace {

using kavo::test::HttpStub;
using kavo::test::RunTool;
using kavo::test::ToolRun;

class CheckServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kavo-check-service-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        db = dir + "/smsdatabase.mdb";
        fs::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", db);
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        kavo::test::KeepLoopbackOffProxy();
        ca.WriteCert(dir + "/ca.pem");
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(dir);
    }

    // The settings as an operator fills them: the password (and secret) on standard input.
    void Fill(const std::string& options, const std::string& input)
    {
        const std::string command = KAVO_BIN_DIR "/kavo-settings --db '" + db + "' " + options + " > /dev/null";
        FILE* in = popen(command.c_str(), "w");
        ASSERT_NE(in, nullptr);
        std::fputs(input.c_str(), in);
        ASSERT_EQ(pclose(in), 0) << options;
    }
    ToolRun Check() { return RunTool(KAVO_BIN_DIR "/kavo-settings", {"--db", db, "--check-service"}); }

    std::string dir, db;
    kavo::test::TestCa ca;
};

TEST_F(CheckServiceTest, OneLoginSaysTheLinkAndEndsWithItsExitCode)
{
    HttpStub plain;
    HttpStub secure(ca.Issue({}, {"127.0.0.1"}));
    const std::string http = "--server 127.0.0.1 --port " + std::to_string(plain.port());
    const std::string https = "--server https://127.0.0.1:" + std::to_string(secure.port()) + "/";
    const struct {
        const char* what;
        std::string options;
        std::string input;
        int exit;
        std::vector<std::string> said;
    } cases[] = {
        {"plain, accepted", http + " --user operator --password-stdin --ca-file ''", "secret\n", 0,
         {"service=http://127.0.0.1:" + std::to_string(plain.port()) + "/\n", "tls=none (plain HTTP)\n",
          "signature=none (requests unsigned)\n", "login=accepted\n"}},
        {"wrong password", "--password-stdin", "wrong\n", 3, {"login=refused: 用户名或密码错误\n"}},
        {"nobody listens", "--server 127.0.0.1 --port " + std::to_string(kavo::test::ClosedLoopbackPort())
                               + " --password-stdin", "secret\n", 1, {"login=failed: Internet"}},
        {"private CA", https + " --ca-file '" + dir + "/ca.pem'", "", 0,
         {"tls=verified against the CA file " + dir + "/ca.pem\n", "login=accepted\n"}},
        {"the system's store does not know the CA", "--ca-file ''", "", 1,
         {"tls=failed against the system's certificate store\n", "login=failed: HTTPS证书验证失败: 127.0.0.1"}},
        {"signed", "--ca-file '" + dir + "/ca.pem' --signing-secret-stdin", "shared-secret-0123456789\n", 0,
         {"signature=HMAC-SHA256 (X-Kavo-Timestamp, X-Kavo-Signature)\n", "login=accepted\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fill(c.options, c.input);
        const size_t before = plain.RequestCount() + secure.RequestCount();
        const ToolRun run = Check();
        EXPECT_EQ(run.exit, c.exit) << run.out << run.err;
        for (const std::string& line : c.said)
            EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
        // One login at most, and the password never shown.
        EXPECT_LE(plain.RequestCount() + secure.RequestCount(), before + 1);
        EXPECT_EQ((run.out + run.err).find("secret\n"), std::string::npos);
    }
    // The signed login carried the signature headers.
    const std::vector<kavo::test::StubRequest> signedOnes = secure.Requests();
    ASSERT_FALSE(signedOnes.empty());
    EXPECT_TRUE(signedOnes.back().HasHeader("X-Kavo-Signature"));
    EXPECT_FALSE(signedOnes.front().HasHeader("X-Kavo-Signature"));
}

TEST_F(CheckServiceTest, IncompleteSettingsAreSaidWithoutARequest)
{
    HttpStub plain;
    Fill("--server 127.0.0.1 --port " + std::to_string(plain.port()) + " --user operator", "");
    const ToolRun run = Check();
    EXPECT_EQ(run.exit, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("pwd"), std::string::npos) << run.err;
    EXPECT_EQ(plain.RequestCount(), 0u);
    // Not mixed with changes.
    EXPECT_EQ(RunTool(KAVO_BIN_DIR "/kavo-settings", {"--db", db, "--check-service", "--user", "x"}).exit, 2);
}

} // namespace
