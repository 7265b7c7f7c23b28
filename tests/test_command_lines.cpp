// The command lines of kavo-settings, kavo-status and kavosmsd, run as built: every option
// is taken, and every wrong use is refused with the exit code and the words it has always
// had (the usage on standard error, or the one line that says what is wrong).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

// Standard error as expected: the usage alone, a line and then the usage, or only the line.
enum class Err { Usage, LineThenUsage, Line, Nothing };

struct Case {
    std::string program;
    std::vector<std::string> args;  // "@D" stands for the case's own folder
    std::string input;              // standard input
    int code;
    Err err;
    std::string line;     // the line on standard error, without its line feed
    std::string outHas;   // a text standard output holds
    std::string shows;    // a line that kavo-settings shows for the database afterwards
};

std::ostream& operator<<(std::ostream& out, const Case& c)
{
    out << c.program;
    for (const std::string& arg : c.args)
        out << " '" << arg << "'";
    return out;
}

const std::string kDb = "@D/smsdatabase.mdb";

std::vector<Case> Cases()
{
    const std::string baudRates = "300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200, 230400, "
                                  "460800, 921600";
    return {
        // kavo-settings: each option taken.
        {"kavo-settings", {"--db", kDb}, "", 0, Err::Nothing, "", "username=\n", ""},
        {"kavo-settings", {"--data-dir", "@D"}, "", 0, Err::Nothing, "", "database=@D/smsdatabase.mdb\n", ""},
        {"kavo-settings", {"--db", kDb, "--user", "u", "--server", "h", "--port", "80"}, "", 0, Err::Nothing, "", "",
         "serverip=h"},
        {"kavo-settings", {"--db", kDb, "--password", "pw"}, "", 0, Err::Nothing, "", "", "pwd=***"},
        {"kavo-settings", {"--db", kDb, "--password-stdin"}, "pw\n", 0, Err::Nothing, "", "", "flg=1"},
        {"kavo-settings", {"--db", kDb, "--password", "pw", "--forget-password"}, "", 0, Err::Nothing, "", "",
         "flg=0"},
        {"kavo-settings", {"--db", kDb, "--com", "/dev/ttyUSB9", "--baud", "9600"}, "", 0, Err::Nothing, "", "",
         "botelu=9600"},
        {"kavo-settings", {"--db", kDb, "--flow-control", "rtscts"}, "", 0, Err::Nothing, "", "", "rtscts=1"},
        {"kavo-settings", {"--db", kDb, "--pin-stdin"}, "1234\r\n", 0, Err::Nothing, "", "", "simpin=***"},
        {"kavo-settings", {"--db", kDb, "--password-stdin", "--pin-stdin"}, "pw\n12345\n", 0, Err::Nothing, "", "",
         "simpin=***"},
        {"kavo-settings", {"--db", kDb, "--pin-clear"}, "", 0, Err::Nothing, "", "", "simpin="},
        {"kavo-settings", {"--db", kDb, "--ca-file", ""}, "", 0, Err::Nothing, "", "", "cafile="},
        {"kavo-settings", {"--db", kDb, "--signing-secret-stdin"}, "a-secret-of-20-chars\n", 0, Err::Nothing, "", "",
         "signsecret=***"},
        {"kavo-settings", {"--db", kDb, "--signing-secret-stdin"}, "short\n", 0, Err::Line,
         "kavo-settings: a signing secret of fewer than 16 characters is easy to guess", "", "signsecret=***"},
        {"kavo-settings", {"--db", kDb, "--signing-secret-clear"}, "", 0, Err::Nothing, "", "", "signsecret="},
        {"kavo-settings", {"--db", kDb, "--extra-fields", "on"}, "", 0, Err::Nothing, "", "", "extrafields=on"},
        {"kavo-settings", {"--db", kDb, "--modem-name", "K1"}, "", 0, Err::Nothing, "", "", "modemname=K1"},
        {"kavo-settings", {"--scan", "--root", "@D/none", "--baud", "9600", "--probe", "@D/none/ttyX", "--probe-all"},
         "", 1, Err::Nothing, "", "No port answered AT.\n", ""},
        {"kavo-settings", {"--db", kDb, "--check-service"}, "", 2, Err::Line,
         "@D/smsdatabase.mdb: 设置不完整，缺少 username pwd serverip", "", ""},
        // kavo-settings: wrong use.
        {"kavo-settings", {"--bogus", "x"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--bogus"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"x"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db=x"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--root"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--extra-fields"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--modem-name"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--ca-file"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--flow-control"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--flow-control", "xon"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--flow-control", "none", "--flow-control", "rtscts"}, "", 2, Err::Usage, "",
         "", "rtscts=0"},
        {"kavo-settings", {"--db", kDb, "--pin-stdin"}, "123\n", 2, Err::Line,
         "kavo-settings: the PIN must be 4 to 8 digits", "", "simpin="},
        {"kavo-settings", {"--db", kDb, "--pin-stdin"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--pin-stdin", "--pin-clear"}, "1234\n", 2, Err::Usage, "", "", "simpin="},
        // The lines are read in the order of the options: here the password's line is the PIN's.
        {"kavo-settings", {"--db", kDb, "--pin-stdin", "--password-stdin"}, "pw\n12345\n", 2, Err::Line,
         "kavo-settings: the PIN must be 4 to 8 digits", "", "flg=0"},
        {"kavo-settings", {"--db", kDb, "--password-stdin"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--signing-secret-stdin"}, "\n", 2, Err::Line,
         "kavo-settings: the signing secret is empty (--signing-secret-clear removes it)", "", ""},
        {"kavo-settings", {"--db", kDb, "--signing-secret-stdin"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--signing-secret-clear", "--signing-secret-stdin"}, "a-secret-of-20-chars\n",
         2, Err::Usage, "", "", "signsecret="},
        {"kavo-settings", {"--db", kDb, "--ca-file", "@D/none.pem"}, "", 2, Err::Line,
         "kavo-settings: --ca-file @D/none.pem: No such file or directory", "", ""},
        {"kavo-settings", {"--db", kDb, "--ca-file", kDb}, "", 2, Err::Line,
         "kavo-settings: --ca-file @D/smsdatabase.mdb: 不含PEM格式的证书 (no PEM certificate)", "", ""},
        {"kavo-settings", {"--db", kDb, "--extra-fields", "yes"}, "", 2, Err::Usage, "", "", "extrafields=off"},
        {"kavo-settings", {"--db", kDb, "--baud", "12345"}, "", 2, Err::Line,
         "kavo-settings: the port does not set the baud rate 12345; it sets " + baudRates, "", ""},
        {"kavo-settings", {"--scan", "--baud", "12345", "--root", "@D/none"}, "", 2, Err::Line,
         "kavo-settings: the port does not set the baud rate 12345; it sets " + baudRates, "", ""},
        {"kavo-settings", {"--db", kDb, "--port", "70000"}, "", 2, Err::Line,
         "kavo-settings: port must be a number from 0 to 65535", "", "port="},
        {"kavo-settings", {"--db", kDb, "--port", "8o"}, "", 2, Err::Line,
         "kavo-settings: port must be a number from 0 to 65535", "", ""},
        {"kavo-settings", {"--db", kDb, "--server", "https://"}, "", 2, Err::Line,
         "kavo-settings: --server https://: a URL must be http://HOST[:PORT][/PATH/] or https://HOST[:PORT][/PATH/]",
         "", "serverip="},
        {"kavo-settings", {"--db", "a", "--data-dir", "b"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--db", kDb, "--check-service", "--user", "u"}, "", 2, Err::Usage, "", "", "username="},
        {"kavo-settings", {"--scan", "--check-service"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--scan", "--db", kDb}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--scan", "--user", "u"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--scan", "--pin-clear"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--scan", "--flow-control", "none"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--scan", "--extra-fields", "on"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--root", "@D"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--probe", "/dev/ttyS0"}, "", 2, Err::Usage, "", "", ""},
        {"kavo-settings", {"--probe-all"}, "", 2, Err::Usage, "", "", ""},

        // kavo-status: each option taken (no daemon runs: CRITICAL, 2).
        {"kavo-status", {}, "", 2, Err::Nothing, "", "CRITICAL: kavosmsd ", ""},
        {"kavo-status", {"--json"}, "", 2, Err::Nothing, "", "{\"verdict\":\"CRITICAL\",\"exit_code\":2,", ""},
        {"kavo-status", {"--instance", "a", "--max-age", "90s"}, "", 2, Err::Nothing, "", "@D/run/a/", ""},
        {"kavo-status", {"--data-dir", "@D", "--max-age", "2h", "--json"}, "", 2, Err::Nothing, "", "\"verdict\"", ""},
        {"kavo-status", {"--max-age", "5"}, "", 2, Err::Nothing, "", "CRITICAL: kavosmsd ", ""},
        {"kavo-status", {"--prometheus"}, "", 0, Err::Nothing, "", "kavosmsd_up", ""},
        {"kavo-status", {"--prometheus", "one", "two"}, "", 0, Err::Nothing, "", "instance=\"two\"", ""},
        {"kavo-status", {"--prometheus", "--instance", "a"}, "", 0, Err::Nothing, "", "instance=\"a\"", ""},
        // kavo-status: wrong use (UNKNOWN, 3).
        {"kavo-status", {"--bogus"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"-"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {""}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {".bad"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"name"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--instance"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--data-dir"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--max-age"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--max-age", "5x"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--max-age", "-5"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--max-age", ""}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--instance", "a", "--data-dir", "b"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--instance", ".bad"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--prometheus", "--json"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--prometheus", "--instance", "a", "name"}, "", 3, Err::Usage, "", "", ""},
        {"kavo-status", {"--prometheus", "--data-dir", "@D", "name"}, "", 3, Err::Usage, "", "", ""},

        // kavosmsd: each option taken, up to the settings it lacks.
        {"kavosmsd", {"--data-dir", "@D/none"}, "", 2, Err::Line,
         "数据目录不存在: @D/none (用 kavo-settings --data-dir @D/none 填写设置)", "", ""},
        {"kavosmsd", {"--data-dir", "@D", "--instance", "good"}, "", 2, Err::Line,
         "@D/smsdatabase.mdb: 设置不完整，缺少 用户名 (username), 记住的密码 (pwd, flg=1), 服务器地址 (serverip), "
         "端口 (port), 串口 (com), 波特率 (botelu)", "", ""},
        {"kavosmsd", {"--data-dir", "@D", "--trace-at", "@D/no/such/file"}, "", 2, Err::Line,
         "kavosmsd: --trace-at: cannot open the AT trace @D/no/such/file: No such file or directory", "", ""},
        // kavosmsd: wrong use.
        {"kavosmsd", {"--bogus"}, "", 2, Err::LineThenUsage, "kavosmsd: unknown argument: --bogus", "", ""},
        {"kavosmsd", {"x"}, "", 2, Err::LineThenUsage, "kavosmsd: unknown argument: x", "", ""},
        {"kavosmsd", {"--data-dir", "@D", "--bogus"}, "", 2, Err::LineThenUsage, "kavosmsd: unknown argument: --bogus",
         "", ""},
        {"kavosmsd", {"--data-dir"}, "", 2, Err::LineThenUsage, "kavosmsd: --data-dir needs a value", "", ""},
        {"kavosmsd", {"--data-dir", ""}, "", 2, Err::LineThenUsage, "kavosmsd: --data-dir needs a value", "", ""},
        {"kavosmsd", {"--instance"}, "", 2, Err::LineThenUsage, "kavosmsd: --instance needs a value", "", ""},
        {"kavosmsd", {"--instance", ""}, "", 2, Err::LineThenUsage, "kavosmsd: --instance needs a value", "", ""},
        {"kavosmsd", {"--trace-at"}, "", 2, Err::LineThenUsage, "kavosmsd: --trace-at needs a value", "", ""},
        {"kavosmsd", {"--instance", ".x"}, "", 2, Err::LineThenUsage,
         "kavosmsd: --instance: letters, digits and -_.:@ only, not beginning with a dot: .x", "", ""},
        {"kavosmsd", {"--instance", "a/b"}, "", 2, Err::LineThenUsage,
         "kavosmsd: --instance: letters, digits and -_.:@ only, not beginning with a dot: a/b", "", ""},
    };
}

std::string Replace(std::string text, const std::string& folder)
{
    for (size_t at; (at = text.find("@D")) != std::string::npos;)
        text.replace(at, 2, folder);
    return text;
}

std::string Quoted(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CommandLines : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kavo-command-lines-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        fs::create_directories(m_dir / "home");
        fs::create_directories(m_dir / "run");
        fs::copy_file(std::string(KAVO_SOURCE_DIR) + "/cmake/smsdatabase.template.mdb", m_dir / "smsdatabase.mdb");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs program with args and input in the case's own home; the exit code.
    int Run(const std::string& program, const std::vector<std::string>& args, const std::string& input)
    {
        const std::string d = m_dir.string();
        std::ofstream(m_dir / "input", std::ios::binary) << input;
        std::string command = "cd " + Quoted(d) + " && HOME=" + Quoted(d + "/home") + " XDG_CONFIG_HOME="
                              + Quoted(d + "/home/config") + " XDG_DATA_HOME=" + Quoted(d + "/home/data")
                              + " XDG_RUNTIME_DIR=" + Quoted(d + "/run") + " KAVO_RUNTIME_ROOT=" + Quoted(d + "/run")
                              + " " + Quoted(std::string(KAVO_BIN_DIR) + "/" + program);
        for (const std::string& arg : args)
            command += " " + Quoted(Replace(arg, d));
        command += " <input >out 2>err";
        const int status = std::system(command.c_str());
        m_out = ReadAll(m_dir / "out");
        m_err = ReadAll(m_dir / "err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path m_dir;
    std::string m_out, m_err;
};

}  // namespace

TEST_P(CommandLines, TakenOrRefusedAsAlways)
{
    const Case& c = GetParam();
    const std::string d = m_dir.string();
    ASSERT_EQ(Run(c.program, {"--help"}, ""), 0);
    const std::string usage = m_out;
    ASSERT_EQ(usage.rfind("Usage: " + c.program + " ", 0), 0u);

    EXPECT_EQ(Run(c.program, c.args, c.input), c.code) << m_err;
    const std::string line = Replace(c.line, d) + "\n";
    switch (c.err) {
    case Err::Usage: EXPECT_EQ(m_err, usage); break;
    case Err::LineThenUsage: EXPECT_EQ(m_err, line + usage); break;
    case Err::Line: EXPECT_EQ(m_err, line); break;
    case Err::Nothing: EXPECT_EQ(m_err, ""); break;
    }
    if (c.err == Err::Usage || c.err == Err::LineThenUsage) {
        EXPECT_EQ(m_out, "");
    }
    EXPECT_NE(m_out.find(Replace(c.outHas, d)), std::string::npos) << m_out;
    if (!c.shows.empty()) {
        ASSERT_EQ(Run("kavo-settings", {"--db", d + "/smsdatabase.mdb"}, ""), 0) << m_err;
        EXPECT_NE(m_out.find("\n" + c.shows + "\n"), std::string::npos) << m_out;
    }
}

INSTANTIATE_TEST_SUITE_P(ThreePrograms, CommandLines, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.program + "_" + std::to_string(info.index);
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });
