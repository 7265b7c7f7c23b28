// The AT exchange: Find over raw answer bytes, and the exchanges on a real pseudo-terminal
// where the test plays the modem on the master side.
#include "modem/at_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

void Pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The modem's side of the line and an open port on the other side.
class ModemLine {
public:
    ModemLine()
    {
        char name[128] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty failed";
        port.SetParams(name, 115200, 0, 8, 1);
        if (port.Open() != 0)
            ADD_FAILURE() << "port did not open";
    }
    ~ModemLine()
    {
        port.Close();
        ::close(m_master);
        ::close(m_slave);
    }
    ModemLine(const ModemLine&) = delete;
    ModemLine& operator=(const ModemLine&) = delete;

    void Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // One command as the modem receives it, up to its carriage return (and line feed).
    std::string ReceiveCommand()
    {
        std::string got;
        const auto start = Clock::now();
        while (MsSince(start) < 3000) {
            pollfd pfd {m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 50) != 1)
                continue;
            char c;
            if (::read(m_master, &c, 1) == 1)
                got += c;
            if (got.ends_with("\r\n"))
                break;
        }
        return got;
    }
    int Waiting() const
    {
        int n = -1;
        ::ioctl(m_slave, FIONREAD, &n);
        return n;
    }
    void AwaitWaiting() const
    {
        const auto start = Clock::now();
        while (Waiting() == 0 && MsSince(start) < 3000)
            Pause(10);
    }

    CWin32Port port;

private:
    int m_master = -1;
    int m_slave = -1;
};

// Numbered records in the shape of a PDU listing.
std::string Listing(size_t count)
{
    std::string s;
    for (int i = 1; s.size() < count; ++i)
        s += "+CMGL: " + std::to_string(i) + ",0,,24\r\n0891683108200105F0040D91683118" + std::to_string(1000 + i)
            + "F30000\r\n";
    s.resize(count);
    return s;
}

}  // namespace

// Lines that modems send unasked, and answer lines that look like them.
TEST(UnsolicitedLines, ClassifiedByTheTable)
{
    const struct {
        const char* line;
        const char* command;  // whose answer is being read
        LineKind kind;
    } rows[] = {
        {"+CMTI: \"SM\",3", "", LineKind::NewMessage},
        {"+CMTI: \"ME\",12", "AT+CMGR=1\r\n", LineKind::NewMessage},
        {"RDY", "", LineKind::Boot},
        {"START", "", LineKind::Boot},
        {"+CFUN: 1", "", LineKind::Boot},
        {"+CPIN: READY", "", LineKind::Boot},
        {"SMS DONE", "", LineKind::Boot},
        {"^BOOT:12345,0,0,0,72", "", LineKind::Boot},
        {"^SYSSTART", "", LineKind::Boot},
        {"Call Ready", "", LineKind::Boot},
        {"^RSSI:17", "", LineKind::Status},
        {"^HCSQ:\"LTE\",45,50,120,20", "", LineKind::Status},
        {"^MODE:5,4", "", LineKind::Status},
        {"^DSFLOWRPT:0000003C,00000000,00000000,0000000000000000,0000000000000000,0000000000000000", "",
         LineKind::Status},
        {"+CDSI: \"SM\",4", "", LineKind::NewMessage},
        {"+CREG: 1", "", LineKind::Status},
        {"+CGREG: 5,\"1A2B\",\"0000C3D4\"", "", LineKind::Status},
        {"RING", "", LineKind::Status},
        {"+CLIP: \"13900000000\",129", "", LineKind::Status},
        {"+CFUN: 0", "", LineKind::Status},
        {"+QIND: \"csq\",20,99", "", LineKind::Status},
        {"*PSUTTZ: 2026,12,14,12,0,0,\"+32\",0", "", LineKind::Status},
        {"  ^RSSI:9 ", "", LineKind::Status},
        // The answer to the command whose name the line carries.
        {"+CPIN: READY", "AT+CPIN?\r\n", LineKind::Answer},
        {"+CPIN: SIM PIN", "AT+CPIN?\r\n", LineKind::Answer},
        {"+CREG: 0,1", "AT+CREG?\r\n", LineKind::Answer},
        {"+CFUN: 1", "AT+CFUN?\r\n", LineKind::Answer},
        // Answers, echoes, PDUs, results.
        {"+CSQ: 20,99", "AT+CSQ\r\n", LineKind::Answer},
        {"+CMGL: 1,0,,24", "AT+CMGL=0\r\n", LineKind::Answer},
        {"0891683108200105F0040D91683118", "AT+CMGL=0\r\n", LineKind::Answer},
        {"460001234567890", "AT+CIMI\r\n", LineKind::Answer},
        {"AT+CSQ", "AT+CSQ\r\n", LineKind::Answer},
        {"OK", "", LineKind::Answer},
        {"+CMS ERROR: 500", "", LineKind::Answer},
        {"", "", LineKind::Answer},
        {"RINGS", "", LineKind::Answer},
        {"RDY2", "", LineKind::Answer},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ClassifyLine(row.line, row.command), row.kind) << row.line << " / " << row.command;
}

