// CWin32Port on a real pseudo-terminal: the test plays the modem on the master side and
// inspects the line through its own descriptor of the slave side.
#include "modem/serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// The kernel's view of the line, with the rate as a number (glibc's <termios.h> has no termios2).
struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr tcflag_t kBother = 0010000;

long MsSince(Clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

class ModemLine {
public:
    ModemLine()
    {
        char name[128] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            ADD_FAILURE() << "openpty failed";
        m_path = name;
    }
    ~ModemLine()
    {
        ::close(m_master);
        ::close(m_slave);
    }
    ModemLine(const ModemLine&) = delete;
    ModemLine& operator=(const ModemLine&) = delete;

    const std::string& Path() const { return m_path; }
    int Slave() const { return m_slave; }

    void Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Bytes that reached the modem within timeoutMs.
    std::string Receive(size_t count, int timeoutMs = 3000)
    {
        std::string got;
        const auto start = Clock::now();
        while (got.size() < count && MsSince(start) < timeoutMs) {
            pollfd pfd {m_master, POLLIN, 0};
            if (::poll(&pfd, 1, 100) == 1 && (pfd.revents & POLLIN)) {
                char buf[4096];
                const ssize_t n = ::read(m_master, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
            }
        }
        return got;
    }
    int Waiting() const
    {
        int n = -1;
        ::ioctl(m_slave, FIONREAD, &n);
        return n;
    }
    void AwaitWaiting(int count) const
    {
        const auto start = Clock::now();
        while (Waiting() < count && MsSince(start) < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(Waiting(), count);
    }
    termios2 Line() const
    {
        termios2 t {};
        EXPECT_EQ(::ioctl(m_slave, TCGETS2, &t), 0);
        return t;
    }
    // The modem drops off the line: closing the master hangs up every slave descriptor, as a
    // USB serial driver does when its device is unplugged.
    void HangUp()
    {
        ::close(m_master);
        m_master = -1;
    }
    bool Exclusive() const
    {
        int excl = -1;
        EXPECT_EQ(::ioctl(m_slave, TIOCGEXCL, &excl), 0);
        return excl != 0;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

std::string Pattern(size_t count)
{
    std::string s(count, '\0');
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<char>('0' + i % 75);
    return s;
}

}  // namespace

TEST(SerialPortOpen, MissingDeviceGives2)
{
    // A node that is there but has no working device behind it: a pseudo-terminal whose
    // other side has not been unlocked.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    const std::string dead = ptsname(master);
    for (const char* name : {"/dev/kavo-no-such-port", "/dev/serial/by-id/kavo-no-such-dir/port0", "",
                             dead.c_str()}) {
        SCOPED_TRACE(name);
        CWin32Port port;
        port.SetParams(name, 9600, 0, 8, 1);
        EXPECT_EQ(port.Open(), 2);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.Close(), 1);
        char buf[8];
        EXPECT_EQ(port.Read(buf, sizeof buf), -1);
    }
    ::close(master);
}

TEST(SerialPortOpen, PortHeldByAnotherGives5UntilReleased)
{
    ModemLine line;
    auto holder = std::make_unique<CWin32Port>();
    holder->SetParams(line.Path().c_str(), 9600, 0, 8, 1);
    ASSERT_EQ(holder->Open(), 0);
    EXPECT_TRUE(line.Exclusive());

    CWin32Port other;
    other.SetParams(line.Path().c_str(), 9600, 0, 8, 1);
    EXPECT_EQ(other.Open(), 5);
    EXPECT_FALSE(other.IsOpen());
    EXPECT_EQ(other.Close(), 1);

    // The refused object touched nothing of the holder's.
    EXPECT_TRUE(holder->IsOpen());
    EXPECT_TRUE(line.Exclusive());
    EXPECT_EQ(holder->Write("AT\r\n", 4), 4);
    EXPECT_EQ(line.Receive(4), "AT\r\n");

    // Destroying the holder lets the port go.
    holder.reset();
    EXPECT_FALSE(line.Exclusive());
    EXPECT_EQ(other.Open(), 0);
    EXPECT_TRUE(other.IsOpen());
    EXPECT_EQ(other.Close(), 1);
    EXPECT_EQ(other.Close(), 1);
    EXPECT_FALSE(other.IsOpen());
}

TEST(SerialPortOpen, OpenOnOpenPortGives0AndChangesNothing)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    port.SetParams(line.Path().c_str(), 1200, 0, 8, 2);
    EXPECT_EQ(port.Open(), 0);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(line.Line().c_ospeed, 115200u);
    EXPECT_EQ(line.Line().c_cflag & CSTOPB, 0u);
}

TEST(SerialPortOpen, LongDeviceNameIsUsedWhole)
{
    char dir[] = "/tmp/kavo-byid-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ModemLine line;
    const std::string link = std::string(dir) + "/usb-Kavo_GSM_Modem_0123456789-if02-port0";
    ASSERT_EQ(symlink(line.Path().c_str(), link.c_str()), 0);

    CWin32Port port;
    port.SetParams(link.c_str(), 9600, 0, 8, 1);
    EXPECT_EQ(port.Open(), 0);
    port.Close();
    std::filesystem::remove_all(dir);
}

// The rates of the list are set as asked (230400 and up too); any other is refused before the
// device is touched, never run at another rate.
TEST(SerialPortLine, RatesOfTheListAreSetOthersRefused)
{
    ModemLine line;
    const struct {
        int32_t asked;
        bool sets;
    } rows[] = {{300, true},    {600, true},    {1200, true},    {2400, true},    {4800, true},
                {9600, true},   {19200, true},  {38400, true},   {56000, true},   {57600, true},
                {115200, true}, {230400, true}, {460800, true},  {921600, true},  {14400, false},
                {0, false},     {-1, false},    {1000000, false}, {115201, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.asked);
        EXPECT_EQ(BaudRateSupported(row.asked), row.sets);
        // The line keeps another rate from before, which a refusal must leave alone.
        termios before {};
        ASSERT_EQ(tcgetattr(line.Slave(), &before), 0);
        cfsetspeed(&before, B2400);
        ASSERT_EQ(tcsetattr(line.Slave(), TCSANOW, &before), 0);

        CWin32Port port;
        port.SetParams(line.Path().c_str(), row.asked, 0, 8, 1);
        if (!row.sets) {
            EXPECT_EQ(port.Open(), -1);
            EXPECT_TRUE(port.RateRefused());
            EXPECT_FALSE(port.IsOpen());
            EXPECT_EQ(line.Line().c_ospeed, 2400u);
            EXPECT_FALSE(line.Exclusive());
            continue;
        }
        ASSERT_EQ(port.Open(), 0);
        EXPECT_FALSE(port.RateRefused());
        const termios2 t = line.Line();
        EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(row.asked));
        // 56000 has no code of its own: an arbitrary rate.
        EXPECT_EQ((t.c_cflag & CBAUD) == kBother, row.asked == 56000);
    }
    EXPECT_EQ(SupportedBaudRatesText(),
              "300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 56000, 57600, 115200, 230400, 460800, 921600");
}

// Hardware flow control is the setting's, off unless set, whatever the line had before.
TEST(SerialPortLine, RawEightNoneOneWithFlowControlAsSet)
{
    for (const bool before : {true, false})
        for (const bool rtscts : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "before " << before << ", set " << rtscts);
            ModemLine line;
            termios t0 {};
            ASSERT_EQ(tcgetattr(line.Slave(), &t0), 0);
            if (before)
                t0.c_cflag |= CRTSCTS;
            else
                t0.c_cflag &= ~CRTSCTS;
            ASSERT_EQ(tcsetattr(line.Slave(), TCSANOW, &t0), 0);

            CWin32Port port;
            port.SetParams(line.Path().c_str(), 9600, 0, 8, 1);
            if (rtscts)
                port.SetHardwareFlowControl(true);
            ASSERT_EQ(port.Open(), 0);
            const termios2 t = line.Line();
            EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
            EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
            EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
            EXPECT_EQ(t.c_oflag & OPOST, 0u);
            EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
            EXPECT_EQ(t.c_cc[VMIN], 0);
            EXPECT_EQ(t.c_cc[VTIME], 0);
            EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, rtscts);
        }
}

