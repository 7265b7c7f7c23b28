// The card reader test: MD5 digest text and the frame check as pure functions, and the card
// run on a real pseudo-terminal whose other side plays the card reader.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "modem/serial_port.h"
#include "porttest/mainform.h"
#include "porttest/md5.h"
#include "tests/gui_test_support.h"
#include "tests/portgui_support.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The payload followed by the first 4 bytes of its MD5 digest.
Bytes Frame(const Bytes& payload)
{
    const std::string digest = Md5DigestText(payload.data(), payload.size());
    Bytes frame = payload;
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<uint8_t>(std::stoi(digest.substr(2 * i, 2), nullptr, 16)));
    return frame;
}

Bytes Payload(size_t size)
{
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 3);  // zero bytes included
    return payload;
}

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Changed(Bytes frame, size_t at)
{
    frame[at] ^= 0x01;
    return frame;
}

bool Check(const Bytes& frame)
{
    return CheckCardFrame(frame.data(), static_cast<int>(frame.size()));
}

struct FrameCase {
    std::string name;
    Bytes frame;
    bool good;
};

void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<FrameCase> FrameCases()
{
    const Bytes card = Frame(Of("0012345678"));
    return {
        {"Good", card, true},
        {"PayloadByteChanged", Changed(card, 3), false},
        {"CheckByteChanged", Changed(card, card.size() - 1), false},
        {"EmptyInput", {0xd4, 0x1d, 0x8c, 0xd9}, true},  // MD5("") begins d41d8cd9
        {"ThreeBytes", {0xd4, 0x1d, 0x8c}, false},
        {"OneByte", {0xd4}, false},
        {"LargestPayload", Frame(Payload(256)), true},
        {"PayloadTooLong", Frame(Payload(257)), false},  // 261 bytes
        {"TwoFramesInOneRead", Join(card, card), false},
    };
}

class CardFrame : public ::testing::TestWithParam<FrameCase> {};