TEST(CMMSPacket, Find)
{
    const struct {
        std::string text;
        const char* token;
        int length;
        int result;
    } rows[] = {
        {"\r\nOK\r\n", "OK", 0, 0},
        {"\r\nOK\r\n", "OK", 6, 0},
        {"\r\nO", "OK", 0, -1},                       // ends after the letter O
        {"\r\nOK\r\n", "", 0, -1},                    // empty token
        {"", "OK", 0, -1},                            // empty answer
        {"\r\nOK", "OK", 3, -1},                      // token partly beyond the length
        {"\r\nOK", "OK", 4, 0},
        {std::string("\r\n\0\0OK", 6), "OK", 6, 0},   // zero bytes inside the length
        {std::string("\r\n\0OK", 5), "OK", 0, -1},    // no length: ends at the first zero
        {"\r\nOK\r\n", "OK", -1, -1},
        {"OK", "OK", 2, 0},
        {"OK", "OKAY", 0, -1},
        {"OOK", "OK", 0, 0},
        {"\r\n+CMS ERROR: 321\r\n", "+CMS ERROR", 0, 0},
        {"\r\n+CMS ERROR: 321\r\n", "OK", 0, -1},
        {"\r\n+CMTI: \"SM\",3\r\n", "+CMTI: \"SM\"", 0, 0},
        {"\r\n+CMTI: \"ME\",3\r\n", "+CMTI: \"SM\"", 0, -1},
        {"\r\n> ", "\r\n> ", 0, 0},
    };
    CMMSPacket packet;
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << '"' << ::testing::PrintToString(row.text) << "\" "
                                          << row.token << " " << row.length);
        EXPECT_EQ(packet.Find(row.text.c_str(), row.token, row.length), row.result);
    }
}

struct ShortCase {
    const char* name;
    const char* answer;   // nullptr: the modem stays silent
    bool succeeds;
};

void PrintTo(const ShortCase& c, std::ostream* os)
{
    *os << c.name;
}

class ShortExchangeTest : public ::testing::TestWithParam<ShortCase> {};

