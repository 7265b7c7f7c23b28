// The forms layer (error box from a failing handler, the UI queue's order) and the port list
// and notification-area icon shared by both windowed programs, offscreen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "forms/application.h"
#include "forms/form_geometry.h"
#include "forms/gbk.h"
#include "forms/message_box.h"
#include "forms/portlist_tray.h"
#include "forms/ui_queue.h"
#include "tests/gui_test_support.h"
#include "tests/sysfs_fixture.h"

namespace fs = std::filesystem;
using gui_test::BoxCapture;
using gui_test::PortTree;

namespace {

// The entries from top to bottom, so that a comparison checks their order as well as their text.
std::vector<std::string> Items(const QComboBox& list)
{
    std::vector<std::string> items;
    for (int i = 0; i < list.count(); ++i)
        items.push_back(list.itemText(i).toStdString());
    return items;
}

// Throws from its event handler on QEvent::User; other events go to QWidget, so the window can
// still be shown and stay open.
class ThrowingWidget : public QWidget {
public:
    // Chooses what is thrown: an int, which has no what() text, instead of a std::runtime_error.
    bool plain = false;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User) {
            if (plain)
                throw 42;
            throw std::runtime_error("数据库已损坏");
        }
        return QWidget::event(e);
    }
};

}  // namespace

// Mixes ports that must be listed with ones that must not. ttyUSB1 and ttyACM0 appear only under
// the links that point to them; the console, the port without a UART, the entry without a node and
// the dangling link are left out.
TEST(PortList, LinksHideTheirNodesAndTheListIsSortedByText)
{
    PortTree tree;
    tree.Tty("ttyUSB0");
    tree.Tty("ttyUSB1");
    tree.Tty("ttyACM0");
    tree.Tty("ttyS0", true, 0);   // legacy port without a UART
    tree.Tty("ttyS1", true, 4);   // a 16550A
    tree.Tty("tty5", false);      // a virtual console
    tree.Tty("ttyUSB9");
    fs::remove(tree.Root() / "dev" / "ttyUSB9");  // sysfs entry without a node
    tree.Link("by-id", "usb-Wavecom_Modem-if00-port0", tree.Dev("ttyUSB1"));
    tree.Link("by-id", "usb-Gone-if00-port0", tree.Dev("ttyUSB7"));  // dangling
    tree.Link("links", "Kavo_Demo", tree.Dev("ttyACM0"));

    const std::vector<std::string> enumerated = EnumerateSerialPorts(tree.Roots());
    const std::string root = tree.Root().string();
    // The enumeration goes by source: by-id link, extra link, then device nodes. The list box
    // below holds the same four paths sorted as text, which puts /links/ after /dev/.
    EXPECT_EQ(enumerated, (std::vector<std::string>{
                              root + "/by-id/usb-Wavecom_Modem-if00-port0",
                              root + "/links/Kavo_Demo",
                              root + "/dev/ttyS1",
                              root + "/dev/ttyUSB0",
                          }));

    BoxCapture boxes;
    QComboBox list;
    const QString wanted = QString::fromStdString(root + "/dev/ttyS1");
    EXPECT_EQ(FillPortList(&list, wanted, tree.Roots()), 2);  // its place in the enumeration
    EXPECT_EQ(Items(list), (std::vector<std::string>{
                               root + "/by-id/usb-Wavecom_Modem-if00-port0",
                               root + "/dev/ttyS1",
                               root + "/dev/ttyUSB0",
                               root + "/links/Kavo_Demo",
                           }));
    EXPECT_TRUE(boxes.messages.empty());
    QComboBox other;
    EXPECT_EQ(FillPortList(&other, QStringLiteral("/dev/ttyUSB3"), tree.Roots()), -1);
}