// A pseudo-terminal whose slave side the run opens; the test writes the reader's frames into
// the master side.
class CardReader {
public:
    CardReader()
    {
        if (openpty(&m_master, &m_slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        termios raw {};
        tcgetattr(m_slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(m_slave, TCSANOW, &raw);
        m_path = ttyname(m_slave);
    }
    ~CardReader()
    {
        close(m_master);
        close(m_slave);
    }
    CardReader(const CardReader&) = delete;
    CardReader& operator=(const CardReader&) = delete;

    const std::string& Path() const { return m_path; }
    void Send(const Bytes& bytes) const
    {
        ASSERT_EQ(write(m_master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    int m_master = -1;
    int m_slave = -1;  // kept open so that the line stays up between runs
    std::string m_path;
};

// The reader's port, alone in a port list of its own.
struct ReaderPort {
    void Send(const Bytes& bytes) const { reader.Send(bytes); }

    PortFolder ports;
    CardReader reader;
    std::string path = ports.Link("reader", reader.Path());
};

const QString kCaption = QString::fromUtf8("卡识读设备  ");
const QString kStop = QString::fromUtf8("停止");
const QString kScan = QString::fromUtf8("请扫描卡！");
const QString kRead = QString::fromUtf8("读卡成功！");

// The window on the reader's port with a card run reading (status "请扫描卡！").
std::unique_ptr<TMainFormDlg> StartReading(const ReaderPort& reader)
{
    auto window = OpenWindow(reader.ports, reader.path);
    window->Button4->click();
    EXPECT_FALSE(window->Button1->isEnabled());
    EXPECT_TRUE(window->Button4->isEnabled());
    EXPECT_TRUE(window->CardReading()->load());
    EXPECT_TRUE(WaitUntil([&] { return window->Label1->text() == kScan; }, 10s));
    EXPECT_EQ(window->Button4->text(), kStop);
    return window;
}

// Stops the run with the button and waits until it has given everything back.
void StopReading(TMainFormDlg& window)
{
    window.Button4->click();
    EXPECT_FALSE(window.CardReading()->load());
    EXPECT_TRUE(WaitUntil([&] { return window.Button1->isEnabled(); }, 10s));
}

}  // namespace

TEST(Md5, DigestTextOfTheRfcSuite)
{
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, digest] : suite)
        EXPECT_EQ(Md5DigestText(input.data(), input.size()), digest) << input;
    const char zeros[3] = {0, 0, 0};  // bytes, not a string
    EXPECT_EQ(Md5DigestText(zeros, 3), "693e9af84d3dfcc71e640e005bdc5e2e");
}

TEST_P(CardFrame, CheckOfOneRead)
{
    EXPECT_EQ(Check(GetParam().frame), GetParam().good);
}

INSTANTIATE_TEST_SUITE_P(PortTest, CardFrame, ::testing::ValuesIn(FrameCases()),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(CardFrameCheck, NothingAndNoBytesAreRejected)
{
    const uint8_t byte = 0;
    EXPECT_FALSE(CheckCardFrame(&byte, 0));
    EXPECT_FALSE(CheckCardFrame(nullptr, 8));
    EXPECT_FALSE(CheckCardFrame(&byte, -1));
}

namespace {

class CardRun : public ::testing::TestWithParam<FrameCase> {};

}  // namespace

// A frame written by the reader while the run waits for cards: a good one shows "读卡成功！";
// any other leaves "请扫描卡！", and the next good frame, read apart from it, is accepted.
TEST_P(CardRun, FrameFromTheReader)
{
    const FrameCase& c = GetParam();
    ReaderPort reader;
    auto window = StartReading(reader);
    ASSERT_EQ(window->Label1->text(), kScan);

    reader.Send(c.frame);
    if (c.good) {
        EXPECT_TRUE(WaitUntil([&] { return window->Label1->text() == kRead; }, 5s));
    } else {
        // A pass reads what has come within about half a second, or after its 1000 ms pause.
        EXPECT_FALSE(WaitUntil([&] { return window->Label1->text() != kScan; }, 3s));
        reader.Send(Frame(Of("0012345678")));
        EXPECT_TRUE(WaitUntil([&] { return window->Label1->text() == kRead; }, 5s));
    }
    EXPECT_EQ(window->Button4->text(), kStop);
    StopReading(*window);
}

INSTANTIATE_TEST_SUITE_P(PortTest, CardRun, ::testing::ValuesIn(FrameCases()),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// The button reads "停止" while the run waits for cards; a press ends the run within one pass
// and gives everything back; the number field plays no part.
TEST(CardRunPortTest, StopWithinOnePass)
{
    ReaderPort reader;
    const std::string& port = reader.path;
    auto window = StartReading(reader);
    EXPECT_TRUE(window->Edit1->text().isEmpty());
    // The status line keeps its good read whatever comes later.
    reader.Send(Frame(Of("card")));
    ASSERT_TRUE(WaitUntil([&] { return window->Label1->text() == kRead; }, 5s));
    reader.Send(Of("noise"));
    std::this_thread::sleep_for(1500ms);

    const auto pressed = std::chrono::steady_clock::now();
    window->Button4->click();
    EXPECT_FALSE(window->CardReading()->load());
    EXPECT_EQ(window->Label1->text(), kRead);
    ASSERT_TRUE(WaitUntil([&] { return window->Button1->isEnabled(); }, 10s));
    // One read (about 2000 ms at most) and what is left of its pause.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 4s);
    EXPECT_EQ(window->Button4->text(), kCaption);
    EXPECT_EQ(window->Label1->text(), QString());
    EXPECT_TRUE(window->Button4->isEnabled());
    EXPECT_TRUE(PortIsFree(port));

    // The next press starts a new run at once.
    window->Button4->click();
    EXPECT_TRUE(WaitUntil([&] { return window->Label1->text() == kScan; }, 10s));
    StopReading(*window);
}

// A port that another program holds: the open message, and the tool is idle again at once.
TEST(CardRunPortTest, HeldPort)
{
    ReaderPort reader;
    const std::string& port = reader.path;
    auto window = OpenWindow(reader.ports, port);
    StatusLog log(*window);
    {
        CWin32Port holder;
        holder.SetParams(port.c_str(), 9600, 0, 8, 1);
        ASSERT_EQ(holder.Open(), 0);
        window->Button4->click();
        ASSERT_TRUE(WaitUntil([&] { return window->Button1->isEnabled(); }, 5s, [&] { log.Poll(); }));
        EXPECT_EQ(log.texts, std::vector<QString>{QString::fromUtf8("端口被占用！")});
        EXPECT_FALSE(window->CardReading()->load());
        EXPECT_EQ(window->Button4->text(), kCaption);
        EXPECT_TRUE(window->Button4->isEnabled());
    }
    window->Button4->click();
    ASSERT_TRUE(WaitUntil([&] { return window->Label1->text() == kScan; }, 10s, [&] { log.Poll(); }));
    EXPECT_EQ(log.texts, (std::vector<QString>{QString::fromUtf8("端口被占用！"), QString::fromUtf8("端口打开成功！"),
                                               kScan}));
    StopReading(*window);
}

// The window goes while the run reads: the run ends by itself and lets the port go.
TEST(CardRunPortTest, WindowGoneEndsTheRun)
{
    ReaderPort reader;
    const std::string& port = reader.path;
    auto window = StartReading(reader);
    const auto flag = window->CardReading();
    window->Button3->click();
    window.reset();
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(WaitUntil([&] { return PortIsFree(port); }, 10s));
    std::this_thread::sleep_for(200ms);
    QCoreApplication::processEvents();
}
