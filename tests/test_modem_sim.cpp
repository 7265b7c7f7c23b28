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

// ---------------------------------------------------------------- dialects of real modules

namespace {

// The final result that ends an answer: "OK", "ERROR", "+CMS ERROR: 303" (empty when none).
std::string FinalResult(const std::string& answer)
{
    if (answer.size() < 4 || answer.compare(answer.size() - 2, 2, "\r\n") != 0)
        return {};
    const size_t start = answer.rfind("\r\n", answer.size() - 3);
    return start == std::string::npos ? std::string() : answer.substr(start + 2, answer.size() - start - 4);
}

// The PDU that follows a "+CMT:" or "+CDS:" head in what arrived.
std::string PushedPdu(const std::string& arrived, const std::string& head)
{
    const size_t at = arrived.find(head);
    if (at == std::string::npos)
        return {};
    const size_t start = arrived.find("\r\n", at) + 2;
    return arrived.substr(start, arrived.find("\r\n", start) - start);
}

// The PDU's length as a "+CMT"/"+CMGR" head gives it: octets after the service centre.
std::string TpduLength(const std::string& pdu)
{
    return std::to_string(pdu.size() / 2 - (std::stoul(pdu.substr(0, 2), nullptr, 16) + 1));
}

const char* const kClientStart[] = {
    "AT+CMGF=0", "AT+CNMI=1,1,0,2,1", "AT+CSMS=1", "AT+CPMS=\"ME\",\"ME\",\"SM\"", "AT+CPMS=\"SM\",\"SM\",\"SM\"",
    "AT+CPMS=\"SM\"",
};

}  // namespace

// Every profile answers the test commands with its module's ranges and refuses, as that module
// does, the start commands of the suite (and other values) that lie outside them.
TEST(ModemSimProfiles, TestAnswersAndRefusals)
{
    struct Row {
        const char* profile;
        const char* cnmi;
        const char* csms;
        const char* cpms;
        std::vector<const char*> start;  // final result of each of kClientStart
        std::vector<std::pair<const char*, const char*>> more;  // command, final result
    };
    const Row rows[] = {
        {"polite", "(0-2),(0-3),(0,2),(0-2),(0,1)", "(0,1)", "(\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")",
         {"OK", "OK", "OK", "OK", "OK", "OK"},
         {{"AT+CMGF=1", "+CMS ERROR: 303"}, {"AT+CNMI=3,1,0,2,1", "+CMS ERROR: 302"}}},
        {"sim800", "(0-3),(0-3),(0,2),(0,1),(0,1)", "(0,1)",
         "(\"SM\",\"ME\",\"SM_P\",\"ME_P\",\"MT\"),(\"SM\",\"ME\",\"SM_P\",\"ME_P\",\"MT\"),(\"SM\",\"ME\",\"SM_P\","
         "\"ME_P\",\"MT\")",
         {"OK", "ERROR", "OK", "OK", "OK", "OK"},
         {{"AT+CNMI=1,1,0,1,1", "OK"}, {"AT+CNMI=3,1,0,1,1", "OK"}, {"AT+CMGF=1", "OK"}}},
        {"a7670", "(0-2),(0-3),(0,2),(0,2),(0,1)", "(0,1)", "(\"SM\",\"ME\",\"SR\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")",
         {"OK", "OK", "OK", "OK", "OK", "OK"},
         {{"AT+CNMI=3,1,0,2,1", "ERROR"}, {"AT+CNMI=1,1,0,1,1", "ERROR"}, {"AT+CPMS=\"SM\",\"SR\"", "ERROR"}}},
        {"m26", "(0-3),(0-3),(0,2,3),(0-2),(0,1)", "(0,128)",
         "(\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\")",
         {"OK", "OK", "+CMS ERROR: 303", "OK", "OK", "OK"},
         {{"AT+CSMS=128", "OK"}, {"AT+CNMI=1,1,3,2,1", "OK"}}},
        {"ec25", "(0-2),(0-3),(0,2),(0-2),(0,1)", "(0,1)",
         "(\"SM\",\"ME\",\"MT\",\"SR\"),(\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\")",
         {"OK", "OK", "OK", "OK", "OK", "OK"},
         {{"AT+CMGR=0", "OK"}, {"AT+CNMI=3,1,0,2,1", "+CMS ERROR: 303"}}},
        {"e173", "(0,1,2),(0,1,2,3),(0,2),(0,1,2),(0,1)", "(0,1)",
         "(\"ME\",\"MT\",\"SM\",\"SR\"),(\"ME\",\"MT\",\"SM\",\"SR\"),(\"ME\",\"MT\",\"SM\",\"SR\")",
         {"OK", "OK", "OK", "OK", "OK", "OK"},
         {{"AT+CPMS=\"SR\"", "OK"}, {"AT+CNMI=3,1,0,2,1", "ERROR"}}},
        {"e3372", "(0,1,2),(0,1,2,3),(0,2),(0,1,2),(0,1)", "(0,1)",
         "(\"SM\",\"ME\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")",
         {"OK", "OK", "OK", "OK", "OK", "ERROR"},
         {{"AT+CPMS=\"SM\",\"SM\"", "ERROR"}, {"AT+CPMS=\"SM\",\"SM\",\"SM\",\"SM\"", "ERROR"}}},
        {"mf626", "(0-3),(0-3),(0-3),(0-2),(0,1)", "(0,1)", "(\"ME\",\"SM\",\"SR\"),(\"ME\",\"SM\"),(\"ME\",\"SM\")",
         {"OK", "OK", "OK", "OK", "OK", "OK"},
         {{"AT+CPMS=\"SM\",\"SM\",\"SR\"", "+CMS ERROR: 302"}}},
        // Started in phase 2+ (AT+CSMS=1 above): direct routing is taken until phase 0.
        {"mc75i", "(0-3),(0,1),(0,2,3),(0,2),(1)", "(0,1)", "(\"ME\",\"SM\",\"MT\"),(\"ME\",\"SM\",\"MT\"),(\"SM\",\"MT\")",
         {"OK", "OK", "OK", "OK", "OK", "OK"},
         {{"AT+CNMI=1,1,0,2,0", "+CMS ERROR: 538"},
          {"AT+CPMS=\"SM\",\"SM\",\"ME\"", "+CMS ERROR: 302"},
          {"AT+CNMI=1,1,0,0,1", "OK"},
          {"AT+CSMS=0", "OK"},
          {"AT+CNMI=1,2,0,0,1", "+CMS ERROR: 538"},
          {"AT+CNMI=1,1,0,2,1", "OK"}}},
        {"telit", "(0-3),(0-3),(0,2),(0-2),(0,1)", "(0,1)", "(\"SM\",\"ME\",\"SR\"),(\"SM\",\"ME\"),(\"SM\",\"ME\")",
         {"OK", "OK", "OK", "OK", "OK", "OK"},
         {{"AT+CPMS=\"SR\"", "OK"}, {"AT+CNMI=1,1,1,2,1", "ERROR"}}},
        {"sara", "(0-2),(0-3),(0-3),(0-2),(0-1)", "(0,1)",
         "(\"MT\",\"ME\",\"SM\",\"BM\",\"SR\"),(\"MT\",\"ME\",\"SM\"),(\"MT\",\"ME\",\"SM\")",
         {"OK", "OK", "OK", "OK", "OK", "OK"},
         {{"AT+CNMI=3,1,0,2,1", "+CMS ERROR: 302"}, {"AT+CPMS=\"MT\",\"MT\",\"MT\"", "OK"}}},
        {"wavecom", "(0-3),(0-3),(0-3),(0,1),(0,1)", "(0,1)", "((\"SM\",\"BM\",\"SR\"),(\"SM\"))",
         {"OK", "+CMS ERROR: 302", "OK", "+CMS ERROR: 302", "+CMS ERROR: 302", "OK"},
         {{"AT+CPMS=\"SM\",\"SM\"", "OK"}, {"AT+CPMS=\"ME\"", "+CMS ERROR: 302"}, {"AT+CNMI=1,1,0,1,1", "OK"}}},
    };
    std::vector<std::string> names;
    for (const Row& row : rows)
        names.push_back(row.profile);
    EXPECT_EQ(ModemSim::ProfileNames(), names) << "every profile has its row";

    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        ModemSim::Options options;
        options.echo = false;
        options.profile = row.profile;
        ModemSim sim(options);
        Terminal t(sim.SlavePath());
        ASSERT_TRUE(t.ok());
        const auto ok = [](const std::string& info) { return "\r\n" + info + "\r\n\r\nOK\r\n"; };
        EXPECT_EQ(t.Ask("AT+CNMI=?\r", 80ms), ok(std::string("+CNMI: ") + row.cnmi));
        EXPECT_EQ(t.Ask("AT+CSMS=?\r", 80ms), ok(std::string("+CSMS: ") + row.csms));
        EXPECT_EQ(t.Ask("AT+CPMS=?\r", 80ms), ok(std::string("+CPMS: ") + row.cpms));
        ASSERT_EQ(row.start.size(), std::size(kClientStart));
        for (size_t k = 0; k < row.start.size(); ++k)
            EXPECT_EQ(FinalResult(t.Ask(std::string(kClientStart[k]) + "\r", 80ms)), row.start[k]) << kClientStart[k];
        for (const auto& [command, result] : row.more)
            EXPECT_EQ(FinalResult(t.Ask(std::string(command) + "\r", 80ms)), result) << command;
    }
}