// Two identical sticks without serial numbers share one by-id name, which udev gives to the
// one plugged in last: both are listed by their by-path names, the shared link not at all;
// a device with a name of its own keeps it.
TEST(PortList, DevicesSharingAByIdNameGoByPath)
{
    kavo::test::SysfsTree tree;
    for (const char* node : {"pts/1", "pts/2", "pts/3"})
        tree.File(node, "");
    // 1-1 and 1-2 have the same ids and names and an empty serial number, so only the place where
    // they are plugged in tells them apart; 1-3 has a serial number.
    tree.UsbDevice("1-1", "1e0e", "9001", "SimTech", "SIM7600", "", "189:1");
    tree.UsbSerialPort("1-1", 2, "ttyUSB2", "option", tree.Root() + "/pts/1");
    tree.UsbDevice("1-2", "1e0e", "9001", "SimTech", "SIM7600", "", "189:2");
    tree.UsbSerialPort("1-2", 2, "ttyUSB6", "option", tree.Root() + "/pts/2");
    tree.UsbDevice("1-3", "0403", "6001", "FTDI", "FT232R", "A50285BI", "189:3");
    tree.UsbSerialPort("1-3", 0, "ttyUSB9", "ftdi_sio", tree.Root() + "/pts/3");
    tree.Link("by-id", "usb-SimTech_SIM7600-if02-port0", "ttyUSB6");
    tree.Link("by-id", "usb-FTDI_FT232R_A50285BI-if00-port0", "ttyUSB9");
    tree.Link("by-path", "pci-0000:00:14.0-usb-0:1:1.2-port0", "ttyUSB2");
    tree.Link("by-path", "pci-0000:00:14.0-usb-0:2:1.2-port0", "ttyUSB6");
    tree.Link("by-path", "pci-0000:00:14.0-usb-0:3:1.0-port0", "ttyUSB9");
    const PortScanRoots scanRoots = tree.Roots();
    PortListRoots roots;
    roots.byId = scanRoots.byId;
    roots.byPath = scanRoots.byPath;
    roots.devDir = scanRoots.devDir;
    roots.sysTty = scanRoots.sysTty;
    EXPECT_EQ(EnumerateSerialPorts(roots), (std::vector<std::string>{
                                               tree.ById("usb-FTDI_FT232R_A50285BI-if00-port0"),
                                               tree.ByPath("pci-0000:00:14.0-usb-0:1:1.2-port0"),
                                               tree.ByPath("pci-0000:00:14.0-usb-0:2:1.2-port0"),
                                           }));
}

// Text is compared character by character, so ttyUSB10 comes before ttyUSB2 because '1' is less
// than '2'; the digits do not count as a number.
TEST(PortList, NamesSortLikeText)
{
    PortTree tree;
    for (const char* name : {"ttyUSB2", "ttyUSB10", "ttyUSB1"})
        tree.Tty(name);
    QComboBox list;
    FillPortList(&list, QString(), tree.Roots());
    const std::string dev = tree.Root().string() + "/dev/";
    EXPECT_EQ(Items(list), (std::vector<std::string>{dev + "ttyUSB1", dev + "ttyUSB10", dev + "ttyUSB2"}));
}

TEST(PortList, NoPortIsSaidOnceAndAMissingFolderNotAtAll)
{
    PortTree tree;
    tree.Tty("tty1", false);
    BoxCapture boxes;
    QComboBox list;
    EXPECT_EQ(FillPortList(&list, QStringLiteral("/dev/ttyUSB0"), tree.Roots()), -1);
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(boxes.messages, std::vector<QString>{QStringLiteral("提示|在/sys/class/tty里找不到串口!!!")});

    PortListRoots missing = tree.Roots();
    // Now the sysfs folder itself is missing: the result is again -1, but without a box.
    missing.sysTty = (tree.Root() / "nothing").string();
    // The capture adds up its messages, so the earlier one is dropped before the next check.
    boxes.messages.clear();
    EXPECT_EQ(FillPortList(&list, QString(), missing), -1);
    EXPECT_TRUE(boxes.messages.empty());
}

TEST(PortList, ExtraLinksComeFromTheEnvironment)
{
    setenv("KAVO_PORT_LINKS", "/tmp/kavo-demo/ports", 1);
    EXPECT_EQ(DefaultPortListRoots().extraLinks, "/tmp/kavo-demo/ports");
    setenv("KAVO_PORT_LINKS", "relative/ports", 1);  // only a full path counts
    EXPECT_EQ(DefaultPortListRoots().extraLinks, "");
    // Removed so that later tests in this process do not inherit it.
    unsetenv("KAVO_PORT_LINKS");
    EXPECT_EQ(DefaultPortListRoots().byId, "/dev/serial/by-id");
}

