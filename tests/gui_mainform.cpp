// The main window offscreen: its controls, Start, Stop and Exit with the real threads on the
// modem simulator, the hand-over request through the real socket, and the status line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>

#include "base/worker_thread.h"
#include "forms/application.h"
#include "forms/controls.h"
#include "forms/gbk.h"
#include "kavosms/mainform.h"
#include "receiver/global.h"
#include "receiver/handover.h"
#include "settings/datamodul.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/gui_test_support.h"
#include "tests/main_window_cases.h"

using namespace std::chrono_literals;
using gui_test::BoxCapture;
using gui_test::PortTree;
using gui_test::PumpUntil;
using gui_test::Sql;
using gui_test::TempDir;
using kavo::test::HttpStub;

namespace {

const QString kModemOk = QStringLiteral("短信猫使用正常！");
const QString kStopped = QStringLiteral("短信猫停止工作！");

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
        db = dir / "smsdatabase.mdb";
        std::filesystem::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", db);
        DataModule1 = new TDataModule1(db);
        AppState.databaseAvailable.store(1);
        AppState.loginOk.store(1);
        AppState.serverAddress = "127.0.0.1";
        AppState.serverPort = stub.port();
        AppState.userName = "operator";
        AppState.comPort.clear();
        AppState.baudText.clear();
        InstallWindowSinks();
        modemLink = ports.Link("links", "Kavo_Test_Modem", sim.SlavePath());
        ports.Tty("ttyUSB0");
    }
    void TearDown() override
    {
        // No thread may outlive the test's modem and service.
        StopThread(AppState.receiverState);
        StopThread(AppState.starterState);
        StopThread(AppState.receiverState);
        StopThread(AppState.forwarderState);
        MainFormDlg = nullptr;
        delete DataModule1;
        DataModule1 = nullptr;
    }

    static void Choose(QComboBox* list, const QString& text)
    {
        list->setCurrentIndex(list->findText(text));
        ASSERT_EQ(list->currentText(), text);
    }

    // Chooses the port and 115200, presses Start and waits until the modem runs.
    static void StartModemOn(TMainFormDlg& w, const std::string& port)
    {
        Choose(w.ComboBox1, QString::fromStdString(port));
        Choose(w.ComboBox2, "115200");
        w.Button1->click();
        ASSERT_TRUE(PumpUntil([&] { return w.Label1->text() == kModemOk; }, 60s)) << w.Label1->text().toStdString();
    }

    // Sends one hand-over request from another thread while this one serves it; true when
    // it was answered with the expected result.
    static bool HandOver(const CHandOverListener& listener, uint32_t dwData, const std::string& port,
                         uint32_t expected = kHandOverDone)
    {
        std::atomic<bool> answered{false};
        std::thread sender([&] {
            uint32_t result = 77;
            answered = SendHandOverRequest(listener.Path(), dwData, port, &result, nullptr) == HandOverOutcome::Answered
                       && result == expected;
        });
        const bool done = PumpUntil([&] { return answered.load(); }, 10s);
        sender.join();
        return done;
    }

    static bool ShowsIdle(const TMainFormDlg& w)
    {
        return w.GroupBox2->isEnabled() && w.Button1->isEnabled() && !w.Button2->isEnabled();
    }
    static bool ShowsRunning(const TMainFormDlg& w)
    {
        return !w.GroupBox2->isEnabled() && !w.Button1->isEnabled() && w.Button2->isEnabled();
    }

    TempDir dir;
    std::string db;
    HttpStub stub;
    ModemSim sim;
    PortTree ports;
    std::string modemLink;
};

}  // namespace

