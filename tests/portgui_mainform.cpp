// The port test tool's window offscreen, and its modem test run against the simulated modem on
// a real pseudo-terminal: layout and texts, the checks before a run, the status line of every
// open result and start code, the test message as the modem receives it, and the buttons.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "modem/serial_port.h"
#include "porttest/mainform.h"
#include "porttest/run_texts.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/gui_test_support.h"
#include "tests/main_window_cases.h"
#include "tests/modem_test_support.h"
#include "tests/portgui_support.h"

using namespace std::chrono_literals;

namespace {

QString Q(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

QSystemTrayIcon* TrayOf(const QWidget& window)
{
    return window.findChild<QSystemTrayIcon*>();
}

std::vector<QWidget*> TabChain(QWidget& window)
{
    std::vector<QWidget*> chain;
    for (QWidget* w = window.nextInFocusChain(); w != &window; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&window))
            chain.push_back(w);
    return chain;
}

QString AccessibleName(QWidget* widget)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

}  // namespace

TEST(PortTestWindow, LayoutTextsAndOrder)
{
    PortFolder ports;
    ModemSim first, second;
    ports.Link("usb-B-modem", second.SlavePath());
    ports.Link("usb-A-modem", first.SlavePath());
    gui_test::BoxCapture boxes;
    auto window = OpenWindow(ports);
    TMainFormDlg& w = *window;
    QCoreApplication::processEvents();

    EXPECT_EQ(w.windowTitle(), Q("端口测试工具"));
    EXPECT_EQ(w.frameGeometry().size(), QSize(322, 237));  // offscreen there is no frame
    EXPECT_EQ(w.font().pixelSize(), 12);
    const Qt::WindowFlags flags = w.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    struct Control {
        QWidget* widget;
        const char* name;
        QWidget* parent;
        QRect geometry;
    };
    const std::vector<Control> controls = {
        {w.Label1, "Label1", &w, {16, 8, 289, 13}},
        {w.GroupBox2, "GroupBox2", &w, {16, 24, 281, 73}},
        {w.Label6, "Label6", w.GroupBox2, {32, 26, 45, 13}},
        {w.ComboBox1, "ComboBox1", w.GroupBox2, {80, 20, 145, 21}},
        {w.Label7, "Label7", w.GroupBox2, {32, 48, 45, 13}},
        {w.ComboBox2, "ComboBox2", w.GroupBox2, {80, 44, 145, 21}},
        {w.GroupBox1, "GroupBox1", &w, {16, 104, 281, 49}},
        {w.Label2, "Label2", w.GroupBox1, {24, 22, 65, 13}},
        {w.Edit1, "Edit1", w.GroupBox1, {88, 17, 129, 21}},
        {w.Button1, "Button1", &w, {24, 168, 81, 25}},
        {w.Button4, "Button4", &w, {112, 168, 81, 25}},
        {w.Button3, "Button3", &w, {200, 168, 81, 25}},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.widget->objectName(), QString::fromLatin1(c.name));
        EXPECT_EQ(c.widget->parentWidget(), c.parent);
        EXPECT_EQ(c.widget->geometry(), c.geometry);
        EXPECT_TRUE(c.widget->isVisible());
    }

    EXPECT_EQ(w.Label1->text(), QString());
    EXPECT_EQ(w.Label1->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(w.GroupBox2->title(), Q("端口设置"));
    EXPECT_EQ(w.Label6->text(), Q("串口号: "));
    EXPECT_EQ(w.Label7->text(), Q("波特率 : "));
    EXPECT_EQ(w.GroupBox1->title(), Q("短信猫参数"));
    EXPECT_EQ(w.Label2->text(), Q("手机号码： "));
    EXPECT_EQ(w.Edit1->text(), QString());
    EXPECT_EQ(w.Button1->text(), Q("短信猫"));
    EXPECT_EQ(w.Button4->text(), Q("卡识读设备  "));
    EXPECT_EQ(w.Button3->text(), Q("退出"));

    // The port list, sorted, on its first entry; the baud list on 115200.
    ASSERT_EQ(w.ComboBox1->count(), 2);
    EXPECT_EQ(w.ComboBox1->itemText(0).toStdString(), ports.LinkPath("usb-A-modem"));
    EXPECT_EQ(w.ComboBox1->currentIndex(), 0);
    std::vector<QString> bauds;
    for (int i = 0; i < w.ComboBox2->count(); ++i)
        bauds.push_back(w.ComboBox2->itemText(i));
    EXPECT_EQ(bauds, (std::vector<QString>{"1200", "2400", "4800", "9600", "19200", "38400", "56000", "57600",
                                           "115200", "230400", "460800", "921600"}));
    EXPECT_EQ(w.ComboBox2->currentText(), Q("115200"));
    for (QComboBox* list : {w.ComboBox1, w.ComboBox2}) {
        EXPECT_FALSE(list->isEditable());
        EXPECT_EQ(list->maxVisibleItems(), 12);
    }
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_FALSE(w.CardReading()->load());

    // Tab order: the baud list, the port list, 短信猫, 退出, the number, the card reader.
    EXPECT_EQ(TabChain(w), (std::vector<QWidget*>{w.ComboBox2, w.ComboBox1, w.Button1, w.Button3, w.Edit1,
                                                  w.Button4}));
    // Each edit and list is named by its label.
    EXPECT_EQ(w.Label2->buddy(), w.Edit1);
    EXPECT_EQ(w.Label6->buddy(), w.ComboBox1);
    EXPECT_EQ(w.Label7->buddy(), w.ComboBox2);
    EXPECT_EQ(AccessibleName(w.Edit1).trimmed(), Q("手机号码："));
    EXPECT_EQ(AccessibleName(w.Button4).trimmed(), Q("卡识读设备"));

    // The longest message of a run fits the status line; a short one has the window's font.
    const QString longest = Q("查询国际国际ID号命令失败，请检查手机卡是否安装好！");
    w.ShowStatus(longest);
    EXPECT_EQ(w.Label1->text(), longest);
    EXPECT_LE(QFontMetrics(w.Label1->font()).horizontalAdvance(longest), w.Label1->width());
    EXPECT_GE(w.Label1->font().pixelSize(), 9);
    w.ShowStatus(Q("发送成功！"));
    EXPECT_EQ(w.Label1->font().pixelSize(), 12);
    EXPECT_EQ(w.Label1->geometry(), QRect(16, 8, 289, 13));

    ASSERT_NE(TrayOf(w), nullptr);
    EXPECT_EQ(TrayOf(w)->toolTip(), Q("端口测试工具"));

    // Escape is no way out; 退出 is, and it takes the notification icon along.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &escape);
    EXPECT_TRUE(w.isVisible());
    w.Button3->click();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(TrayOf(w), nullptr);
}