TEST(TrayIcon, DoubleClickShowsAndHidesAndWithoutTrayMinimiseIsLeftAlone)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("端口测试工具"));
    AddTrayIcon(&window, window.windowTitle());
    window.show();
    HandleTrayActivation(&window, QSystemTrayIcon::Trigger);  // a single click does nothing
    EXPECT_TRUE(window.isVisible());
    HandleTrayActivation(&window, QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window.isVisible());
    HandleTrayActivation(&window, QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window.isVisible());

    // Offscreen there is no notification area: a minimised window stays reachable.
    window.setWindowState(Qt::WindowMinimized);
    // The event is made by hand and passed straight to HandleMinimise, which must return false and
    // leave the window unhidden.
    QEvent change(QEvent::WindowStateChange);
    EXPECT_FALSE(HandleMinimise(&window, &change));
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());

    RemoveTrayIcon(&window);
    EXPECT_FALSE(HasVisibleTrayIcon(&window));
    RemoveTrayIcon(&window);  // twice is harmless
}

TEST(Application, AFailingHandlerShowsTheErrorBoxAndTheWindowStays)
{
    BoxCapture boxes;
    TApplication::SetTitle(QStringLiteral("Kavo短信接收客户端"));
    ThrowingWidget window;
    window.show();
    // Posted rather than called, so that the exception arises during event dispatch, as it would
    // from a failing handler in a running program.
    QCoreApplication::postEvent(&window, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    window.plain = true;
    QCoreApplication::postEvent(&window, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    // Each entry is caption|text. The thrown int carries no message, so the second text is empty,
    // yet the box still appears.
    EXPECT_EQ(boxes.errors, (std::vector<QString>{QStringLiteral("Kavo短信接收客户端|数据库已损坏"),
                                                  QStringLiteral("Kavo短信接收客户端|")}));
    EXPECT_TRUE(window.isVisible());

    // Called directly, without an event, RunGuarded turns the exception into the same kind of box.
    // The first two entries are still held, so this one is at index 2.
    RunGuarded([] { throw std::invalid_argument("'12a' 不是有效的整数"); });
    ASSERT_EQ(boxes.errors.size(), 3u);
    EXPECT_EQ(boxes.errors[2], QStringLiteral("Kavo短信接收客户端|'12a' 不是有效的整数"));
}

TEST(UiQueue, ItemsRunInTheOrderPostedAndADeadWindowIsLeftAlone)
{
    auto* label = new QLabel;
    QPointer<QLabel> target(label);
    std::vector<QString> shown;
    auto show = [&shown, target](const QString& text) {
        return [&shown, target, text] {
            if (target) {
                target->setText(text);
                shown.push_back(text);
            }
        };
    };
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i)
            UiQueue::Post(show(QString::number(i)));
    });
    worker.join();
    // Posted on the UI thread: runs at once, after everything posted before it.
    UiQueue::Post(show(QStringLiteral("停止")));
    ASSERT_EQ(shown.size(), 201u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(shown[static_cast<size_t>(i)], QString::number(i));
    EXPECT_EQ(label->text(), QStringLiteral("停止"));

    std::thread late([&] { UiQueue::Post(show(QStringLiteral("迟到"))); });
    late.join();
    delete label;
    QCoreApplication::processEvents();
    EXPECT_EQ(shown.size(), 201u);
}

TEST(Gbk, WindowsEdgeConvertsBothWays)
{
    const std::string gbk = ToGbk(QStringLiteral("端口测试【Brenvik】€"));
    EXPECT_EQ(FromGbk(gbk), QStringLiteral("端口测试【Brenvik】€"));
    // In Windows code page 936 the euro sign is the single byte 0x80. The cast matters where char
    // is signed, since the byte would read as -128 there.
    EXPECT_EQ(static_cast<unsigned char>(gbk.back()), 0x80);
    EXPECT_EQ(FromGbk(std::string()), QString());
}

TEST(FormGeometry, OuterAndClientSizes)
{
    QWidget outer;
    FixOuterSize(&outer, QSize(322, 237));
    // Qt knows the frame's margins only once the window is shown, so the sizes are read after
    // show() and a round of events.
    outer.show();
    QCoreApplication::processEvents();
    // The frame counts: the client area is what the frame leaves.
    EXPECT_EQ(outer.frameGeometry().size(), QSize(322, 237));
    EXPECT_LT(outer.width(), 322);
    EXPECT_EQ(outer.minimumSize(), outer.maximumSize());

    QWidget client;
    FixClientSize(&client, QSize(336, 197));
    client.show();
    QCoreApplication::processEvents();
    // size() excludes the frame, so here 336 x 197 is the inner area and any frame comes on top.
    EXPECT_EQ(client.size(), QSize(336, 197));
}
