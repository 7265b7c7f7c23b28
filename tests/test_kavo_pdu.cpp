// kavo-pdu run as a process: JSON lines for PDUs and garbage, and the port test tool's PDU.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class KavoPdu : public testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kavo-pdu-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        for (const char* name : {"/in", "/out", "/err"})
            unlink((m_dir + name).c_str());
        rmdir(m_dir.c_str());
    }

    Result Run(const std::vector<std::string>& args, const std::string& input = "")
    {
        const std::string program = std::string(KAVO_BIN_DIR) + "/kavo-pdu";
        std::ofstream(m_dir + "/in", std::ios::binary) << input;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (m_dir + "/in").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (m_dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (m_dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        Result r;
        pid_t pid;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return r;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadFile(m_dir + "/out");
        r.err = ReadFile(m_dir + "/err");
        return r;
    }

    std::string m_dir;
};

TEST_F(KavoPdu, OneJsonObjectPerLine)
{
    const std::string input =
        // published "hellohello", with the "\r" of a modem line
        "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37\r\n"
        "\n"
        "hello world\n"
        "0004\n"
        "123\n"
        // part 1 of 2 of UCS2 "你好世界", IE 08 ref 1234
        "00440B913108108300F00008802113415203230B060804123402014F60597D\n"
        // 7-bit: a, quote, line feed, backslash (escape 1B 2F)
        "00040B913108108300F0000080211341520323" "05619162F302\n"
        // alphanumeric sender, then a stray octet after the user data
        "00040DD049B7F93D6D4E01000080211341520323" "05E8329BFD06FF\n"
        // user data shorter than TP-UDL
        "00040B913108108300F0000080211341520323" "0AE8329BFD06\n"
        // 8-bit data with control bytes and a byte that is no GBK
        "00040B913108108300F0000480211341520323030001FF";
    const Result r = Run({}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"sender\":\"27838890001\",\"scts\":\"99032915165908\",\"pid\":0,\"dcs\":0,\"length\":10,"
              "\"text\":\"hellohello\",\"text_hex\":\"68656C6C6F68656C6C6F\",\"concat\":null}\n"
              "{\"error\":\"empty line\"}\n"
              "{\"error\":\"not hexadecimal\"}\n"
              "{\"error\":\"too short: the PDU ends before TP-UDL\"}\n"
              "{\"error\":\"odd number of hex digits\"}\n"
              "{\"sender\":\"13800138000\",\"scts\":\"08123114253032\",\"pid\":0,\"dcs\":8,\"length\":4,"
              "\"text\":\"你好\",\"text_hex\":\"C4E3BAC3\",\"concat\":{\"ref\":4660,\"ref_bits\":16,\"total\":2,\"seq\":1}}\n"
              "{\"sender\":\"13800138000\",\"scts\":\"08123114253032\",\"pid\":0,\"dcs\":0,\"length\":4,"
              "\"text\":\"a\\\"\\n\\\\\",\"text_hex\":\"61220A5C\",\"concat\":null}\n"
              "{\"error\":\"data after the user data\"}\n"
              "{\"error\":\"user data shorter than TP-UDL says\"}\n"
              "{\"sender\":\"13800138000\",\"scts\":\"08123114253032\",\"pid\":0,\"dcs\":4,\"length\":3,"
              "\"text\":\"\\u0000\\u0001?\",\"text_hex\":\"0001FF\",\"concat\":null}\n");
}

TEST_F(KavoPdu, AlphanumericSenderInUtf8)
{
    // "Kavo_SMS" in GSM septets; 8-bit "€" (GBK 80) leaves as UTF-8.
    const Result r = Run({}, "00040ED0CBB0FD1D9936A70004802113415203230180\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"sender\":\"Kavo_SMS\",\"scts\":\"08123114253032\",\"pid\":0,\"dcs\":4,\"length\":1,"
              "\"text\":\"€\",\"text_hex\":\"80\",\"concat\":null}\n");
}

TEST_F(KavoPdu, SubmitWritesThePortTestPdu)
{
    const Result r = Run({"--submit", "13800138000", "端口测试【Brenvik】"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "0011000B813108108300F00008A71A"
              "7AEF53E36D4B8BD53010004200720065006E00760069006B3011\n");
}

TEST_F(KavoPdu, SubmitRefusesWhatDoesNotFit)
{
    std::string seventyOne;
    for (int i = 0; i < 71; ++i)
        seventyOne += "你";
    const std::vector<std::vector<std::string>> refused = {
        {"--submit", "10086", seventyOne},
        {"--submit", "+8613800138000", "a"},
        {"--submit", "1234567890123456", "a"},
        {"--submit", "", "a"},
        {"--submit", "10086"},
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : "");
        const Result r = Run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    std::string seventy = seventyOne.substr(3);
    EXPECT_EQ(Run({"--submit", "10086", seventy}).status, 0);
}

}  // namespace