TEST(PortTestWindow, WithoutPortsBothTestsRefuseAndNothingStarts)
{
    PortFolder ports;
    gui_test::BoxCapture boxes;
    auto window = OpenWindow(ports);
    EXPECT_EQ(boxes.messages, std::vector<QString>{Q("提示|在/sys/class/tty里找不到串口!!!")});
    EXPECT_EQ(window->ComboBox1->count(), 0);
    window->Edit1->setText(Q("13800138000"));
    window->Button1->click();
    window->Button4->click();
    EXPECT_EQ(boxes.messages, (std::vector<QString>{Q("提示|在/sys/class/tty里找不到串口!!!"),
                                                    Q("提示|短信猫参数不正确!"), Q("提示|短信猫参数不正确!")}));
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_TRUE(window->Button4->isEnabled());
    EXPECT_FALSE(window->CardReading()->load());
}

// The checks of the 短信猫 button, in their order.
TEST(PortTestWindow, ModemTestInputChecks)
{
    struct Case {
        const char* port;
        const char* baud;
        const char* number;
        const char* refusal;  // empty: the run may start
    };
    const Case cases[] = {
        {"", "115200", "", "短信猫参数不正确!"},
        {"/dev/ttyUSB0", "", "13800138000", "短信猫参数不正确!"},
        {"/dev/ttyUSB0", "115200", "", "请输入手机号码!"},
        {"/dev/ttyUSB0", "115200", "13800138000", ""},
        {"/dev/ttyUSB0", "115200", "+8613800138000", ""},
        {"/dev/ttyUSB0", "115200", "123456789012345", ""},     // 15 digits fill the record
        {"/dev/ttyUSB0", "115200", "+86138001380001", ""},     // 15 characters with the "+"
        {"/dev/ttyUSB0", "115200", "1234567890123456", "手机号码不正确!"},  // 16 do not fit
        {"/dev/ttyUSB0", "115200", "+861380013800012", "手机号码不正确!"},
        {"/dev/ttyUSB0", "115200", "+", "手机号码不正确!"},
        {"/dev/ttyUSB0", "115200", "++8613800138000", "手机号码不正确!"},
        {"/dev/ttyUSB0", "115200", "86+13800138000", "手机号码不正确!"},
        {"/dev/ttyUSB0", "115200", "138 0013 8000", "手机号码不正确!"},
        {"/dev/ttyUSB0", "115200", "1380013800a", "手机号码不正确!"},
        {"/dev/ttyUSB0", "115200", "１３８", "手机号码不正确!"},  // full-width digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(ModemTestRefusal(Q(c.port), Q(c.baud), Q(c.number)), Q(c.refusal));
    }
    EXPECT_EQ(DestinationDigits(Q("+8613800138000")), "8613800138000");
    EXPECT_EQ(DestinationDigits(Q("13800138000")), "13800138000");
    EXPECT_EQ(BaudFromText("115200"), 115200);
    EXPECT_EQ(BaudFromText(""), 0);
    EXPECT_EQ(BaudFromText("96OO"), 0);

    // At the button: the box, and nothing starts.
    PortFolder ports;
    ModemSim sim;
    const std::string port = ports.Link("modem", sim.SlavePath());
    gui_test::BoxCapture boxes;
    auto window = OpenWindow(ports, port);
    for (const char* number : {"", "13800138000138001"}) {
        window->Edit1->setText(Q(number));
        window->Button1->click();
    }
    EXPECT_EQ(boxes.messages, (std::vector<QString>{Q("提示|请输入手机号码!"), Q("提示|手机号码不正确!")}));
    EXPECT_TRUE(window->Button1->isEnabled());
    EXPECT_TRUE(window->Button4->isEnabled());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sim.Commands().empty());
    EXPECT_TRUE(PortIsFree(port));
}

