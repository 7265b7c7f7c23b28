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
        // part 1 of 2 of UCS2 "你好世界", IE 08 ref 1234, from the blocked sender
        "00440B913108108300F00008802113415203230B060804123402014F60597D\n"
        // 7-bit: a, quote, line feed, backslash (escape 1B 2F)
        "00040B913108108300F0000080211341520323" "05619162F302\n"
        // alphanumeric sender, then the storage's padding after the user data
        "00040DD049B7F93D6D4E01000080211341520323" "05E8329BFD06FF\n"
        // the same with another octet after the user data
        "00040DD049B7F93D6D4E01000080211341520323" "05E8329BFD0600\n"
        // user data shorter than TP-UDL
        "00040B913108108300F0000080211341520323" "0AE8329BFD06\n"
        // 8-bit data with control bytes and a byte that is no GBK
        "00040B913108108300F0000480211341520323030001FF";
    const Result r = Run({}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"type\":\"deliver\",\"sender\":\"27838890001\",\"scts\":\"99032915165908\",\"pid\":0,\"dcs\":0,"
              "\"data\":\"text\",\"length\":10,\"text\":\"hellohello\",\"text_hex\":\"68656C6C6F68656C6C6F\","
              "\"concat\":null,\"client\":\"forward\",\"mobile\":\"27838890001\"}\n"
              "{\"error\":\"empty line\",\"client\":\"keep\",\"cause\":\"undecodable\"}\n"
              "{\"error\":\"not hexadecimal\",\"client\":\"keep\",\"cause\":\"undecodable\"}\n"
              "{\"error\":\"too short: the PDU ends before TP-UDL\",\"client\":\"keep\",\"cause\":\"undecodable\"}\n"
              "{\"error\":\"odd number of hex digits\",\"client\":\"keep\",\"cause\":\"undecodable\"}\n"
              "{\"type\":\"deliver\",\"sender\":\"13800138000\",\"scts\":\"08123114253032\",\"pid\":0,\"dcs\":8,"
              "\"data\":\"text\",\"length\":4,\"text\":\"你好\",\"text_hex\":\"C4E3BAC3\","
              "\"concat\":{\"ref\":4660,\"ref_bits\":16,\"total\":2,\"seq\":1},"
              "\"client\":\"skip\",\"cause\":\"blocked-sender\"}\n"
              "{\"type\":\"deliver\",\"sender\":\"13800138000\",\"scts\":\"08123114253032\",\"pid\":0,\"dcs\":0,"
              "\"data\":\"text\",\"length\":4,\"text\":\"a\\\"\\n\\\\\",\"text_hex\":\"61220A5C\",\"concat\":null,"
              "\"client\":\"skip\",\"cause\":\"blocked-sender\"}\n"
              "{\"type\":\"deliver\",\"sender\":\"InfoSMS\",\"scts\":\"08123114253032\",\"pid\":0,\"dcs\":0,"
              "\"data\":\"text\",\"length\":5,\"text\":\"hello\",\"text_hex\":\"68656C6C6F\",\"concat\":null,"
              "\"client\":\"forward\",\"mobile\":\"InfoSMS\"}\n"
              "{\"error\":\"data after the user data\",\"client\":\"keep\",\"cause\":\"undecodable\"}\n"
              "{\"error\":\"user data shorter than TP-UDL says\",\"client\":\"keep\",\"cause\":\"undecodable\"}\n"
              "{\"type\":\"deliver\",\"sender\":\"13800138000\",\"scts\":\"08123114253032\",\"pid\":0,\"dcs\":4,"
              "\"data\":\"8bit\",\"length\":3,\"text\":\"\\u0000\\u0001?\",\"text_hex\":\"0001FF\",\"concat\":null,"
              "\"client\":\"skip\",\"cause\":\"binary-data\"}\n");
}

// A listing or a read answer pasted whole: heads weigh as the client weighs them, and every
// message says what the client does with it.
TEST_F(KavoPdu, SaysWhatTheClientDoesWithAPastedListing)
{
    const std::string input =
        "AT+CMGL=1\r\n"
        // a phone's head that counts 23 for a PDU of 27 octets: the PDU is whole, taken
        "+CMGR: 0,23\r\n"
        "07912374151616F6040B912374786468F300002010701280334009D4E2940A6A01002D\r\n"
        // a status report, a message the phone sent, a line that ends in a stray quote
        "+CMGL: 2,1,,25\r\n"
        "07914306073011F006270B913426565711F7012081111345400120811174054043\r\n"
        "+CMGL: 3,1,,22\r\n"
        "07912480002143651100048121430008FF0C003100320033003400350036\r\n"
        "+CMGL: 5,1,,25\r\n"
        "0791198948004544040C9119894882006200007050307040042206CF35689E9603\"\r\n"
        // a PDU two octets shorter than its TP-UDL and its head
        "+CMGL: 6,1,,12\r\n"
        "00040B913108108300F00000802113415203230AE8329BFD06\r\n"
        // a flash message in UCS2 from a sender with 86, and a blank one
        "+CMGL: 7,1,,29\r\n"
        "0004" "0D91683119325476F8" "0018" "80211341520323" "08" "4F60597D4E16754C\r\n"
        "00040B913108108300F0001880211341520323" "0400200020\r\n"
        "OK\r\n";
    const Result r = Run({}, input);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u) << r.out;  // the echo and "OK" are no messages
    auto has = [&lines](size_t i, const std::string& part) {
        EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i] << " lacks " << part;
    };
    has(0, "\"sender\":\"32478746863\"");
    has(0, "\"text\":\"TEST -@@-\",");
    has(0, "\"client\":\"forward\",\"mobile\":\"32478746863\"}");
    has(1, "{\"type\":\"status-report\",\"recipient\":\"43626575117\"");
    has(1, "\"status\":67,");
    has(1, "\"client\":\"skip\",\"cause\":\"status-report\"}");
    has(2, "{\"type\":\"submit\",\"destination\":\"1234\"");
    has(2, "\"client\":\"keep\",\"cause\":\"outgoing\"}");
    has(3, "\"text\":\"Ok sir\",");
    has(3, "\"client\":\"forward\",\"mobile\":\"919884280026\"}");
    EXPECT_EQ(lines[4], "{\"error\":\"user data shorter than TP-UDL says and the head's length 12 is not the PDU's\","
                        "\"client\":\"keep\",\"cause\":\"undecodable\"}");
    has(5, "\"dcs\":24,\"data\":\"text\",\"length\":8,\"text\":\"你好世界\",");
    has(5, "\"client\":\"forward\",\"mobile\":\"13912345678\"}");
    has(6, "\"client\":\"skip\",\"cause\":\"empty\"}");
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
        {"--submit", "123456789012345678901", "a"},  // 21 digits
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