TEST(SerialPortLine, BytesPassUnchangedBothWays)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);

    const std::string out = "AT+CMGS=23\r0011\x1a\n";
    EXPECT_EQ(port.Write(out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    EXPECT_EQ(line.Receive(out.size()), out);

    const std::string in("\r\n> \x03\x11\x13\x1a\x7f\0\r", 11);
    line.Send(in);
    line.AwaitWaiting(static_cast<int>(in.size()));
    char buf[32] = {};
    ASSERT_EQ(port.Read(buf, sizeof buf), static_cast<int>(in.size()));
    EXPECT_EQ(std::string(buf, in.size()), in);
}

TEST(SerialPortLine, TwoStopBits)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 9600, 0, 8, 2);
    ASSERT_EQ(port.Open(), 0);
    EXPECT_NE(line.Line().c_cflag & CSTOPB, 0u);
    port.Close();
    port.SetParams(line.Path().c_str(), 9600, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    EXPECT_EQ(line.Line().c_cflag & CSTOPB, 0u);
}

// A pseudo-terminal keeps 8 data bits and no parity whatever it is told and still reports
// success, like a driver that takes a setting only in part: the open must fail and let go.
TEST(SerialPortLine, SettingTheLineRefusesFailsTheOpen)
{
    ModemLine line;
    const struct {
        int8_t parity, byteSize, stopBits;
    } rows[] = {{2, 7, 2}, {1, 8, 1}, {2, 8, 1}, {0, 7, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << int(row.parity) << "/" << int(row.byteSize) << "/"
                                          << int(row.stopBits));
        CWin32Port port;
        port.SetParams(line.Path().c_str(), 9600, row.parity, row.byteSize, row.stopBits);
        EXPECT_EQ(port.Open(), -1);
        EXPECT_FALSE(port.RateRefused());  // the rate was kept; the other fields were not
        EXPECT_FALSE(port.IsOpen());
        EXPECT_FALSE(line.Exclusive());
        char buf[4];
        EXPECT_EQ(port.Read(buf, sizeof buf), -1);

        // Closed again: the same object opens once the settings are ones the line takes.
        port.SetParams(line.Path().c_str(), 9600, 0, 8, 1);
        EXPECT_EQ(port.Open(), 0);
    }
}

TEST(SerialPortRead, SilentLineGives0AfterAbout2s)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 9600, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    char buf[512];
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(buf, sizeof buf), 0);
    const long ms = MsSince(start);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 4000);
}

TEST(SerialPortRead, AnswerArrivingDuringThePollIsRead)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 9600, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    std::thread modem([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        line.Send("\r\nOK\r\n");
    });
    char buf[128] = {};
    const int n = port.Read(buf, sizeof buf);
    modem.join();
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "\r\nOK\r\n");
}

TEST(SerialPortRead, TakesAtMostMaxAndLeavesTheRest)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 9600, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    const std::string sent = Pattern(300);
    line.Send(sent);
    line.AwaitWaiting(300);

    char buf[128 + 16];
    std::memset(buf, 'G', sizeof buf);
    ASSERT_EQ(port.Read(buf, 128), 128);
    EXPECT_EQ(std::string(buf, 128), sent.substr(0, 128));
    EXPECT_EQ(std::string(buf + 128, 16), std::string(16, 'G'));
    EXPECT_EQ(line.Waiting(), 172);

    std::string rest;
    ASSERT_EQ(port.Read(buf, 128), 128);
    rest.append(buf, 128);
    ASSERT_EQ(port.Read(buf, 128), 44);
    rest.append(buf, 44);
    EXPECT_EQ(rest, sent.substr(128));
}

TEST(SerialPortRead, ClosedPortGivesMinus1AtOnce)
{
    ModemLine line;
    CWin32Port port;
    char buf[16];
    const auto start = Clock::now();
    EXPECT_EQ(port.Read(buf, sizeof buf), -1);
    port.SetParams(line.Path().c_str(), 9600, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    line.Send("\r\nOK\r\n");
    EXPECT_EQ(port.Close(), 1);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Read(buf, sizeof buf), -1);
    EXPECT_LT(MsSince(start), 1000);
}

TEST(SerialPortWrite, LongWriteContinuesUntilDone)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    // Far more than the line's queues hold, so the write must wait for room several times.
    const std::string sent = Pattern(300000);
    std::string got;
    std::thread modem([&] { got = line.Receive(sent.size(), 10000); });
    EXPECT_EQ(port.Write(sent.data(), static_cast<int>(sent.size())), static_cast<int>(sent.size()));
    modem.join();
    EXPECT_TRUE(got == sent);
}

TEST(SerialPortWrite, StuckLineEndsTheWriteAfter5s)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    // Nobody reads on the modem's side.
    const std::string sent = Pattern(1 << 20);
    const auto start = Clock::now();
    const int n = port.Write(sent.data(), static_cast<int>(sent.size()));
    const long ms = MsSince(start);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, static_cast<int>(sent.size()));
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 8000);
}

// An unplugged modem (the line hangs up under the open port): every way of using the port
// notices at once instead of taking it for silence, lets the device go (a lock or exclusive
// flag would keep a replugged device off its old name) and says the port is lost, until the
// next Close or Open.
TEST(SerialPortLost, HangUpClosesThePortAndSaysSo)
{
    const struct {
        const char* name;
        std::function<bool(CWin32Port&)> use;  // true when the use reported the end
    } cases[] = {
        {"Read", [](CWin32Port& p) { char b[16]; return p.Read(b, sizeof b) == -1; }},
        {"WaitForInput", [](CWin32Port& p) { return p.WaitForInput(3000) == PortWait::NotOpen; }},
        {"ReadWaiting", [](CWin32Port& p) { char b[16]; return p.ReadWaiting(b, sizeof b) == -1; }},
        {"Write", [](CWin32Port& p) { return p.Write("AT\r\n", 4) <= 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModemLine line;
        CWin32Port port;
        port.SetParams(line.Path().c_str(), 115200, 0, 8, 1);
        ASSERT_EQ(port.Open(), 0);
        EXPECT_FALSE(port.Lost());
        line.HangUp();

        const auto start = Clock::now();
        EXPECT_TRUE(c.use(port));
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_FALSE(port.IsOpen());
        EXPECT_TRUE(port.Lost());
        char b[16];
        EXPECT_EQ(port.Read(b, sizeof b), -1);
        // Opening the gone device fails and keeps the loss; Close forgets it.
        EXPECT_NE(port.Open(), 0);
        EXPECT_TRUE(port.Lost());
        port.Close();
        EXPECT_FALSE(port.Lost());
    }
}

// Silence is no loss: a quiet line that stays plugged keeps the port open.
TEST(SerialPortLost, QuietLineIsNoLoss)
{
    ModemLine line;
    CWin32Port port;
    port.SetParams(line.Path().c_str(), 115200, 0, 8, 1);
    ASSERT_EQ(port.Open(), 0);
    char b[16];
    EXPECT_EQ(port.Read(b, sizeof b), 0);
    EXPECT_EQ(port.WaitForInput(300), PortWait::Timeout);
    EXPECT_EQ(port.ReadWaiting(b, sizeof b), 0);
    EXPECT_TRUE(port.IsOpen());
    EXPECT_FALSE(port.Lost());
}