TEST_F(MainFormTest, ControlsAsTheOperatorSeesThem)
{
    AppState.comPort = ToGbk(QString::fromStdString(modemLink));
    AppState.baudText = "9600";
    BoxCapture boxes;
    TMainFormDlg w(nullptr, ports.Roots());
    w.show();
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Kavo短信接收客户端"));
    EXPECT_EQ(w.frameGeometry().size(), QSize(326, 186));
    EXPECT_EQ(w.GroupBox2->title(), QStringLiteral("短信猫参数"));
    EXPECT_EQ(w.Label1->text(), QString());
    EXPECT_EQ(w.Label1->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(w.Button1->text(), QStringLiteral("开始"));
    EXPECT_EQ(w.Button2->text(), QStringLiteral("停止"));
    EXPECT_EQ(w.Button3->text(), QStringLiteral("退出"));
    EXPECT_TRUE(ShowsIdle(w));
    std::vector<QString> rates;
    for (int i = 0; i < w.ComboBox2->count(); ++i)
        rates.push_back(w.ComboBox2->itemText(i));
    EXPECT_EQ(rates, (std::vector<QString>{"1200", "2400", "4800", "9600", "19200", "38400", "56000", "57600",
                                           "115200", "230400", "460800", "921600"}));
    EXPECT_EQ(w.ComboBox2->currentText(), QStringLiteral("9600"));
    // Sorted by text; the saved port is selected.
    ASSERT_EQ(w.ComboBox1->count(), 2);
    EXPECT_EQ(w.ComboBox1->itemText(0).toStdString(), ports.Dev("ttyUSB0"));
    EXPECT_EQ(w.ComboBox1->currentText().toStdString(), modemLink);
    EXPECT_EQ(w.ComboBox1->maxVisibleItems(), 12);
    EXPECT_TRUE(boxes.messages.empty());

    // The longest status text is shown whole, in a smaller font; a short one in the window's.
    const QString longest = QStringLiteral("短信队列文件smsqueue.db无法使用，短信仍转发，SIM卡上的不删除");
    w.SetStatus(longest);
    EXPECT_EQ(w.Label1->text(), longest);
    EXPECT_LE(QFontMetrics(w.Label1->font()).horizontalAdvance(longest), w.Label1->width());
    EXPECT_GE(w.Label1->font().pixelSize(), 9);
    w.SetStatus(kStopped);
    EXPECT_EQ(w.Label1->font().pixelSize(), w.font().pixelSize());
}

TEST_F(MainFormTest, ModemsOnOneBusAreToldApartInTheClosedList)
{
    // Stable names that differ only at their end, as two modems of one maker do.
    ports.Tty("ttyUSB1");
    ports.Tty("ttyUSB2");
    const std::string prefix = "usb-Kavo_Wireless_Quad_GSM_Modem_Adapter_Serial_0123456789-if0";
    const std::string first = ports.Link("by-id", prefix + "0-port0", ports.Dev("ttyUSB1"));
    const std::string second = ports.Link("by-id", prefix + "2-port0", ports.Dev("ttyUSB2"));
    TMainFormDlg w(nullptr, ports.Roots());
    w.show();
    std::vector<QString> shown;
    for (const std::string& port : {first, second}) {
        Choose(w.ComboBox1, QString::fromStdString(port));
        const QString closed = ClosedListText(w.ComboBox1);
        // Cut in the middle: the distinctive end stays, and it fits the box.
        EXPECT_TRUE(closed.endsWith(QString::fromStdString(port.substr(port.size() - 8)))) << closed.toStdString();
        EXPECT_LT(closed.size(), static_cast<int>(port.size()));
        shown.push_back(closed);
        // The whole path in the tip and in the open list.
        EXPECT_EQ(w.ComboBox1->toolTip().toStdString(), port);
        EXPECT_EQ(w.ComboBox1->itemText(w.ComboBox1->currentIndex()).toStdString(), port);
    }
    EXPECT_NE(shown[0], shown[1]);
}

TEST_F(MainFormTest, StartNeedsAPortAndARate)
{
    // A saved port that is no longer there selects nothing; neither does an empty one.
    for (const char* saved : {"/dev/ttyUSB9", ""}) {
        SCOPED_TRACE(saved);
        AppState.comPort = saved;
        AppState.baudText = "115200";
        BoxCapture boxes;
        TMainFormDlg w(nullptr, ports.Roots());
        EXPECT_EQ(w.ComboBox1->currentIndex(), -1);
        EXPECT_EQ(w.ComboBox2->currentText(), QStringLiteral("115200"));
        w.Button1->click();
        EXPECT_EQ(boxes.messages, std::vector<QString>{QStringLiteral("提示|短信猫参数不正确!")});
        EXPECT_TRUE(ShowsIdle(w));
        EXPECT_EQ(AppState.starterState.load(), Stopped);
    }
    // No port at all: said once when the window opens; Start answers as before.
    PortTree empty;
    BoxCapture boxes;
    TMainFormDlg w(nullptr, empty.Roots());
    Choose(w.ComboBox2, "115200");
    w.Button1->click();
    EXPECT_EQ(boxes.messages, (std::vector<QString>{QStringLiteral("提示|在/sys/class/tty里找不到串口!!!"),
                                                    QStringLiteral("提示|短信猫参数不正确!")}));
}

TEST_F(MainFormTest, StartRunsTheModemAndStopEndsBothThreads)
{
    BoxCapture boxes;
    TMainFormDlg w(nullptr, ports.Roots());
    MainFormDlg = &w;
    w.show();
    w.Button1->setFocus();
    StartModemOn(w, modemLink);
    EXPECT_TRUE(ShowsRunning(w));
    // The focus moves on to 停止, not along the tab order to 退出.
    EXPECT_EQ(w.focusWidget(), w.Button2);
    EXPECT_EQ(Sql(db, "SELECT com, botelu FROM S_User WHERE ID = 1"),
              std::vector<std::string>{modemLink + "|115200"});

    // A message that arrives now reaches the service.
    sim.InjectText("+8613912345678", "窗口测试");
    ASSERT_TRUE(PumpUntil([&] { return stub.RequestCount() >= 1; }, 30s));
    EXPECT_EQ(stub.Requests()[0].Param("mobile"), "13912345678");

    w.Button2->click();
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    EXPECT_EQ(AppState.forwarderState.load(), Stopped);
    EXPECT_TRUE(ShowsIdle(w));
    EXPECT_EQ(w.focusWidget(), w.Button1);
    EXPECT_EQ(w.Label1->text(), kStopped);
    // Nothing that the threads handed over before the stop overwrites it later.
    PumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(w.Label1->text(), kStopped);
    EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(MainFormTest, ExitStopsTheThreadsAndClosesTheWindow)
{
    TMainFormDlg w(nullptr, ports.Roots());
    MainFormDlg = &w;
    w.show();
    StartModemOn(w, modemLink);
    w.Button3->click();
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    EXPECT_EQ(w.Label1->text(), kStopped);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(HasVisibleTrayIcon(&w));
}

TEST_F(MainFormTest, AFailedSaveLeavesTheModemStopped)
{
    BoxCapture boxes;
    TMainFormDlg w(nullptr, ports.Roots());
    Choose(w.ComboBox1, QString::fromStdString(modemLink));
    Choose(w.ComboBox2, "115200");
    delete DataModule1;
    std::ofstream(dir / "damaged.mdb") << "not a database at all, only some text to fill a page";
    DataModule1 = new TDataModule1(dir / "damaged.mdb");
    w.Button1->click();
    EXPECT_EQ(boxes.errors.size(), 1u);
    EXPECT_TRUE(ShowsIdle(w));
    EXPECT_EQ(AppState.starterState.load(), Stopped);
}

TEST_F(MainFormTest, AStarterThatCannotBeMadeLeavesTheControlsIdle)
{
    TMainFormDlg w(nullptr, ports.Roots());
    MainFormDlg = &w;
    Choose(w.ComboBox1, QString::fromStdString(modemLink));
    Choose(w.ComboBox2, "115200");
    WorkerThread::FailNextStarts(1);
    w.Button1->click();
    EXPECT_TRUE(ShowsIdle(w));
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    EXPECT_EQ(w.Label1->text(), QStringLiteral("短信猫启动线程创建失败！"));
    // The next press starts the modem.
    StartModemOn(w, modemLink);
    EXPECT_TRUE(ShowsRunning(w));
}

// Another program asks for the port while the controls show idle: the modem is started for
// it behind the window, and the controls follow so that Start cannot make a second starter.
TEST_F(MainFormTest, AHandOverWhileIdleSwitchesTheControlsToRunning)
{
    AppState.comPort = ToGbk(QString::fromStdString(modemLink));
    AppState.baudText = "115200";
    CHandOverListener listener(HandOverSocketPath(true), WindowHandOverHandler);
    ServeHandOverOnUiThread(&listener);
    // Before the main window exists no port is held: the answer comes at once.
    ASSERT_TRUE(HandOver(listener, 99, modemLink, kHandOverNotHeld));
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    TMainFormDlg w(nullptr, ports.Roots());
    MainFormDlg = &w;

    // Another name or another request number is ignored.
    for (auto [dwData, port] : {std::pair<uint32_t, std::string>{99, "/dev/ttyUSB0"}, {7, modemLink}}) {
        ASSERT_TRUE(HandOver(listener, dwData, port, kHandOverNotHeld));
        EXPECT_TRUE(ShowsIdle(w));
    }
    // The name in other letter case is honoured.
    std::string upper = modemLink;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(HandOver(listener, 99, upper));
    EXPECT_TRUE(ShowsRunning(w));
    EXPECT_EQ(AppState.startedByHandOver.load(), 1);
    ASSERT_TRUE(PumpUntil([&] { return w.Label1->text() == kModemOk; }, 60s)) << w.Label1->text().toStdString();
    w.Button2->click();
    EXPECT_TRUE(ShowsIdle(w));
}

// The modem's port goes away while the modem runs (a USB modem pulled out): the threads go
// on trying, the window says so, and Stop still ends them.
TEST_F(MainFormTest, APortThatVanishesWhileTheModemRuns)
{
    auto modem = std::make_unique<ModemSim>();
    const std::string link = ports.Link("links", "Vanishing_Modem", modem->SlavePath());
    BoxCapture boxes;
    TMainFormDlg w(nullptr, ports.Roots());
    MainFormDlg = &w;
    StartModemOn(w, link);
    modem.reset();
    PumpUntil([] { return false; }, 3s);
    w.Button2->click();
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_EQ(AppState.starterState.load(), Stopped);
    EXPECT_EQ(w.Label1->text(), kStopped);
    EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(MainFormTest, StatusTextsArriveInOrderAndAreDroppedWithoutAWindow)
{
    auto* w = new TMainFormDlg(nullptr, ports.Roots());
    MainFormDlg = w;
    std::thread worker([] {
        for (int i = 0; i < 100; ++i)
            ShowStatus("状态 " + std::to_string(i));
    });
    worker.join();
    std::vector<QString> seen;
    PumpUntil([&] { return w->Label1->text() == QStringLiteral("状态 99"); }, 5s);
    EXPECT_EQ(w->Label1->text(), QStringLiteral("状态 99"));
    // On the UI thread a text shows at once.
    ShowStatus("短信猫停止工作！");
    EXPECT_EQ(w->Label1->text(), kStopped);
    // A sender's name holds what it likes: its controls and bytes that are not UTF-8 are shown.
    ShowStatus("短信未转发（\r\x1b[2J\n<0>\xff）");
    EXPECT_EQ(w->Label1->text(), QStringLiteral("短信未转发（\\r\\x1b[2J\\n<0>\\xff）"));

    std::thread late([] { ShowStatus("窗口已经关闭"); });
    late.join();
    MainFormDlg = nullptr;
    delete w;
    PumpUntil([] { return false; }, 100ms);  // the late text finds no window and is dropped
    ShowStatus("没有窗口");
}

namespace {

class MainWindowTray : public MainFormTest, public ::testing::WithParamInterface<tray_case::Case> {};

}  // namespace

// The receiving client's window as kavosms runs it: hidden to the notification area the
// program goes on; the icon brings the window back; only the window's end ends the loop.
TEST_P(MainWindowTray, AsTheProgramRunsIt)
{
    TMainFormDlg w(nullptr, ports.Roots());
    MainFormDlg = &w;
    tray_case::Play(GetParam(), w, w.Button3);
    MainFormDlg = nullptr;
}

INSTANTIATE_TEST_SUITE_P(KavoSms, MainWindowTray, ::testing::ValuesIn(tray_case::Cases()),
                         [](const ::testing::TestParamInfo<tray_case::Case>& info) { return info.param.name; });