// Only "OK" counts; an error answer fails the step exactly like silence.
TEST_P(ShortExchangeTest, SucceedsOnlyOnOk)
{
    ModemLine line;
    std::string command;
    std::thread modem([&] {
        command = line.ReceiveCommand();
        if (GetParam().answer)
            line.Send(GetParam().answer);
    });
    char answer[128];
    std::memset(answer, 'X', sizeof answer);
    const auto start = Clock::now();
    const int n = ShortExchange(line.port, "AT+CMGF=0\r\n", 500, answer);
    const long took = MsSince(start);
    modem.join();

    // A silent modem is judged after the whole wait: 500 ms and a read's span.
    if (!GetParam().answer) {
        EXPECT_GE(took, 2400);
    }

    EXPECT_EQ(command, "AT+CMGF=0\r\n");
    CMMSPacket packet;
    EXPECT_EQ(n > 0 && packet.Find(answer, "OK", n) == 0, GetParam().succeeds);
    const std::string expected = GetParam().answer ? GetParam().answer : "";
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(answer, n), expected);
    EXPECT_EQ(std::string(answer + n, sizeof answer - n), std::string(sizeof answer - n, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Answers, ShortExchangeTest,
                         ::testing::Values(ShortCase {"Ok", "\r\nOK\r\n", true},
                                           ShortCase {"Error", "\r\nERROR\r\n", false},
                                           ShortCase {"CmeError", "\r\n+CME ERROR: 10\r\n", false},
                                           ShortCase {"Silent", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShortExchange, ClosedPortGivesMinus1)
{
    CWin32Port port;
    char answer[128];
    EXPECT_EQ(ShortExchange(port, "AT\r\n", 0, answer), -1);
}

TEST(SingleRead, WritesTheCommandAndReadsOnceWithoutClearing)
{
    ModemLine line;
    const std::string reply = "\r\n+CPMS: 3,30,3,30,3,30\r\n\r\nOK\r\n";
    std::string command;
    std::thread modem([&] {
        command = line.ReceiveCommand();
        line.Send(reply);
    });
    std::vector<char> buffer(kListingBufferSize, 'x');
    const int n = SingleRead(line.port, "AT+CPMS=\"SM\"\r\n", buffer.data(), kListingBufferSize);
    modem.join();

    EXPECT_EQ(command, "AT+CPMS=\"SM\"\r\n");
    ASSERT_EQ(n, static_cast<int>(reply.size()));
    EXPECT_EQ(std::string(buffer.data(), n), reply);
    EXPECT_EQ(buffer[n], 'x');
}

// A listing in three bursts is collected whole. It ends with its final result; one that
// never gets it ends when the line has been silent for 2 s.
TEST(CollectListing, ListingInThreeBurstsIsCollectedWhole)
{
    for (const std::string end : {"\r\nOK\r\n", "\r\n+CMGL"}) {
        SCOPED_TRACE(::testing::PrintToString(end));
        const bool final = end.find("OK") != std::string::npos;
        ModemLine line;
        const std::string listing = Listing(9000 - end.size()) + end;
        Clock::time_point lastBurst;
        std::thread modem([&] {
            line.Send(listing.substr(0, 3000));
            Pause(700);
            line.Send(listing.substr(3000, 3000));
            Pause(700);
            lastBurst = Clock::now();
            line.Send(listing.substr(6000));
        });
        // The caller has written the command.
        line.AwaitWaiting();
        std::vector<char> buffer(kListingBufferSize, '\0');
        const int n = CollectListing(line.port, buffer.data(), kListingBufferSize);
        modem.join();

        ASSERT_EQ(n, 9000);
        EXPECT_TRUE(std::string(buffer.data(), n) == listing);
        const long quiet = MsSince(lastBurst);
        if (final) {
            EXPECT_LT(quiet, 1000);
        } else {
            EXPECT_GE(quiet, 1900);
            EXPECT_LT(quiet, 4500);
        }
    }
}

// The excess is read off the line and dropped; not one byte lands behind the buffer.
TEST(CollectListing, ListingLongerThanTheBufferFillsItExactly)
{
    for (const int size : {1000, kListingBufferSize}) {
        SCOPED_TRACE(size);
        ModemLine line;
        const std::string listing = Listing(static_cast<size_t>(size) + 5000) + "\r\nOK\r\n";
        // More than the line holds at once: the modem sends while the port reads.
        std::thread modem([&] { line.Send(listing); });
        line.AwaitWaiting();

        constexpr int guard = 64;
        std::vector<char> region(static_cast<size_t>(size) + guard, 'G');
        const int n = CollectListing(line.port, region.data(), size);
        modem.join();
        EXPECT_EQ(n, size);
        EXPECT_TRUE(std::string(region.data(), size) == listing.substr(0, size));
        EXPECT_EQ(std::string(region.data() + size, guard), std::string(guard, 'G'));
        EXPECT_EQ(line.Waiting(), 0);
    }
}

TEST(CollectListing, SilentFirstReadEndsTheCollection)
{
    ModemLine line;
    char buffer[256];
    const auto start = Clock::now();
    EXPECT_EQ(CollectListing(line.port, buffer, sizeof buffer), 0);
    // One silent poll, not two.
    EXPECT_LT(MsSince(start), 3500);
}

TEST(CollectListing, ClosedPortGivesNegative)
{
    CWin32Port port;
    char buffer[256];
    EXPECT_LT(CollectListing(port, buffer, sizeof buffer), 0);
}

// An answer split at any byte is collected whole, and the exchange ends on its final result,
// not after the 500 ms wait.
TEST(ShortExchange, AnswerSplitAtEveryByteIsCollectedWhole)
{
    const std::string reply = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
    ModemLine line;
    for (size_t cut = 1; cut < reply.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::thread modem([&] {
            line.ReceiveCommand();
            line.Send(reply.substr(0, cut));
            Pause(30);
            line.Send(reply.substr(cut));
        });
        char answer[128];
        const auto start = Clock::now();
        const int n = ShortExchange(line.port, "AT+CSQ\r\n", 500, answer);
        const long took = MsSince(start);
        modem.join();
        // The carriage return ends the line; a line feed still on its way is left behind.
        const size_t whole = cut == reply.size() - 1 ? reply.size() - 1 : reply.size();
        ASSERT_EQ(n, static_cast<int>(whole));
        EXPECT_EQ(std::string(answer, n), reply.substr(0, whole));
        EXPECT_LT(took, 450);
    }
}

// "OK" inside a PDU line ends nothing: the read goes on to the modem's own result.
TEST(SingleRead, ResultCodeInsideAPduLineDoesNotEndTheAnswer)
{
    ModemLine line;
    const std::string pduPart = "\r\n+CMGR: 0,,24\r\n0891683108OK200105F0\r\n";
    std::thread modem([&] {
        line.ReceiveCommand();
        line.Send(pduPart);
        Pause(300);
        line.Send("\r\nOK\r\n");
    });
    std::vector<char> buffer(kListingBufferSize, '\0');
    const auto start = Clock::now();
    const int n = SingleRead(line.port, "AT+CMGR=1\r\n", buffer.data(), kListingBufferSize);
    const long took = MsSince(start);
    modem.join();
    EXPECT_EQ(std::string(buffer.data(), n), pduPart + "\r\nOK\r\n");
    EXPECT_GE(took, 280);
}

// An answer that completes just inside its bound (500 ms and a read's span) counts; one just
// outside it does not, and it is no answer to the next command either.
TEST(ShortExchange, SlowAnswerInsideAndOutsideItsBound)
{
    const struct {
        int delayMs;
        bool answered;
    } rows[] = {{2300, true}, {2800, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.delayMs);
        ModemLine line;
        std::thread modem([&] {
            line.ReceiveCommand();
            Pause(row.delayMs);
            line.Send("\r\nOK\r\n");
        });
        char answer[128];
        const int n = ShortExchange(line.port, "AT+CMGF=0\r\n", 500, answer);
        modem.join();
        CMMSPacket packet;
        EXPECT_EQ(n > 0 && packet.Find(answer, "OK", n) == 0, row.answered);

        // The next command is judged on its own answer.
        std::thread next([&] {
            line.ReceiveCommand();
            line.Send("\r\nERROR\r\n");
        });
        const int m = ShortExchange(line.port, "AT+CIMI\r\n", 500, answer);
        next.join();
        EXPECT_EQ(std::string(answer, m > 0 ? m : 0), "\r\nERROR\r\n");
    }
}

// A modem whose answers take long gets a longer read span, its own: after an answer of 1.5 s,
// or one that came after its read had given up (found before the next command), an answer
// of 2.6 s is still its command's; without that modem's notes it is not, nor after a slow
// answer to a command that waits long anyway (a PIN). The span never passes its bound.
TEST(ShortExchange, SpanGrowsWithThisModemsAnswerTimes)
{
    const struct {
        const char* name;
        int earlierMs;     // the answer before, -1: none
        int earlierWaitMs;
        bool withNotes;
        bool answered;     // the 2.6 s answer
    } rows[] = {
        {"after a slow answer", 1500, 0, true, true},
        {"after a late answer", 2800, 0, true, true},
        {"first of the modem", -1, 0, true, false},
        {"another modem's notes", 1500, 0, false, false},
        {"after a PIN's slow answer", 1500, 5000, true, false},
    };
    CMMSPacket packet;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ModemLine line;
        ExchangeNotes notes;
        ExchangeNotes* used = row.withNotes ? &notes : nullptr;
        char answer[128];
        if (row.earlierMs >= 0) {
            std::thread modem([&] {
                line.ReceiveCommand();
                Pause(row.earlierMs);
                line.Send("\r\nOK\r\n");
            });
            const int n = ShortExchange(line.port, "AT+CMGF=0\r\n", row.earlierWaitMs, answer, used);
            modem.join();
            EXPECT_EQ(n > 0 && packet.Find(answer, "OK", n) == 0, row.earlierMs < kReadSpanMs + row.earlierWaitMs);
        }
        std::thread modem([&] {
            line.ReceiveCommand();
            Pause(2600);
            line.Send("\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
        });
        const int n = ShortExchange(line.port, "AT+CSQ\r\n", 0, answer, used);
        modem.join();
        EXPECT_EQ(n > 0 && packet.Find(answer, "+CSQ: 20,99", n) == 0, row.answered);
    }

    AnswerTimes times;
    EXPECT_EQ(times.SpanMs(), kReadSpanMs);
    times.Note(1800);
    EXPECT_EQ(times.SpanMs(), 3600);
    times.Note(9000);
    EXPECT_EQ(times.SpanMs(), kLongestReadSpanMs);
    for (int i = 0; i < 5; ++i)
        times.NoteLate();
    EXPECT_EQ(times.SpanMs(), kLongestReadSpanMs);
}

// What comes after the final result is the next reader's; an indication that came before
// the command or inside the answer is noted, one that follows the answer is not. So is a
// message the modem hands over directly, whole, also when its PDU line (longer than what the
// drain before a command keeps of a stale line) was still coming when the command went out.
TEST(ShortExchange, IndicationsAroundAnAnswer)
{
    const std::string indication = "\r\n+CMTI: \"SM\",3\r\n";
    const std::string pdu = "0891683108200105F0040D91683109000000F1000880211341520423044F60597D"
                            "4E16754C4E16754C4E16754C4E16754C4E16754C4E16754C";
    const std::string pushed = "\r\n+CMT: ,52\r\n" + pdu + "\r\n";
    const std::string report = "\r\n+CDS: 25\r\n" + pdu + "\r\n";
    const std::string csq = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
    const struct {
        const char* name;
        std::string before;  // waiting before the command is written
        std::string reply;
        std::string answer;  // what the exchange returns
        bool noted;
        std::string left;    // what the next read finds
        std::vector<std::string> pushed = {};  // noted whole
    } rows[] = {
        {"after the answer", "", "\r\nOK\r\n" + indication, "\r\nOK\r\n", false, indication},
        {"inside the answer", "", "\r\n+CSQ: 20,99\r\n" + indication + "\r\nOK\r\n",
         "\r\n+CSQ: 20,99\r\n\r\nOK\r\n", true, ""},
        {"before the command", indication, "\r\nOK\r\n", "\r\nOK\r\n", true, ""},
        {"nowhere", "", "\r\nOK\r\n", "\r\nOK\r\n", false, ""},
        {"pushed before the command", pushed, csq, csq, false, "", {pushed}},
        {"pushed, its PDU line still coming", pushed.substr(0, 40), pushed.substr(40) + csq, csq, false, "", {pushed}},
        {"pushed inside the answer", "", "\r\n+CSQ: 20,99\r\n" + pushed + report + "\r\nOK\r\n", csq, false, "",
         {pushed, report}},
        {"pushed after the answer", "", csq + pushed, csq, false, pushed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ModemLine line;
        if (!row.before.empty()) {
            line.Send(row.before);
            line.AwaitWaiting();
        }
        std::thread modem([&] {
            line.ReceiveCommand();
            line.Send(row.reply);
        });
        char answer[128];
        ExchangeNotes notes;
        const int n = ShortExchange(line.port, "AT+CSQ\r\n", 500, answer, &notes);
        modem.join();
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(answer, n), row.answer);
        EXPECT_EQ(std::string(answer + n), "");  // nothing of the rest is left in the answer
        EXPECT_EQ(notes.newMessage, row.noted);
        EXPECT_EQ(std::vector<std::string>(notes.pushed.begin(), notes.pushed.end()), row.pushed);
        Pause(50);
        char rest[512] = {};
        const int r = line.port.ReadWaiting(rest, sizeof rest);
        EXPECT_EQ(std::string(rest, r > 0 ? static_cast<size_t>(r) : 0), row.left);
    }
}

// A push whose PDU line is still coming when an answer's wait ends is no part of that
// answer and is not cut there: the next reader frames it whole once the rest is in.
TEST(ShortExchange, PushStillComingAtTheAnswersEndIsFramedWholeLater)
{
    const std::string pdu = "0891683108200105F0040D91683109000000F1000880211341520423044F60597D"
                            "4E16754C4E16754C4E16754C4E16754C4E16754C4E16754C";
    const std::string pushed = "\r\n+CMT: ,52\r\n" + pdu + "\r\n";
    ModemLine line;
    std::thread modem([&] {
        line.ReceiveCommand();
        line.Send(pushed.substr(0, 40));  // and no answer
    });
    char answer[128];
    ExchangeNotes notes;
    const int n = ShortExchange(line.port, "AT+CMGR=1\r\n", 0, answer, &notes);
    modem.join();
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(notes.pushed.empty());
    line.Send(pushed.substr(40));
    line.AwaitWaiting();
    TakeWaiting(line.port, &notes);
    EXPECT_EQ(std::vector<std::string>(notes.pushed.begin(), notes.pushed.end()), std::vector<std::string>{pushed});
}

// A status line between any two lines of an answer, or several at once, is taken out: the
// answer is byte for byte what a quiet modem gives, and it ends on its own final result. A
// boot line inside is noted; the answer that names its own command keeps that line.
TEST(AnswerReader, UnsolicitedLinesAreTakenOutOfAnswers)
{
    const std::string pdu = "0891683108200105F0040D91683109000000F1000880211341520423044F60597D";
    const struct {
        const char* command;
        std::string quiet;  // the answer of a quiet modem
    } rows[] = {
        {"AT+CSQ\r\n", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT+CMGR=1\r\n", "\r\n+CMGR: 0,,24\r\n" + pdu + "\r\n\r\nOK\r\n"},
        {"AT+CMGS=20\r\n", "\r\n> "},
        {"AT+CPIN?\r\n", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+CMGD=1\r\n", "\r\n+CMS ERROR: 321\r\n"},
    };
    const std::string status = "\r\n^RSSI:9\r\n";
    const std::string boot = "\r\nSMS DONE\r\n";
    for (const auto& row : rows) {
        // Every place between two lines, then all of them at once.
        std::vector<size_t> places = {0};
        for (size_t at = row.quiet.find("\r\n"); at != std::string::npos; at = row.quiet.find("\r\n", at + 2))
            if (at + 2 < row.quiet.size())
                places.push_back(at + 2);
        for (size_t p = 0; p <= places.size(); ++p) {
            std::string flooded = row.quiet;
            for (size_t k = places.size(); k-- > 0;)
                if (p == places.size() || k == p)
                    flooded.insert(places[k], k == 0 ? boot : status);
            SCOPED_TRACE(flooded);
            ModemLine line;
            std::thread modem([&] {
                line.ReceiveCommand();
                line.Send(flooded);
            });
            char answer[512] = {};
            ExchangeNotes notes;
            const int n = SingleRead(line.port, row.command, answer, sizeof answer, &notes);
            modem.join();
            ASSERT_GE(n, 0);
            EXPECT_EQ(std::string(answer, static_cast<size_t>(n)), row.quiet);
            EXPECT_EQ(notes.boot, p == 0 || p == places.size());
            EXPECT_FALSE(notes.newMessage);
        }
    }
}
