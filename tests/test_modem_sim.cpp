// The modem simulator on its own: a plain terminal client on its pseudo-terminal, and its
// PDU builder checked against hand-made vectors and the suite's decoder.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modem/codepage.h"
#include "modem/pdu_codec.h"
#include "tests/fixtures/modem_sim.h"

using namespace std::chrono_literals;

extern char** environ;

namespace {

// A raw client on the slave side, as a terminal program would be.
class Terminal {
public:
    explicit Terminal(const std::string& path)
    {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0) {
            termios tio{};
            tcgetattr(m_fd, &tio);
            cfmakeraw(&tio);
            tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~Terminal()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    void Send(const std::string& text) { ASSERT_EQ(write(m_fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // Everything that arrives within first and then until the line has been quiet for quiet.
    std::string Receive(std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds first = 2000ms)
    {
        std::string out;
        for (;;) {
            pollfd pfd{m_fd, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(out.empty() ? first.count() : quiet.count())) <= 0)
                return out;
            char buf[4096];
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // Everything that arrives within span, on a line that never falls quiet.
    std::string ReceiveFor(std::chrono::milliseconds span)
    {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + span;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd pfd{m_fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                return out;
            char buf[4096];
            ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    std::string Ask(const std::string& command, std::chrono::milliseconds quiet = 300ms)
    {
        Send(command);
        return Receive(quiet);
    }
    // For answers that are expected to stay away.
    std::string AskSilent(const std::string& command)
    {
        Send(command);
        return Receive(300ms, 700ms);
    }

private:
    int m_fd = -1;
};

}  // namespace

TEST(ModemSim, EchoUntilAteAndBackWithAte1AndAtz)
{
    ModemSim sim;
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.Ask("AT\r\n"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(t.Ask("ATE\r\n"), "ATE\r\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CSQ\r\n"), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    EXPECT_EQ(t.Ask("ATE1\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CSMS=1\r\n"), "AT+CSMS=1\r\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n");
    EXPECT_EQ(t.Ask("ATE0\r"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(sim.IndicationMode(), 1);
    EXPECT_EQ(t.Ask("ATZ\r\n"), "\r\nOK\r\n");
    EXPECT_TRUE(sim.Echo());
    EXPECT_EQ(sim.IndicationMode(), 0);
    EXPECT_EQ(t.Ask("AT+FOO\r\n"), "AT+FOO\r\r\nERROR\r\n");
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"AT", "ATE", "AT+CSQ", "ATE1", "AT+CSMS=1", "ATE0",
                                                        "AT+CNMI=1,1,0,2,1", "ATZ", "AT+FOO"}));
    EXPECT_EQ(sim.CountOf("AT+C"), 3);
    EXPECT_NE(sim.RawInput().find("AT+CSQ\r\n"), std::string::npos);
}

// What SMS tools ask first (gammu, for one, picks its character sets from the lists).
TEST(ModemSim, AnswersTheQueriesOfSmsTools)
{
    ModemSim sim;
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t.Ask("ATE0\r"), "ATE0\r\r\nOK\r\n");
    const std::pair<const char*, const char*> cases[] = {
        {"AT+CMEE=1\r", "\r\nOK\r\n"},
        {"AT+CSCS=?\r", "\r\n+CSCS: (\"GSM\",\"IRA\",\"UCS2\")\r\n\r\nOK\r\n"},
        {"AT+CSCS=\"UCS2\"\r", "\r\nOK\r\n"},
        {"AT+CSCS?\r", "\r\n+CSCS: \"UCS2\"\r\n\r\nOK\r\n"},
        {"AT+CSCS=\"KOI8\"\r", "\r\nERROR\r\n"},
        {"AT+CFUN=1\r", "\r\nOK\r\n"},
        {"AT+CFUN?\r", "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
        {"AT+CPIN?\r", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+CGMI\r", "\r\nKavo\r\n\r\nOK\r\n"},
    };
    for (const auto& [command, answer] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(t.Ask(command), answer);
    }
}

TEST(ModemSim, ListingReadDeleteAndIndications)
{
    ModemSim::Options options;
    options.echo = false;
    options.capacity = 3;
    ModemSim sim(options);
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.Ask("AT+CMGL=4\r\n"), "\r\nOK\r\n");

    // Indications only once AT+CNMI has switched them on.
    std::vector<int> first = sim.InjectText("+8613912345678", "hello");
    ASSERT_EQ(first, std::vector<int>{1});
    EXPECT_EQ(t.Receive(300ms, 700ms), "");
    EXPECT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(sim.InjectText("10086", "two"), std::vector<int>{2});
    EXPECT_EQ(t.Receive(), "\r\n+CMTI: \"SM\",2\r\n");

    std::string pdu1 = sim.Messages()[0].pdu;
    std::string pdu2 = sim.Messages()[1].pdu;
    auto len = [](const std::string& pdu) { return std::to_string(pdu.size() / 2 - 9); };  // SCA is 8 octets
    std::string unread = t.Ask("AT+CMGL=0\r\n");
    EXPECT_EQ(unread, "\r\n+CMGL: 1,0,," + len(pdu1) + "\r\n" + pdu1 + "\r\n" + "\r\n+CMGL: 2,0,," + len(pdu2) +
                          "\r\n" + pdu2 + "\r\n\r\nOK\r\n");
    // Listed once, the messages are read ones now.
    EXPECT_EQ(t.Ask("AT+CMGL=0\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CMGL=1\r\n"), "\r\n+CMGL: 1,1,," + len(pdu1) + "\r\n" + pdu1 + "\r\n" + "\r\n+CMGL: 2,1,," +
                                          len(pdu2) + "\r\n" + pdu2 + "\r\n\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CPMS=\"SM\"\r\n"), "\r\n+CPMS: 2,3,2,3,2,3\r\n\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CMGR=2\r\n"), "\r\n+CMGR: 1,," + len(pdu2) + "\r\n" + pdu2 + "\r\n\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CMGD=1\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CMGR=1\r\n"), "\r\n+CMS ERROR: 321\r\n");
    // The lowest free index is used again; a full SIM takes nothing.
    EXPECT_EQ(sim.InjectText("10086", "three"), std::vector<int>{1});
    EXPECT_EQ(sim.InjectText("10086", "four"), std::vector<int>{3});
    EXPECT_TRUE(sim.InjectText("10086", "five").empty());
    EXPECT_EQ(sim.MessageCount(), 3);
    EXPECT_TRUE(sim.PlacePdu(130, pdu1));
    EXPECT_TRUE(sim.HasMessage(130));
    EXPECT_FALSE(sim.PlacePdu(130, pdu1));
}

TEST(ModemSim, FaultsNoSimDeafAndReopen)
{
    ModemSim::Options options;
    options.echo = false;
    ModemSim sim(options);
    {
        Terminal t(sim.SlavePath());
        ASSERT_TRUE(t.ok());
        sim.SetFault("AT+CIMI", ModemSim::FaultKind::Error, 0, 1, 1);  // only the second time
        EXPECT_EQ(t.Ask("AT+CIMI\r\n"), "\r\n460001234567890\r\n\r\nOK\r\n");
        EXPECT_EQ(t.Ask("at+cimi\r\n"), "\r\nERROR\r\n");
        EXPECT_EQ(t.Ask("AT+CIMI\r\n"), "\r\n460001234567890\r\n\r\nOK\r\n");
        sim.SetFault("AT+CSQ", ModemSim::FaultKind::Silent);
        EXPECT_EQ(t.AskSilent("AT+CSQ\r\n"), "");
        sim.SetFault("AT+CLIP", ModemSim::FaultKind::CmeError, 3);
        EXPECT_EQ(t.Ask("AT+CLIP=1\r\n"), "\r\n+CME ERROR: 3\r\n");
        sim.ClearFaults();
        EXPECT_EQ(t.Ask("AT+CSQ\r\n"), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
        sim.SetSimPresent(false);
        EXPECT_EQ(t.Ask("AT+CIMI\r\n"), "\r\n+CME ERROR: 10\r\n");
        EXPECT_EQ(t.Ask("AT+CMGL=1\r\n"), "\r\n+CME ERROR: 10\r\n");
        sim.SetSimPresent(true);
        sim.SetDeafUntilReset(true);
        EXPECT_EQ(t.AskSilent("AT\r\n"), "");
        EXPECT_EQ(t.AskSilent("ATE\r\n"), "");
        EXPECT_EQ(t.Ask("ATZ\r\n"), "\r\nOK\r\n");
        EXPECT_EQ(t.Ask("ATE\r\n"), "\r\nOK\r\n");
    }
    // The client closed its side; a new one is answered as before.
    Terminal again(sim.SlavePath());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.Ask("AT\r\n"), "\r\nOK\r\n");
}

// A client that ends while it holds the line exclusively (as a killed program does) does
// not leave it busy for the next one.
TEST(ModemSim, ExclusiveUseEndsWithTheClient)
{
    ModemSim sim;
    int fd = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    int exclusive = 0;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    close(fd);
    auto end = std::chrono::steady_clock::now() + 2s;
    do {
        std::this_thread::sleep_for(20ms);
        fd = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);  // root opens it anyway; the flag tells
        ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        close(fd);
    } while (exclusive != 0 && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(exclusive, 0);
}

TEST(ModemSim, SplitAndSlowAnswers)
{
    ModemSim::Options options;
    options.echo = false;
    ModemSim sim(options);
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    sim.SetSplitAnswers(3, 400ms);
    t.Send("AT+CSQ\r\n");
    std::string early = t.Receive(150ms, 2000ms);
    EXPECT_FALSE(early.empty());
    EXPECT_LT(early.size(), std::string("\r\n+CSQ: 20,99\r\n\r\nOK\r\n").size());
    EXPECT_EQ(early + t.Receive(600ms), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");

    sim.SetSplitAnswers(1, 0ms);
    sim.SetAnswerDelay(700ms);
    auto start = std::chrono::steady_clock::now();
    t.Send("AT\r\n");
    EXPECT_EQ(t.Receive(300ms, 300ms), "");
    EXPECT_EQ(t.Receive(300ms, 2000ms), "\r\nOK\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
}

TEST(ModemSim, SendPromptPduAndResult)
{
    ModemSim::Options options;
    options.echo = false;
    ModemSim sim(options);
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    // SMS-SUBMIT to 13800138000, 7-bit "hello": 18 octets after the empty service centre.
    const std::string pdu = "0011000B813108108300F00000A705E8329BFD06";
    EXPECT_EQ(t.Ask("AT+CMGS=19\r"), "\r\n> ");
    EXPECT_EQ(t.Ask(pdu + "\x1a\r\n"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    ASSERT_EQ(sim.SentPdus(), std::vector<std::string>{pdu});
    ModemSim::Decoded d = ModemSim::Decode(pdu);
    EXPECT_TRUE(d.ok && d.submit);
    EXPECT_EQ(d.number, "13800138000");
    EXPECT_EQ(d.numberType, 0x81);
    EXPECT_EQ(d.text, "hello");
    // A length that does not match the PDU is refused.
    EXPECT_EQ(t.Ask("AT+CMGS=18\r"), "\r\n> ");
    EXPECT_EQ(t.Ask(pdu + "\x1a\r\n"), "\r\n+CMS ERROR: 304\r\n");
    sim.SetFault(ModemSim::kSendPdu, ModemSim::FaultKind::Error);
    EXPECT_EQ(t.Ask("AT+CMGS=19\r"), "\r\n> ");
    EXPECT_EQ(t.Ask(pdu + "\x1a\r\n"), "\r\nERROR\r\n");
    EXPECT_EQ(sim.SentPdus().size(), 1u);
    EXPECT_EQ(sim.CountOf("0011000B81"), 3);
}

// Two storages as TS 27.005 has them: listing, reading and deleting act on the first,
// received messages land in the third; ATZ brings back the maker's default.
TEST(ModemSim, StoragesOfCpms)
{
    ModemSim::Options options;
    options.echo = false;
    options.storage = "ME";
    ModemSim sim(options);
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    const std::string onSim = ModemSim::BuildDeliver("+8613900000001", "on the SIM", "08123114253032")[0];
    const std::string inPhone = ModemSim::BuildDeliver("+8613900000002", "in the phone", "08123114253032")[0];
    ASSERT_TRUE(sim.PlacePdu(1, onSim));
    ASSERT_TRUE(sim.PlacePdu(1, inPhone, 0, "ME"));

    EXPECT_EQ(t.Ask("AT+CPMS?\r"), "\r\n+CPMS: \"ME\",1,30,\"ME\",1,30,\"ME\",1,30\r\n\r\nOK\r\n");
    EXPECT_NE(t.Ask("AT+CMGL=4\r").find(inPhone), std::string::npos);
    // Only the first storage changes: the SIM is read, messages still arrive in the phone.
    EXPECT_EQ(t.Ask("AT+CPMS=\"SM\"\r"), "\r\n+CPMS: 1,30,1,30,1,30\r\n\r\nOK\r\n");
    EXPECT_NE(t.Ask("AT+CMGR=1\r").find(onSim), std::string::npos);
    EXPECT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r"), "\r\nOK\r\n");
    ASSERT_EQ(sim.InjectText("+8613900000003", "new"), std::vector<int>{2});
    EXPECT_EQ(t.Receive(), "\r\n+CMTI: \"ME\",2\r\n");
    EXPECT_EQ(sim.MessageCount("ME"), 2);
    EXPECT_EQ(t.Ask("AT+CMGD=1\r"), "\r\nOK\r\n");
    EXPECT_FALSE(sim.HasMessage(1));
    EXPECT_TRUE(sim.HasMessage(1, "ME"));

    EXPECT_EQ(t.Ask("AT+CPMS=\"SM\",\"SM\",\"SM\"\r"), "\r\n+CPMS: 0,30,0,30,0,30\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.Storages(), (std::vector<std::string>{"SM", "SM", "SM"}));
    ASSERT_EQ(sim.InjectText("+8613900000004", "newer"), std::vector<int>{1});
    EXPECT_EQ(t.Receive(), "\r\n+CMTI: \"SM\",1\r\n");
    EXPECT_EQ(t.Ask("AT+CPMS=\"SR\"\r"), "\r\n+CMS ERROR: 302\r\n");
    EXPECT_EQ(t.Ask("AT+CPMS=?\r"), "\r\n+CPMS: (\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")\r\n\r\nOK\r\n");
    EXPECT_EQ(t.Ask("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(sim.Storages(), (std::vector<std::string>{"ME", "ME", "ME"}));
}

// A modem that does not mark listed messages read: they are listed as unread every time
// until they are read one by one.
TEST(ModemSim, ListingCanLeaveMessagesUnread)
{
    ModemSim::Options options;
    options.echo = false;
    options.listingMarksRead = false;
    ModemSim sim(options);
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(sim.PlacePdu(3, ModemSim::BuildDeliver("+8613900000001", "unread", "08123114253032")[0]));
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_NE(t.Ask("AT+CMGL=0\r").find("+CMGL: 3,0,,"), std::string::npos);
        EXPECT_EQ(t.Ask("AT+CMGL=1\r"), "\r\nOK\r\n");
    }
    EXPECT_NE(t.Ask("AT+CMGR=3\r").find("+CMGR: 0,,"), std::string::npos);
    EXPECT_NE(t.Ask("AT+CMGL=1\r").find("+CMGL: 3,1,,"), std::string::npos);
    sim.SetListingMarksRead(true);
    ASSERT_TRUE(sim.PlacePdu(4, ModemSim::BuildDeliver("+8613900000001", "other", "08123114253032")[0]));
    EXPECT_NE(t.Ask("AT+CMGL=0\r").find("+CMGL: 4,0,,"), std::string::npos);
    EXPECT_EQ(t.Ask("AT+CMGL=0\r"), "\r\nOK\r\n");
}

// A modem that keeps new messages in its own memory until the host picks the SIM as the third
// storage: the first two storages are the SIM's, the third its own, also after ATZ.
TEST(ModemSim, ReceivingStorageOfItsOwn)
{
    ModemSim::Options options;
    options.echo = false;
    options.receiveStorage = "ME";
    ModemSim sim(options);
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(sim.Storages(), (std::vector<std::string>{"SM", "SM", "ME"}));
    EXPECT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r"), "\r\nOK\r\n");
    ASSERT_EQ(sim.InjectText("+8613900000003", "new"), std::vector<int>{1});
    EXPECT_EQ(t.Receive(), "\r\n+CMTI: \"ME\",1\r\n");
    EXPECT_TRUE(sim.HasMessage(1, "ME"));
    EXPECT_EQ(t.Ask("AT+CPMS=\"ME\",\"ME\",\"SM\"\r"), "\r\n+CPMS: 1,30,1,30,0,30\r\n\r\nOK\r\n");
    EXPECT_EQ(t.Ask("ATZ\r"), "\r\nOK\r\n");
    EXPECT_EQ(sim.Storages(), (std::vector<std::string>{"SM", "SM", "ME"}));
}

// Status lines come on an idle line at their period and, with every gap, between any two
// lines of an answer: between a listing's head and its PDU, and before the final result.
TEST(ModemSim, StatusLineFloods)
{
    ModemSim::Options options;
    options.echo = false;
    ModemSim sim(options);
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    const std::string pdu = ModemSim::BuildDeliver("+8613900000001", "flooded", "08123114253032")[0];
    ASSERT_TRUE(sim.PlacePdu(2, pdu));

    sim.SetFlood(20ms);
    const std::string idle = t.ReceiveFor(400ms);
    EXPECT_GE(sim.FloodLinesSent(), 5);
    EXPECT_NE(idle.find("\r\n^RSSI:17\r\n"), std::string::npos);
    EXPECT_NE(idle.find("\r\n^HCSQ:"), std::string::npos);
    EXPECT_EQ(idle.find("OK"), std::string::npos);

    sim.SetFlood(10000ms, true);
    t.ReceiveFor(100ms);
    t.Send("AT+CMGL=4\r");
    const std::string listing = t.ReceiveFor(500ms);
    const size_t head = listing.find("+CMGL: 2,0,,");
    ASSERT_NE(head, std::string::npos) << listing;
    const size_t status = listing.find("\r\n^", head);
    const size_t pduAt = listing.find(pdu, head);
    ASSERT_NE(pduAt, std::string::npos);
    EXPECT_LT(status, pduAt) << listing;  // a status line between the head and its PDU
    EXPECT_LT(listing.find("\r\n^", pduAt), listing.find("OK", pduAt)) << listing;

    sim.SetFlood(0ms);
    t.ReceiveFor(100ms);
    EXPECT_EQ(t.Ask("AT+CMGD=2\r"), "\r\nOK\r\n");
}

// Hand-made SMS-DELIVER vectors and the builder agree; the decoder reads them back.
TEST(ModemSimCodec, BuildsDeliverPdus)
{
    struct Case {
        const char* sender;
        const char* text;
        const char* expected;
    } cases[] = {
        // SCA +8613800100500, first octet 04, OA 13 digits type 91, PID 00, DCS 00,
        // SCTS 08-12-31 14:25:30 +8h, UDL 5, "hello".
        {"+8613912345678", "hello", "0891683108100005F0040D91683119325476F800008021134152032305E8329BFD06"},
        // UCS2 你好.
        {"+8613912345678", "你好", "0891683108100005F0040D91683119325476F8000880211341520323044F60597D"},
        // National number, type 81, odd digit count.
        {"10086", "A", "0891683108100005F00405810180F60000802113415203230141"},
        // Alphanumeric sender "Kavo": 4 septets = 7 semi-octets, type D0; "{" needs the escape.
        {"Kavo", "{", "0891683108100005F00407D0CBB0FD0D000080211341520323021B14"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> pdus = ModemSim::BuildDeliver(c.sender, c.text, "08123114253032");
        ASSERT_EQ(pdus.size(), 1u) << c.text;
        EXPECT_EQ(pdus[0], c.expected) << c.text;
        ModemSim::Decoded d = ModemSim::Decode(pdus[0]);
        EXPECT_TRUE(d.ok);
        EXPECT_FALSE(d.submit);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.timeStamp, "08123114253032");
        EXPECT_EQ(d.number, std::string(c.sender[0] == '+' ? c.sender + 1 : c.sender));
    }
}

TEST(ModemSimCodec, LongTextsBecomeConcatenatedParts)
{
    struct Case {
        std::string text;
        size_t parts;
    } cases[] = {
        {std::string(160, 'a'), 1},
        {std::string(161, 'a'), 2},
        {std::string(153 * 2, 'b'), 2},
        {std::string(153 * 2 + 1, 'b'), 3},
    };
    std::string seventy;
    for (int i = 0; i < 70; ++i)
        seventy += "测";
    std::string seventyOne = seventy + "试";
    for (const Case& c : {cases[0], cases[1], cases[2], cases[3], Case{seventy, 1}, Case{seventyOne, 2}}) {
        std::vector<std::string> pdus = ModemSim::BuildDeliver("+8613912345678", c.text, "", "+8613800100500", 77);
        ASSERT_EQ(pdus.size(), c.parts);
        std::string joined;
        for (size_t i = 0; i < pdus.size(); ++i) {
            ModemSim::Decoded d = ModemSim::Decode(pdus[i]);
            ASSERT_TRUE(d.ok);
            if (c.parts > 1) {
                EXPECT_EQ(d.concatRef, 77);
                EXPECT_EQ(d.concatTotal, static_cast<int>(c.parts));
                EXPECT_EQ(d.concatSeq, static_cast<int>(i + 1));
            } else {
                EXPECT_EQ(d.concatTotal, 0);
            }
            joined += d.text;
        }
        EXPECT_EQ(joined, c.text);
    }
}

// The suite's decoder reads what the simulator builds.
TEST(ModemSimCodec, SuiteDecoderReadsSimulatorPdus)
{
    CSms sms;
    PduFields f;
    std::string pdu = ModemSim::BuildDeliver("+8613912345678", "你好", "08123114253032")[0];
    EXPECT_EQ(sms.DecodePdu(pdu.c_str(), f), 4);
    EXPECT_STREQ(f.number, "8613912345678");
    EXPECT_EQ(std::string(f.text), Utf8ToGbk("你好"));
    EXPECT_STREQ(f.timeStamp, "08123114253032");
}

// ---------------------------------------------------------------- kavo-modemsim

namespace {

std::string ReadLine(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

}  // namespace

// The program on its own: its port, injected messages read by a plain terminal client,
// commands from standard input and from the control socket, and a clean end.
TEST(ModemSimProgram, RunsOnItsOwn)
{
    std::string program = std::string(KAVO_BIN_DIR) + "/kavo-modemsim";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    char dirTemplate[] = "/tmp/kavo-modemsim-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    std::string link = dir + "/modem";
    std::string control = dir + "/control.sock";

    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {program, "--link", link, "--control", control};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);

    std::string port = ReadLine(out[0]);
    EXPECT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), port);

    {
        Terminal t(link);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.Ask("ATE0\r\n"), "ATE0\r\r\nOK\r\n");
        EXPECT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r\n"), "\r\nOK\r\n");

        std::string command = "sms +8613912345678 你好 world\n";
        ASSERT_EQ(write(in[1], command.data(), command.size()), static_cast<ssize_t>(command.size()));
        EXPECT_EQ(ReadLine(out[0]), "ok");
        EXPECT_EQ(t.Receive(), "\r\n+CMTI: \"SM\",1\r\n");

        int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control.c_str());
        ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string lines = "sms 10086 second\nnonsense\n";
        ASSERT_EQ(write(sock, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        EXPECT_EQ(ReadLine(sock), "ok");
        EXPECT_EQ(ReadLine(sock), "error unknown command nonsense");

        std::string listing = t.Ask("AT+CMGL=4\r\n", 500ms);
        size_t first = listing.find("\r\n+CMGL: 1,0,,");
        size_t second = listing.find("\r\n+CMGL: 2,0,,");
        ASSERT_NE(first, std::string::npos) << listing;
        ASSERT_NE(second, std::string::npos) << listing;
        std::string pdu = listing.substr(listing.find("\r\n", first + 2) + 2);
        pdu = pdu.substr(0, pdu.find("\r\n"));
        ModemSim::Decoded d = ModemSim::Decode(pdu);
        EXPECT_EQ(d.number, "8613912345678");
        EXPECT_EQ(d.text, "你好 world");

        // End of standard input does not end the program; "quit" does.
        close(in[1]);
        std::string quit = "quit\n";
        ASSERT_EQ(write(sock, quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
        EXPECT_EQ(ReadLine(sock), "ok");
        close(sock);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out[0]);
    struct stat st{};
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    EXPECT_NE(lstat(control.c_str(), &st), 0);
    rmdir(dir.c_str());
}

// ---------------------------------------------------------------- manners of real modems

// A SIM locked by its PIN, a restart with power-on settings and boot lines, and an unplug and
// replug behind the link, as a plain terminal client sees them.
TEST(ModemSimManners, PinRestartAndReplug)
{
    char dirTemplate[] = "/tmp/kavo-modemsim-manners-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    ModemSim::Options options;
    options.echo = false;
    options.pin = "1234";
    options.link = dir + "/usb-modem";
    {
        ModemSim sim(options);
        {
            Terminal t(sim.LinkPath());
            ASSERT_TRUE(t.ok());
            // Locked: the SIM says what it needs and gives nothing away; three wrong PINs
            // would lock it to the PUK, the right one opens it.
            EXPECT_EQ(t.Ask("AT+CPIN?\r\n"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
            EXPECT_EQ(t.Ask("AT+CIMI\r\n"), "\r\n+CME ERROR: 11\r\n");
            EXPECT_EQ(t.Ask("AT+CPIN=\"9999\"\r\n"), "\r\n+CME ERROR: 16\r\n");
            EXPECT_EQ(sim.PinTriesLeft(), 2);
            EXPECT_EQ(t.Ask("AT+CPIN=\"1234\"\r\n"), "\r\nOK\r\n");
            EXPECT_EQ(t.Ask("AT+CPIN?\r\n"), "\r\n+CPIN: READY\r\n\r\nOK\r\n");
            EXPECT_EQ(sim.PinTriesLeft(), 3);
            EXPECT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r\n"), "\r\nOK\r\n");

            // A restart into text mode: silent while it boots, then its boot lines (the SIM
            // locked again), echo on, indications off, and a PDU-mode listing refused.
            ModemSim::PowerOn how;
            how.textMode = true;
            how.bootTime = 1500ms;
            sim.Reboot(how);
            EXPECT_EQ(t.AskSilent("AT\r\n"), "");
            EXPECT_EQ(t.Receive(300ms, 2000ms), "\r\nRDY\r\n\r\n+CFUN: 1\r\n\r\n+CPIN: SIM PIN\r\n\r\nSMS DONE\r\n");
            EXPECT_TRUE(sim.Echo());
            EXPECT_TRUE(sim.TextMode());
            EXPECT_EQ(sim.IndicationMode(), 0);
            EXPECT_EQ(sim.SimLockState(), "SIM PIN");
            EXPECT_EQ(t.Ask("AT+CPIN=1234\r\n"), "AT+CPIN=1234\r\r\nOK\r\n");
            ASSERT_FALSE(sim.InjectText("+8613912345678", "text mode").empty());
            EXPECT_EQ(t.Ask("AT+CMGL=1\r\n"), "AT+CMGL=1\r\r\n+CMS ERROR: 302\r\n");
            const std::string listing = t.Ask("AT+CMGL=\"ALL\"\r\n");
            EXPECT_NE(listing.find("+CMGL: 1,\"REC UNREAD\",\"8613912345678\",,\""), std::string::npos) << listing;
            EXPECT_NE(listing.find("\r\ntext mode\r\n"), std::string::npos) << listing;

            // Unplugged: the line hangs up under the client and the link goes away.
            const std::string first = sim.SlavePath();
            sim.Unplug();
            EXPECT_FALSE(sim.Plugged());
            struct stat st{};
            EXPECT_NE(lstat(sim.LinkPath().c_str(), &st), 0);
            EXPECT_EQ(t.Receive(100ms, 1000ms), "");  // EOF or EIO at once, nothing more
            ASSERT_FALSE(sim.InjectText("+8613912345678", "while away").empty());

            // Back on a new pseudo-terminal behind the same link, started afresh.
            ModemSim::PowerOn quiet;
            quiet.bootLines.clear();
            sim.Replug(quiet);
            EXPECT_TRUE(sim.Plugged());
            EXPECT_NE(sim.SlavePath(), first);
            char target[256] = {};
            ASSERT_GT(readlink(sim.LinkPath().c_str(), target, sizeof target - 1), 0);
            EXPECT_EQ(std::string(target), sim.SlavePath());
        }
        Terminal again(sim.LinkPath());
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again.Ask("AT+CPIN=\"1234\"\r\n"), "AT+CPIN=\"1234\"\r\r\nOK\r\n");
        EXPECT_EQ(sim.MessageCount(), 2);  // what came meanwhile is kept
    }
    rmdir(dir.c_str());
}

// A restart or a silence that comes with a chosen command: the command is lost with the
// restart, or it runs and its answer breaks off after some lines; a modem gone deaf hears
// nothing but "ATZ".
TEST(ModemSimManners, RestartOrSilenceAtAChosenCommand)
{
    ModemSim::Options options;
    options.echo = false;
    ModemSim sim(options);
    const std::string pdu = ModemSim::BuildDeliver("+8613912345678", "kept", "08123114253032")[0];
    ASSERT_TRUE(sim.PlacePdu(1, pdu, 1));
    ASSERT_TRUE(sim.PlacePdu(2, pdu, 1));
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());

    // The second read: lost, only the boot lines come; the delete before it still ran.
    ModemSim::PowerOn huawei;
    huawei.bootLines = {"^SYSSTART"};
    sim.RebootAt("at+cmgr", 2, huawei);
    EXPECT_NE(t.Ask("AT+CMGR=1\r\n").find(pdu), std::string::npos);
    EXPECT_EQ(t.Ask("AT+CMGD=1\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT+CMGR=2\r\n"), "\r\n^SYSSTART\r\n");
    EXPECT_TRUE(sim.Echo());
    EXPECT_EQ(sim.MessageCount(), 1);

    // A listing that breaks off after its first head line and PDU, without boot lines.
    ModemSim::PowerOn quiet;
    quiet.bootLines.clear();
    sim.RebootAt("AT+CMGL", 1, quiet, 2);
    const int tpduLength = static_cast<int>(pdu.size()) / 2 - (std::stoi(pdu.substr(0, 2), nullptr, 16) + 1);
    EXPECT_EQ(t.Ask("AT+CMGL=4\r\n"),
              "AT+CMGL=4\r\r\n+CMGL: 2,1,," + std::to_string(tpduLength) + "\r\n" + pdu + "\r\n");

    // Deaf from the second signal query on, until the reset.
    sim.DeafAt("AT+CSQ", 2);
    EXPECT_NE(t.Ask("AT+CSQ\r\n").find("+CSQ: 20,99"), std::string::npos);
    EXPECT_EQ(t.AskSilent("AT+CSQ\r\n"), "");
    EXPECT_EQ(t.AskSilent("AT\r\n"), "");
    EXPECT_EQ(t.Ask("ATZ\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(t.Ask("AT\r\n"), "\r\nOK\r\n");  // the reset set its own echo
}

// The same manners through the program's control socket.
TEST(ModemSimProgram, RestartUnplugAndPinOnCommand)
{
    const std::string program = std::string(KAVO_BIN_DIR) + "/kavo-modemsim";
    char dirTemplate[] = "/tmp/kavo-modemsim-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string link = dir + "/modem";
    const std::string control = dir + "/control.sock";

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {program, "--link", link, "--control", control, "--no-echo", "--pin", "4321"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    ASSERT_GT(pid, 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    const std::string first = ReadLine(out[0]);

    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control.c_str());
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto command = [sock](const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(write(sock, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    {
        Terminal t(link);
        ASSERT_TRUE(t.ok());
        command("pin state");
        EXPECT_EQ(ReadLine(sock), "SIM PIN 3");
        EXPECT_EQ(ReadLine(sock), "ok");
        EXPECT_EQ(t.Ask("AT+CPIN=4321\r\n"), "\r\nOK\r\n");

        command("reboot text boot RDY;SMS DONE");
        EXPECT_EQ(ReadLine(sock), "ok");
        EXPECT_EQ(t.Receive(), "\r\nRDY\r\n\r\nSMS DONE\r\n");
        EXPECT_EQ(t.Ask("AT+CMGF?\r\n"), "AT+CMGF?\r\r\n+CMGF: 1\r\n\r\nOK\r\n");

        command("unplug");
        EXPECT_EQ(ReadLine(sock), "ok");
        struct stat st{};
        EXPECT_NE(lstat(link.c_str(), &st), 0);
    }
    command("replug pdu boot RDY");
    const std::string port = ReadLine(sock);
    EXPECT_EQ(ReadLine(sock), "ok");
    ASSERT_EQ(port.rfind("port /dev/pts/", 0), 0u) << port;
    EXPECT_NE(port.substr(5), first);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ("port " + std::string(target), port);
    {
        Terminal t(link);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.Receive(), "\r\nRDY\r\n");
        EXPECT_EQ(t.Ask("AT+CPIN?\r\n"), "AT+CPIN?\r\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    }
    command("pin 12");
    EXPECT_EQ(ReadLine(sock).rfind("error", 0), 0u);

    command("quit");
    EXPECT_EQ(ReadLine(sock), "ok");
    close(sock);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(out[0]);
    rmdir(dir.c_str());
}