// Flash messages: handed over as "+CMT: ,<length>" and the PDU where the module does so even
// with <mt> 1, else stored and announced. In phase 2+ the next push waits for AT+CNMA (a
// message to be stored does not), and AT+CNMA with nothing to acknowledge is refused.
TEST(ModemSimProfiles, FlashMessagesAndAcknowledgements)
{
    struct Row {
        const char* profile;
        const char* service;  // AT+CSMS value
        bool pushed;          // the flash message comes as +CMT
        bool waits;           // ...and the next push waits for AT+CNMA
    } rows[] = {
        {"polite", "1", false, false}, {"sim800", "1", true, true}, {"sim800", "0", true, false},
        {"m26", "128", true, false},   {"mc75i", "1", false, false}, {"telit", "1", false, false},
        {"e3372", "1", true, true},
    };
    const std::string stamp = "24061512000032";
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.profile) + " AT+CSMS=" + row.service);
        ModemSim::Options options;
        options.echo = false;
        options.profile = row.profile;
        ModemSim sim(options);
        sim.SetTimeStamp(stamp);
        Terminal t(sim.SlavePath());
        ASSERT_TRUE(t.ok());
        ASSERT_EQ(FinalResult(t.Ask(std::string("AT+CSMS=") + row.service + "\r", 80ms)), "OK");
        ASSERT_EQ(t.Ask("AT+CNMI=1,1,0,0,1\r", 80ms), "\r\nOK\r\n");
        const std::string first = ModemSim::BuildDeliver("+8613900000001", "flash one", stamp, "+8613800100500", 1, 8, 0)[0];
        const std::string second = ModemSim::BuildDeliver("+8613900000002", "flash two", stamp, "+8613800100500", 1, 8, 0)[0];
        const auto cmt = [](const std::string& pdu) { return "\r\n+CMT: ," + TpduLength(pdu) + "\r\n" + pdu + "\r\n"; };

        const std::vector<ModemSim::Delivery> one = sim.InjectFlash("+8613900000001", "flash one");
        ASSERT_EQ(one.size(), 1u);
        if (!row.pushed) {
            EXPECT_EQ(one[0].route, ModemSim::Delivery::Route::Stored);
            EXPECT_EQ(t.Receive(), "\r\n+CMTI: \"" + one[0].storage + "\"," + std::to_string(one[0].index) + "\r\n");
            EXPECT_EQ(ModemSim::Decode(sim.Messages(one[0].storage).at(0).pdu).messageClass, 0);
            EXPECT_EQ(t.Ask("AT+CNMA\r", 80ms), "\r\n+CMS ERROR: 340\r\n");
            continue;
        }
        EXPECT_EQ(one[0].route, ModemSim::Delivery::Route::Pushed);
        EXPECT_EQ(t.Receive(), cmt(first));
        EXPECT_EQ(sim.MessageCount(), 0);

        const std::vector<ModemSim::Delivery> two = sim.InjectFlash("+8613900000002", "flash two");
        if (!row.waits) {
            EXPECT_EQ(two.at(0).route, ModemSim::Delivery::Route::Pushed);
            EXPECT_EQ(t.Receive(), cmt(second));
            EXPECT_EQ(t.Ask("AT+CNMA\r", 80ms), "\r\n+CMS ERROR: 340\r\n");
            EXPECT_EQ(sim.Acknowledgements().size(), 1u);
            continue;
        }
        EXPECT_EQ(two.at(0).route, ModemSim::Delivery::Route::Held);
        EXPECT_TRUE(sim.AwaitingAcknowledgement());
        EXPECT_EQ(sim.HeldBack(), 1);
        EXPECT_EQ(t.Receive(300ms, 500ms), "");
        // An ordinary message is stored and announced meanwhile.
        ASSERT_EQ(sim.InjectText("+8613900000003", "ordinary").size(), 1u);
        EXPECT_NE(t.Receive().find("+CMTI: "), std::string::npos);
        // The acknowledgement lets the held push out at once.
        EXPECT_EQ(t.Ask("AT+CNMA\r"), "\r\nOK\r\n" + cmt(second));
        EXPECT_EQ(t.Ask("AT+CNMA=0\r", 80ms), "\r\nOK\r\n");
        EXPECT_EQ(t.Ask("AT+CNMA\r", 80ms), "\r\n+CMS ERROR: 340\r\n");
        const std::vector<ModemSim::Acknowledgement> acks = sim.Acknowledgements();
        ASSERT_EQ(acks.size(), 3u);
        EXPECT_EQ(acks[0].pdu, first);
        EXPECT_EQ(acks[1].pdu, second);
        EXPECT_EQ(acks[1].command, "AT+CNMA=0");
        EXPECT_EQ(acks[2].pdu, "");
        EXPECT_FALSE(sim.AwaitingAcknowledgement());
        EXPECT_EQ(sim.MessageCount(row.profile == std::string("e3372") ? "ME" : "SM"), 1);  // the ordinary one
    }
}