namespace {

enum class PortKind { Simulator, Held, Missing, NotATerminal };

struct RunCase {
    std::string name;
    PortKind port;
    std::function<void(ModemSim&)> setup;
    std::vector<QString> statuses;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

const QString kOpened = Q("端口打开成功！");

// The status line for each start code that ends the run before sending.
const std::map<int, QString> kStartTexts = {
    {1, Q("检查设备是否接好或者波特率设置是否正确！")},
    {2, Q("选择消息格式命令失败！")},
    {3, Q("请检查手机卡是否安装好！")},
    {4, Q("新消息提示命令失败！")},
    {5, Q("选择消息业务命令失败！")},
    {6, Q("呼叫线路识别显示命令失败！")},
    {7, Q("信号质量请求命令失败！")},
    {8, Q("查询国际国际ID号命令失败，请检查手机卡是否安装好！")},
    {9, Q("新短信接收失败！")},
};

std::vector<RunCase> RunCases()
{
    auto none = [](ModemSim&) {};
    std::vector<RunCase> cases = {
        {"HeldPort", PortKind::Held, none, {Q("端口被占用！")}},
        {"MissingPort", PortKind::Missing, none, {Q("端口不存在！")}},
        {"NotATerminal", PortKind::NotATerminal, none, {Q("端口打开失败！")}},
        {"DeadModem", PortKind::Simulator,
         [](ModemSim& s) {
             s.SetEcho(false);
             s.SetFault("AT", ModemSim::FaultKind::Silent);
         },
         {kOpened, kStartTexts.at(1)}},
    };
    for (const StartCase& start : StartCases())
        if (start.porttestCode != 0)
            cases.push_back({start.name, PortKind::Simulator, start.setup, {kOpened, kStartTexts.at(start.porttestCode)}});
    return cases;
}

class ModemRun : public ::testing::TestWithParam<RunCase> {};

}  // namespace

// Every way a run can end before sending: its messages, no message sent, the port let go and
// both buttons back.
TEST_P(ModemRun, StatusLineAndButtons)
{
    const RunCase& c = GetParam();
    PortFolder ports;
    ModemSim sim;
    c.setup(sim);
    std::string port = ports.Link("modem", sim.SlavePath());
    CWin32Port holder;
    if (c.port == PortKind::Held) {
        holder.SetParams(port.c_str(), 115200, 0, 8, 1);
        ASSERT_EQ(holder.Open(), 0);
    } else if (c.port == PortKind::Missing) {
        port = ports.LinkPath("unplugged");
    } else if (c.port == PortKind::NotATerminal) {
        port = ports.Root() + "/dev/plain-file";
        std::ofstream(port) << "";
    }
    gui_test::BoxCapture boxes;
    auto window = OpenWindow(ports, port);
    window->Edit1->setText(Q("13800138000"));
    StatusLog log(*window);

    const auto start = std::chrono::steady_clock::now();
    window->Button1->setFocus();
    window->Button1->click();
    EXPECT_FALSE(window->Button1->isEnabled());
    EXPECT_FALSE(window->Button4->isEnabled());
    // Never on 退出, where the next Enter would end the program.
    EXPECT_EQ(window->focusWidget(), window->Edit1);
    ASSERT_TRUE(WaitUntil([&] { return window->Button1->isEnabled(); }, 90s, [&] { log.Poll(); }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(window->Button4->isEnabled());
    EXPECT_EQ(window->focusWidget(), window->Button1);
    EXPECT_EQ(log.texts, c.statuses);
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_EQ(sim.CountOf("AT+CMGS"), 0);
    EXPECT_TRUE(sim.SentPdus().empty());
    if (c.port == PortKind::Simulator) {
        EXPECT_TRUE(PortIsFree(port));
        EXPECT_GE(took, 1900ms);  // each of the two messages stays 1000 ms
    } else {
        EXPECT_TRUE(sim.Commands().empty());
        // The buttons come back after the message has been shown for about a second.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 5s);
    }
}

INSTANTIATE_TEST_SUITE_P(PortTest, ModemRun, ::testing::ValuesIn(RunCases()),
                         [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

namespace {

struct SendCase {
    std::string name;
    std::string typed;
    std::string sentTo;
};

void PrintTo(const SendCase& c, std::ostream* os)
{
    *os << c.name;
}

class ModemRunSend : public ::testing::TestWithParam<SendCase> {};

}  // namespace

// A healthy modem: the test message reaches the modem for the typed number, the buttons stay
// disabled until the run is over and the port is let go.
TEST_P(ModemRunSend, TestMessageAtTheTypedNumber)
{
    const SendCase& c = GetParam();
    PortFolder ports;
    ModemSim sim;
    ASSERT_TRUE(sim.PlacePdu(1, Pdu("+8613900000001", "旧短信")));
    const std::string port = ports.Link("modem", sim.SlavePath());
    auto window = OpenWindow(ports, port);
    window->Edit1->setText(QString::fromStdString(c.typed));
    StatusLog log(*window);

    const auto start = std::chrono::steady_clock::now();
    window->Button1->setFocus();
    window->Button1->click();
    bool enabledEarly = false;
    ASSERT_TRUE(WaitUntil([&] { return !log.texts.empty() && log.texts.back() == Q("发送成功！"); }, 90s, [&] {
        log.Poll();
        enabledEarly = enabledEarly || window->Button1->isEnabled() || window->Button4->isEnabled();
    }));
    EXPECT_FALSE(enabledEarly);
    // Editing the number during the run changes nothing of it.
    window->Edit1->setText(Q("10086"));
    ASSERT_TRUE(WaitUntil([&] { return window->Button1->isEnabled(); }, 10s, [&] { log.Poll(); }));
    EXPECT_TRUE(window->Button4->isEnabled());
    // The focus is back on the button that started the run.
    EXPECT_EQ(window->focusWidget(), window->Button1);
    // Four waits of 1000 ms of its own, and the modem's start.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(log.texts, (std::vector<QString>{kOpened, Q("短信猫使用正常！发送测试短信。。。"), Q("发送成功！")}));

    const std::vector<std::string> sent = sim.SentPdus();
    ASSERT_EQ(sent.size(), 1u);
    const ModemSim::Decoded d = ModemSim::Decode(sent[0]);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.submit);
    EXPECT_EQ(d.number, c.sentTo);
    EXPECT_EQ(d.numberType, 0x81);
    EXPECT_EQ(d.pid, 0);
    EXPECT_EQ(d.dcs, 8);
    EXPECT_EQ(d.text, "端口测试【Brenvik】");
    EXPECT_EQ(sent[0].substr(0, 2), "00");  // the modem's own service centre
    // The start emptied the SIM without showing anything of it.
    EXPECT_EQ(sim.MessageCount(), 0);
    EXPECT_TRUE(PortIsFree(port));
}

INSTANTIATE_TEST_SUITE_P(PortTest, ModemRunSend,
                         ::testing::Values(SendCase{"National", "13800138000", "13800138000"},
                                           SendCase{"WithPlus", "+8613800138000", "8613800138000"},
                                           SendCase{"FifteenDigits", "861380013800012", "861380013800012"}),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

TEST(ModemRunSendPortTest, RefusedSendSaysSoAndLetsThePortGo)
{
    PortFolder ports;
    ModemSim sim;
    sim.SetFault(ModemSim::kSendPdu, ModemSim::FaultKind::CmsError, 38);
    const std::string port = ports.Link("modem", sim.SlavePath());
    auto window = OpenWindow(ports, port);
    window->Edit1->setText(Q("13800138000"));
    StatusLog log(*window);
    window->Button1->click();
    ASSERT_TRUE(WaitUntil([&] { return window->Button1->isEnabled(); }, 90s, [&] { log.Poll(); }));
    EXPECT_TRUE(window->Button4->isEnabled());
    EXPECT_EQ(log.texts, (std::vector<QString>{kOpened, Q("短信猫使用正常！发送测试短信。。。"), Q("发送失败！")}));
    EXPECT_EQ(sim.CountOf("AT+CMGS="), 1);
    EXPECT_TRUE(sim.SentPdus().empty());
    EXPECT_TRUE(PortIsFree(port));
}

// Closing the window while a run talks to the modem: the run goes on to its end without the
// window, and the port is let go.
TEST(ModemRunSendPortTest, WindowClosedDuringARun)
{
    PortFolder ports;
    ModemSim sim;
    const std::string port = ports.Link("modem", sim.SlavePath());
    auto window = OpenWindow(ports, port);
    window->Edit1->setText(Q("13800138000"));
    window->Button1->click();
    ASSERT_TRUE(WaitUntil([&] { return window->Label1->text() == kOpened; }, 10s));
    window->Button3->click();
    EXPECT_EQ(TrayOf(*window), nullptr);
    window.reset();
    ASSERT_TRUE(WaitUntil([&] { return !sim.SentPdus().empty(); }, 90s));
    // The run still shows its last message for a second, to nobody, then closes the port.
    ASSERT_TRUE(WaitUntil([&] { return PortIsFree(port); }, 10s));
    std::this_thread::sleep_for(200ms);
    QCoreApplication::processEvents();
}

namespace {

class MainWindowTray : public ::testing::TestWithParam<tray_case::Case> {};

}  // namespace

// The port test tool's window as kavoporttest runs it: the same table as the receiving
// client's window.
TEST_P(MainWindowTray, AsTheProgramRunsIt)
{
    PortFolder ports;
    gui_test::BoxCapture boxes;  // no port here: said once, in a box of its own
    TMainFormDlg w(ports.Roots());
    tray_case::Play(GetParam(), w, w.Button3);
}

INSTANTIATE_TEST_SUITE_P(KavoPortTest, MainWindowTray, ::testing::ValuesIn(tray_case::Cases()),
                         [](const ::testing::TestParamInfo<tray_case::Case>& info) { return info.param.name; });