// A push that is not acknowledged in time: the modem gives up on the host and sets <mt> and
// <ds> to 0 (AT+CNMI? shows it); the network's repeat and later messages are only stored.
TEST(ModemSimProfiles, MissedAcknowledgementSwitchesIndicationsOff)
{
    ModemSim::Options options;
    options.echo = false;
    options.profile = "e173";
    ModemSim sim(options);
    sim.SetAckTimeout(400ms);
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(FinalResult(t.Ask("AT+CSMS=1\r", 80ms)), "OK");
    ASSERT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r", 80ms), "\r\nOK\r\n");

    const auto pushedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(sim.InjectFlash("+8613900000001", "unanswered").at(0).route, ModemSim::Delivery::Route::Pushed);
    ASSERT_EQ(sim.InjectFlash("+8613900000002", "waiting").at(0).route, ModemSim::Delivery::Route::Held);
    EXPECT_NE(t.Receive().find("+CMT: ,"), std::string::npos);
    while (sim.AwaitingAcknowledgement() && std::chrono::steady_clock::now() - pushedAt < 5s)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(std::chrono::steady_clock::now() - pushedAt, 400ms);
    EXPECT_EQ(t.Receive(300ms, 500ms), "");  // nothing more is handed over
    EXPECT_EQ(t.Ask("AT+CNMI?\r", 80ms), "\r\n+CNMI: 1,0,0,0,1\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.Indications(), (std::array<int, 5>{1, 0, 0, 0, 1}));
    const std::vector<ModemSim::Stored> kept = sim.Messages();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(ModemSim::Decode(kept[0].pdu).text, "unanswered");
    EXPECT_EQ(ModemSim::Decode(kept[1].pdu).text, "waiting");
    EXPECT_EQ(sim.InjectText("+8613900000003", "later"), std::vector<int>{3});
    EXPECT_EQ(t.Receive(300ms, 500ms), "");
    EXPECT_EQ(t.Ask("AT+CNMA\r", 80ms), "\r\n+CMS ERROR: 340\r\n");

    // Set again, indications and pushes come back.
    ASSERT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r", 80ms), "\r\nOK\r\n");
    EXPECT_EQ(sim.InjectFlash("+8613900000004", "again").at(0).route, ModemSim::Delivery::Route::Pushed);
    EXPECT_NE(t.Receive().find("+CMT: ,"), std::string::npos);
}

// A status report for a sent message: stored in the module's storage and announced with
// "+CDSI" (EC25 names a place where it is not, and reading there gives a bare OK), pushed
// with "+CDS" and acknowledged in phase 2+, or dropped where no routing for it was set.
TEST(ModemSimProfiles, StatusReports)
{
    using Route = ModemSim::Delivery::Route;
    struct Row {
        const char* profile;
        const char* cnmi;
        Route route;
        const char* storage;  // where it is kept
        int index;
        const char* announced;  // the +CDSI line
    } rows[] = {
        {"polite", "1,1,0,2,1", Route::Stored, "SM", 1, "+CDSI: \"SM\",1"},
        {"e173", "1,1,0,2,1", Route::Stored, "SM", 1, "+CDSI: \"SM\",1"},
        {"telit", "1,1,0,2,1", Route::Stored, "SR", 1, "+CDSI: \"SR\",1"},
        {"a7670", "1,1,0,2,1", Route::Stored, "SR", 0, "+CDSI: \"SR\",0"},
        {"ec25", "1,1,0,2,1", Route::Stored, "SR", 0, "+CDSI: \"SM\",0"},
        {"sim800", "2,1,0,1,0", Route::Pushed, "", -1, ""},
        {"wavecom", "1,1,0,0,1", Route::Dropped, "", -1, ""},
    };
    const std::string submit = "0011000B813108108300F00000A705E8329BFD06";  // to 13800138000
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        ModemSim::Options options;
        options.echo = false;
        options.profile = row.profile;
        ModemSim sim(options);
        Terminal t(sim.SlavePath());
        ASSERT_TRUE(t.ok());
        ASSERT_EQ(FinalResult(t.Ask("AT+CSMS=1\r", 80ms)), "OK");
        ASSERT_EQ(t.Ask(std::string("AT+CNMI=") + row.cnmi + "\r", 80ms), "\r\nOK\r\n");
        ASSERT_EQ(t.Ask("AT+CMGS=19\r", 80ms), "\r\n> ");
        ASSERT_EQ(t.Ask(submit + "\x1a"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");

        const ModemSim::Delivery report = sim.InjectStatusReport(1);
        EXPECT_EQ(report.route, row.route);
        const std::string arrived = t.Receive(300ms, row.route == Route::Dropped ? 500ms : 2000ms);
        if (row.route == Route::Dropped) {
            EXPECT_EQ(arrived, "");
            continue;
        }
        if (row.route == Route::Pushed) {
            const std::string pdu = PushedPdu(arrived, "+CDS: ");
            EXPECT_EQ(arrived, "\r\n+CDS: " + TpduLength(pdu) + "\r\n" + pdu + "\r\n");
            const ModemSim::Decoded d = ModemSim::Decode(pdu);
            EXPECT_TRUE(d.statusReport);
            EXPECT_EQ(d.messageReference, 1);
            EXPECT_EQ(d.number, "13800138000");
            EXPECT_TRUE(sim.AwaitingAcknowledgement());
            EXPECT_EQ(t.Ask("AT+CNMA\r", 80ms), "\r\nOK\r\n");
            ASSERT_EQ(sim.Acknowledgements().size(), 1u);
            EXPECT_TRUE(sim.Acknowledgements()[0].report);
            continue;
        }
        EXPECT_EQ(arrived, std::string("\r\n") + row.announced + "\r\n");
        EXPECT_EQ(report.storage, row.storage);
        EXPECT_EQ(report.index, row.index);
        ASSERT_TRUE(sim.HasMessage(row.index, row.storage));
        const std::string pdu = sim.Messages(row.storage).at(0).pdu;
        EXPECT_EQ(ModemSim::Decode(pdu).messageReference, 1);
        // Read where the announcement points, then where it is kept.
        const std::string announced = row.announced;
        const std::string named = announced.substr(announced.find('"'), 4);
        const std::string at = announced.substr(announced.rfind(',') + 1);
        EXPECT_EQ(FinalResult(t.Ask("AT+CPMS=" + named + "\r", 80ms)), "OK");
        const std::string there = t.Ask("AT+CMGR=" + at + "\r", 80ms);
        const std::string kept = "\r\n+CMGR: 0,," + TpduLength(pdu) + "\r\n" + pdu + "\r\n\r\nOK\r\n";
        EXPECT_EQ(there, row.storage == named.substr(1, 2) ? kept : "\r\nOK\r\n");
        EXPECT_EQ(FinalResult(t.Ask(std::string("AT+CPMS=\"") + row.storage + "\"\r", 80ms)), "OK");
        EXPECT_EQ(t.Ask("AT+CMGD=" + std::to_string(row.index) + "\r", 80ms), "\r\nOK\r\n");
        EXPECT_EQ(sim.MessageCount(row.storage), 0);
    }
}

// How storages are numbered and told: a phone memory counted from 0, "MT" (the SIM, then the
// phone memory after its last index) announced by its own name, a modem of two storages
// without a phone memory, capacities per storage.
TEST(ModemSimProfiles, StorageDialects)
{
    struct Row {
        const char* profile;
        int capacity;
        int texts;                  // messages that arrive
        const char* indications;    // what announces them
        std::vector<std::pair<const char*, const char*>> exchanges;  // command, whole answer
    };
    const Row rows[] = {
        {"e3372", 30, 2, "\r\n+CMTI: \"ME\",0\r\n\r\n+CMTI: \"ME\",1\r\n",
         {{"AT+CPMS=\"ME\",\"ME\",\"ME\"", "\r\n+CPMS: 2,100,2,100,2,100\r\n\r\nOK\r\n"},
          {"AT+CMGD=?", "\r\n+CMGD: (0-99),(0-4)\r\n\r\nOK\r\n"},
          {"AT+CMGD=0", "\r\nOK\r\n"},
          {"AT+CMGR=0", "\r\n+CMS ERROR: 321\r\n"},
          {"AT+CPMS?", "\r\n+CPMS: \"ME\",1,100,\"ME\",1,100,\"ME\",1,100\r\n\r\nOK\r\n"}}},
        {"sara", 2, 3, "\r\n+CMTI: \"MT\",1\r\n\r\n+CMTI: \"MT\",2\r\n\r\n+CMTI: \"MT\",3\r\n",
         {{"AT+CPMS?", "\r\n+CPMS: \"ME\",1,2,\"ME\",1,2,\"MT\",3,4\r\n\r\nOK\r\n"},
          {"AT+CPMS=\"MT\"", "\r\n+CPMS: 3,4,1,2,3,4\r\n\r\nOK\r\n"},
          {"AT+CMGD=3", "\r\nOK\r\n"},
          {"AT+CPMS=\"ME\"", "\r\n+CPMS: 0,2,0,2,2,4\r\n\r\nOK\r\n"}}},
        {"wavecom", 20, 1, "\r\n+CMTI: \"SM\",1\r\n",
         {{"AT+CPMS?", "\r\n+CPMS: \"SM\",1,20,\"SM\",1,20\r\n\r\nOK\r\n"},
          {"AT+CPMS=\"SM\"", "\r\n+CPMS: 1,20,1,20\r\n\r\nOK\r\n"}}},
        {"mc75i", 20, 1, "\r\n+CMTI: \"SM\",1\r\n",
         {{"AT+CPMS?", "\r\n+CPMS: \"ME\",0,25,\"ME\",0,25,\"SM\",1,20\r\n\r\nOK\r\n"},
          {"AT+CPMS=\"MT\",\"MT\",\"MT\"", "\r\n+CPMS: 1,45,1,45,1,45\r\n\r\nOK\r\n"},
          {"AT+CMGD=1", "\r\nOK\r\n"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.profile);
        ModemSim::Options options;
        options.echo = false;
        options.profile = row.profile;
        options.capacity = row.capacity;
        ModemSim sim(options);
        Terminal t(sim.SlavePath());
        ASSERT_TRUE(t.ok());
        ASSERT_EQ(t.Ask("AT+CNMI=1,1,0,0,1\r", 80ms), "\r\nOK\r\n");
        for (int k = 0; k < row.texts; ++k)
            ASSERT_EQ(sim.InjectText("+8613900000001", "text " + std::to_string(k)).size(), 1u);
        EXPECT_EQ(t.Receive(), row.indications);
        for (const auto& [command, answer] : row.exchanges)
            EXPECT_EQ(t.Ask(std::string(command) + "\r", 80ms), answer) << command;
    }
    // A read of an index the MT view puts in the phone memory meets the phone memory.
    ModemSim::Options options;
    options.echo = false;
    options.profile = "sara";
    options.capacity = 1;
    ModemSim sim(options);
    ASSERT_TRUE(sim.PlacePdu(1, ModemSim::BuildDeliver("+8613900000001", "in the phone", "24061512000032")[0], 0, "ME"));
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(FinalResult(t.Ask("AT+CPMS=\"MT\"\r", 80ms)), "OK");
    const std::string read = t.Ask("AT+CMGR=2\r", 80ms);
    EXPECT_EQ(ModemSim::Decode(PushedPdu(read, "+CMGR: ")).text, "in the phone") << read;
}

// A flash message and a status report as PDUs: the class in TP-DCS, the report's fields, and
// the suite's decoder reading the report.
TEST(ModemSimCodec, FlashAndStatusReportPdus)
{
    const std::string flash = ModemSim::BuildDeliver("+8613912345678", "hello", "08123114253032", "+8613800100500",
                                                     1, 8, 0)[0];
    EXPECT_EQ(ModemSim::Decode(flash).dcs, 0x10);
    EXPECT_EQ(ModemSim::Decode(flash).messageClass, 0);
    EXPECT_EQ(ModemSim::Decode(flash).text, "hello");
    const std::string wide = ModemSim::BuildDeliver("+8613912345678", "你好", "", "+8613800100500", 1, 8, 1)[0];
    EXPECT_EQ(ModemSim::Decode(wide).dcs, 0x19);
    EXPECT_EQ(ModemSim::Decode(wide).text, "你好");
    EXPECT_EQ(ModemSim::Decode(ModemSim::BuildDeliver("10086", "plain")[0]).messageClass, -1);

    // SCA, 06, MR 2A, RA 11 digits type 81, SCTS and DT 08-12-31 14:25:30 +8h, ST 00.
    const std::string report = ModemSim::BuildStatusReport(42, "13800138000", 0, "08123114253032");
    EXPECT_EQ(report, "0891683108100005F0062A0B813108108300F0802113415203238021134152032300");
    const ModemSim::Decoded d = ModemSim::Decode(report);
    EXPECT_TRUE(d.ok && d.statusReport);
    EXPECT_EQ(d.messageReference, 42);
    EXPECT_EQ(d.number, "13800138000");
    EXPECT_EQ(d.timeStamp, "08123114253032");
    EXPECT_EQ(d.status, 0);
    CSms sms;
    PduFields f;
    sms.DecodePdu(report.c_str(), f);
    EXPECT_EQ(f.type, PduType::StatusReport);
    EXPECT_STREQ(f.number, "13800138000");
    EXPECT_EQ(f.status, 0);
}

// The program plays a profile: --help names them all, an unknown one is refused, and the
// control socket hands over a flash message and a status report.
TEST(ModemSimProgram, PlaysAProfile)
{
    const std::string program = std::string(KAVO_BIN_DIR) + "/kavo-modemsim";
    const auto run = [&](std::vector<std::string> args, int out, int& pid) {
        args.insert(args.begin(), program);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, out, 2);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t child = 0;
        const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        pid = spawned == 0 ? child : -1;
    };
    const auto finish = [](int pid) {
        int status = 0;
        return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        int pid = -1;
        run({"--help"}, out[1], pid);
        close(out[1]);
        ASSERT_GT(pid, 0);
        std::string help;
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
            help.append(buf, static_cast<size_t>(n));
        close(out[0]);
        EXPECT_EQ(finish(pid), 0);
        EXPECT_NE(help.find("--profile NAME"), std::string::npos);
        for (const std::string& name : ModemSim::ProfileNames())
            EXPECT_NE(help.find(" " + name), std::string::npos) << name;
    }
    {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        int pid = -1;
        run({"--profile", "nonesuch"}, out[1], pid);
        close(out[1]);
        ASSERT_GT(pid, 0);
        EXPECT_NE(ReadLine(out[0]).find("no profile nonesuch"), std::string::npos);
        close(out[0]);
        EXPECT_EQ(finish(pid), 2);
    }
    char dirTemplate[] = "/tmp/kavo-modemsim-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string control = dir + "/control.sock";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int pid = -1;
    run({"--profile", "sim800", "--control", control, "--no-echo"}, out[1], pid);
    close(out[1]);
    ASSERT_GT(pid, 0);
    const std::string port = ReadLine(out[0]);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control.c_str());
    ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto command = [sock](const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(write(sock, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    {
        Terminal t(port);
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t.Ask("AT+CNMI=1,1,0,2,1\r", 80ms), "\r\nERROR\r\n");
        EXPECT_EQ(t.Ask("AT+CNMI=2,1,0,1,0\r", 80ms), "\r\nOK\r\n");
        command("cnmi");
        EXPECT_EQ(ReadLine(sock), "+CNMI: 2,1,0,1,0");
        EXPECT_EQ(ReadLine(sock), "ok");
        command("flash 10086 look at once");
        EXPECT_EQ(ReadLine(sock), "pushed");
        EXPECT_EQ(ReadLine(sock), "ok");
        EXPECT_EQ(ModemSim::Decode(PushedPdu(t.Receive(), "+CMT: ,")).text, "look at once");
        command("report 9 0");
        EXPECT_EQ(ReadLine(sock), "pushed");
        EXPECT_EQ(ReadLine(sock), "ok");
        EXPECT_EQ(ModemSim::Decode(PushedPdu(t.Receive(), "+CDS: ")).messageReference, 9);
        command("report x");
        EXPECT_EQ(ReadLine(sock).rfind("error", 0), 0u);
    }
    command("quit");
    EXPECT_EQ(ReadLine(sock), "ok");
    close(sock);
    close(out[0]);
    EXPECT_EQ(finish(pid), 0);
    rmdir(dir.c_str());
}
