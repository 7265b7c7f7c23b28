// The port scan on a sysfs-like folder whose device nodes lead to pseudo-terminals: USB
// devices with their ports and names, the probe with "AT" (a simulated modem, a line that
// says nothing, a port another program holds or has locked), kavo-settings --scan, and
// ModemManager with its udev rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "modem/port_scan.h"
#include "modem/serial_port.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/process_support.h"
#include "tests/sysfs_fixture.h"

namespace {

using kavo::test::SysfsTree;

// A line whose other end is open and never answers.
class DeadLine {
public:
    DeadLine()
    {
        char name[128] = {};
        EXPECT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        m_path = name;
    }
    ~DeadLine()
    {
        close(m_master);
        close(m_slave);
    }
    const std::string& Path() const { return m_path; }

private:
    int m_master = -1, m_slave = -1;
    std::string m_path;
};

std::string BaseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

// A machine with three USB devices (two identical sticks without serial numbers, one CDC-ACM
// receiver with one), a legacy UART with a chip and one without, and a virtual console.
class PortScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tree.UsbDevice("1-1", "12d1", "1506", "HUAWEI", "HUAWEI Mobile", "", "189:1");
        tree.UsbSerialPort("1-1", 0, "ttyUSB0", "option", modemA.SlavePath());
        tree.UsbSerialPort("1-1", 2, "ttyUSB1", "option", dead.Path());
        tree.UsbDevice("1-2", "12d1", "1506", "HUAWEI", "HUAWEI Mobile", "", "189:2");
        tree.UsbSerialPort("1-2", 0, "ttyUSB2", "option", modemB.SlavePath());
        tree.UsbDevice("1-3", "1546", "01a8", "u-blox AG", "u-blox GNSS receiver", "A1B2", "189:3");
        tree.AcmPort("1-3", 0, "ttyACM0", heldLine.SlavePath());
        tree.Uart("ttyS0", 4, lockedLine.Path());
        tree.Uart("ttyS1", 0, dead.Path());
        tree.VirtualTty("tty0");
        // udev keeps one by-id link for the two identical sticks: the last one plugged in.
        tree.Link("by-id", "usb-HUAWEI_HUAWEI_Mobile-if00-port0", "ttyUSB0");
        tree.Link("by-id", "usb-HUAWEI_HUAWEI_Mobile-if02-port0", "ttyUSB1");
        tree.Link("by-id", "usb-u-blox_AG_u-blox_GNSS_receiver_A1B2-if00", "ttyACM0");
        tree.Link("by-path", "pci-0000:00:14.0-usb-0:1:1.0-port0", "ttyUSB0");
        tree.Link("by-path", "pci-0000:00:14.0-usb-0:1:1.2-port0", "ttyUSB1");
        tree.Link("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", "ttyUSB2");
        tree.Link("by-path", "pci-0000:00:14.0-usb-0:3:1.0", "ttyACM0");
        // Another program holds the receiver's port; minicom has locked the UART.
        holder.SetParams(heldLine.SlavePath().c_str(), 9600, 0, 8, 1);
        ASSERT_EQ(holder.Open(), 0);
        tree.File("run/lock/LCK.." + BaseName(lockedLine.Path()), "      " + std::to_string(getpid()));
    }

    ModemSim modemA, modemB, heldLine;
    DeadLine dead, lockedLine;
    CWin32Port holder;
    SysfsTree tree;
};

TEST_F(PortScanTest, PortsGroupedByUsbDeviceWithTheirNames)
{
    const PortScan scan = ScanSerialPorts(tree.Roots());
    ASSERT_EQ(scan.usb.size(), 3u);
    const ScannedUsbDevice& stick = scan.usb[0];
    EXPECT_EQ(stick.vendorId, "12d1");
    EXPECT_EQ(stick.productId, "1506");
    EXPECT_EQ(stick.manufacturer, "HUAWEI");
    EXPECT_EQ(stick.product, "HUAWEI Mobile");
    EXPECT_EQ(stick.serial, "");
    ASSERT_EQ(stick.ports.size(), 2u);
    EXPECT_EQ(stick.ports[0].node, tree.Dev("ttyUSB0"));
    EXPECT_EQ(stick.ports[0].interfaceNumber, 0);
    EXPECT_EQ(stick.ports[0].driver, "option");
    EXPECT_EQ(stick.ports[0].byId, tree.ById("usb-HUAWEI_HUAWEI_Mobile-if00-port0"));
    EXPECT_EQ(stick.ports[0].byPath, tree.ByPath("pci-0000:00:14.0-usb-0:1:1.0-port0"));
    // Its twin has a port by the same by-id name: both go by their by-path names.
    EXPECT_TRUE(stick.ports[0].byIdShared);
    EXPECT_EQ(stick.ports[0].Name(), tree.ByPath("pci-0000:00:14.0-usb-0:1:1.0-port0"));
    EXPECT_EQ(stick.ports[1].interfaceNumber, 2);
    EXPECT_FALSE(stick.ports[1].byIdShared);  // the twin has no interface 2
    EXPECT_EQ(stick.ports[1].Name(), tree.ById("usb-HUAWEI_HUAWEI_Mobile-if02-port0"));

    const ScannedUsbDevice& twin = scan.usb[1];
    ASSERT_EQ(twin.ports.size(), 1u);
    EXPECT_EQ(twin.ports[0].byId, "");
    EXPECT_TRUE(twin.ports[0].byIdShared);
    EXPECT_EQ(twin.ports[0].Name(), tree.ByPath("pci-0000:00:14.0-usb-0:2:1.0-port0"));

    const ScannedUsbDevice& gnss = scan.usb[2];
    EXPECT_EQ(gnss.serial, "A1B2");
    ASSERT_EQ(gnss.ports.size(), 1u);
    EXPECT_EQ(gnss.ports[0].driver, "cdc_acm");
    EXPECT_EQ(gnss.ports[0].Name(), tree.ById("usb-u-blox_AG_u-blox_GNSS_receiver_A1B2-if00"));

    // The UART with a chip, not the one without, nor the console.
    ASSERT_EQ(scan.other.size(), 1u);
    EXPECT_EQ(scan.other[0].node, tree.Dev("ttyS0"));
    EXPECT_EQ(scan.other[0].driver, "serial8250");
    EXPECT_EQ(scan.other[0].interfaceNumber, -1);

    const auto device = UsbDeviceOfPort(tree.ByPath("pci-0000:00:14.0-usb-0:2:1.0-port0"), tree.Roots());
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->sysPath, twin.sysPath);
    EXPECT_FALSE(UsbDeviceOfPort(tree.Dev("ttyS0"), tree.Roots()).has_value());
    EXPECT_FALSE(UsbDeviceOfPort(tree.Dev("ttyUSB9"), tree.Roots()).has_value());
}

// A modem answers within the second; a line that says nothing does not; a port that another
// program holds or has locked is reported and never written to.
TEST_F(PortScanTest, ProbeAsksFreePortsOnly)
{
    struct Case {
        std::string port;
        ProbeResult result;
        std::string detail;
    } cases[] = {
        {tree.Dev("ttyUSB0"), ProbeResult::Answers, ""},
        {tree.ById("usb-HUAWEI_HUAWEI_Mobile-if02-port0"), ProbeResult::Silent, "no answer to AT within 1 s"},
        {tree.Dev("ttyACM0"), ProbeResult::Held, "held by another program"},
        {tree.Dev("ttyS0"), ProbeResult::Held, "held by LCK.." + BaseName(lockedLine.Path()) + " of pid "},
        {tree.Dev("ttyUSB9"), ProbeResult::Unusable, "no such device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const auto start = std::chrono::steady_clock::now();
        const PortProbe probe = ProbePort(c.port, 115200, tree.Roots());
        EXPECT_EQ(probe.result, c.result);
        EXPECT_EQ(probe.detail.rfind(c.detail, 0), 0u) << probe.detail;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    }
    EXPECT_EQ(modemA.Commands(), std::vector<std::string> {"AT"});
    EXPECT_TRUE(heldLine.Commands().empty());
    // A program that has the line open, seen among the processes.
    DeadLine watched;
    kavo::test::Process sleeper("/bin/sh", {"-c", "exec sleep 30 <" + watched.Path()});
    PortScanRoots live = tree.Roots();
    live.proc = "/proc";
    std::string holder;
    // The shell opens the line just before it becomes sleep: until then it is "sh".
    for (int i = 0; i < 100 && (holder.empty() || holder.rfind("sh ", 0) == 0); ++i) {
        holder = PortHolder(watched.Path(), live);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(holder, "sleep (pid " + std::to_string(sleeper.Pid()) + ")");
    EXPECT_EQ(ProbePort(watched.Path(), 115200, live).result, ProbeResult::Held);
    // The rate is the port's to refuse.
    EXPECT_EQ(ProbePort(tree.Dev("ttyUSB0"), 14400, tree.Roots()).detail, "does not take 14400 baud");
}

// kavo-settings --scan over the folder: every device and port, what each said, the first
// port that answers marked, by its by-path name since its by-id name is shared.
TEST_F(PortScanTest, SettingsToolScansAndMarksThePortToUse)
{
    tree.File("proc/812/comm", "ModemManager");
    tree.File("run/udev/data/c189:3", "E:ID_MM_DEVICE_IGNORE=1");
    unsetenv("KAVO_PORT_LINKS");
    const kavo::test::ToolRun run = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-settings", {"--scan", "--root", tree.Root()});
    EXPECT_EQ(run.exit, 0) << run.err;
    const std::string& out = run.out;
    const std::string expectedStart = "USB 12d1:1506 HUAWEI HUAWEI Mobile\n* " + tree.Dev("ttyUSB0")
                                      + "  interface 00  driver option\n    by-id:   "
                                      + tree.ById("usb-HUAWEI_HUAWEI_Mobile-if00-port0")
                                      + "  (shared by identical devices: use by-path)\n    by-path: "
                                      + tree.ByPath("pci-0000:00:14.0-usb-0:1:1.0-port0") + "\n    answers AT\n  "
                                      + tree.Dev("ttyUSB1") + "  interface 02  driver option\n";
    EXPECT_EQ(out.rfind(expectedStart, 0), 0u) << out;
    for (const std::string& text : std::vector<std::string> {
             "    no answer to AT within 1 s\n", "USB 1546:01a8 u-blox AG u-blox GNSS receiver, serial A1B2\n",
          "    held by another program: not touched\n", "Other serial ports\n  " + tree.Dev("ttyS0") + "  driver serial8250\n",
          "ATTRS{idVendor}==\"12d1\", ATTRS{idProduct}==\"1506\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n",
          "Use: " + tree.ByPath("pci-0000:00:14.0-usb-0:1:1.0-port0") + "  (kavo-settings --com "})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // The twin answers too; only the first is marked. The receiver ModemManager ignores gets
    // no rule.
    EXPECT_EQ(out.find("\n* ", out.find("* ") + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("ATTRS{idVendor}==\"1546\""), std::string::npos) << out;
    EXPECT_EQ(modemB.Commands(), std::vector<std::string> {"AT"});

    // Wrong use: --root without --scan, --scan with a change.
    EXPECT_EQ(kavo::test::RunTool(KAVO_BIN_DIR "/kavo-settings", {"--root", tree.Root()}).exit, 2);
    EXPECT_EQ(kavo::test::RunTool(KAVO_BIN_DIR "/kavo-settings", {"--scan", "--com", "/dev/ttyUSB0"}).exit, 2);
}

// Nothing answers: exit 1; the ports of the extra folder (simulated modems) are scanned too.
TEST(PortScan, NothingAnswersAndExtraLinks)
{
    SysfsTree tree;
    DeadLine dead;
    tree.Uart("ttyS0", 4, dead.Path());
    kavo::test::ToolRun run = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-settings", {"--scan", "--root", tree.Root()});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.out.find("No port answered AT.\n"), std::string::npos) << run.out;

    ModemSim sim;
    std::filesystem::create_directories(tree.Root() + "/links");
    std::filesystem::create_symlink(sim.SlavePath(), tree.Root() + "/links/Kavo_Demo_GSM_Modem");
    setenv("KAVO_PORT_LINKS", (tree.Root() + "/links").c_str(), 1);
    run = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-settings", {"--scan", "--root", tree.Root(), "--baud", "9600"});
    unsetenv("KAVO_PORT_LINKS");
    EXPECT_EQ(run.exit, 0) << run.out;
    EXPECT_NE(run.out.find("Use: " + tree.Root() + "/links/Kavo_Demo_GSM_Modem"), std::string::npos) << run.out;
}

// ModemManager runs when a process has its name; udev's mark on the tty or on its USB
// device keeps it off; the rule names the device's ids.
TEST(PortScan, ModemManagerAndItsUdevMark)
{
    SysfsTree tree;
    ModemSim sim;
    tree.UsbDevice("1-4", "2c7c", "0125", "Quectel", "EG25-G", "", "189:7");
    tree.UsbSerialPort("1-4", 2, "ttyUSB2", "option", sim.SlavePath());
    EXPECT_FALSE(ModemManagerRuns(tree.Roots()));
    tree.File("proc/1/comm", "systemd");
    tree.File("proc/640/comm", "ModemManager");
    EXPECT_TRUE(ModemManagerRuns(tree.Roots()));

    const std::string port = tree.Dev("ttyUSB2");
    EXPECT_FALSE(ModemManagerIgnores(port, tree.Roots()));
    tree.File("run/udev/data/c189:7", "I:1234\nE:ID_MM_DEVICE_IGNORE=0");
    EXPECT_FALSE(ModemManagerIgnores(port, tree.Roots()));
    tree.File("run/udev/data/c189:7", "I:1234\nE:ID_MM_DEVICE_IGNORE=1");
    EXPECT_TRUE(ModemManagerIgnores(port, tree.Roots()));
    std::filesystem::remove(tree.Root() + "/run/udev/data/c189:7");
    // On the tty itself, by its device number.
    struct stat st {};
    ASSERT_EQ(stat(sim.SlavePath().c_str(), &st), 0);
    tree.File("run/udev/data/c" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)),
              "E:ID_MM_DEVICE_IGNORE=1");
    EXPECT_TRUE(ModemManagerIgnores(port, tree.Roots()));

    const auto device = UsbDeviceOfPort(port, tree.Roots());
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(ModemManagerIgnoreRule(*device), "ACTION==\"add|change\", SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"2c7c\", "
                                               "ATTRS{idProduct}==\"0125\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"");
}

// A device chooses its own strings: they are shown, never drawn (no fake "Use:" line). A
// legacy UART, often a console or a UPS, is listed but asked only when named or with
// --probe-all, even with a modem on it.
TEST(PortScan, DeviceStringsAreShownAndUartsAskedOnlyWhenNamed)
{
    SysfsTree tree;
    DeadLine dead;
    ModemSim uartModem;
    tree.UsbDevice("1-5", "1e0e", "9001", "\x1b[2J\x1b[HSIMCOM\a", "Modem\x1b[1A\x1b[2K\rUse: /dev/ttyUSB9",
                   "\x9b" "31mX", "189:9");
    tree.UsbSerialPort("1-5", 2, "ttyUSB2", "option", dead.Path());
    tree.Uart("ttyS0", 4, uartModem.SlavePath());
    unsetenv("KAVO_PORT_LINKS");

    kavo::test::ToolRun run = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-settings", {"--scan", "--root", tree.Root()});
    EXPECT_EQ(run.exit, 1) << run.out;
    for (unsigned char b : run.out)
        EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << static_cast<int>(b) << "\n" << run.out;
    EXPECT_NE(run.out.find("USB 1e0e:9001 \\x1b[2J\\x1b[HSIMCOM\\x07 Modem\\x1b[1A\\x1b[2K\\rUse: /dev/ttyUSB9, "
                           "serial \\x9b31mX\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("\nUse: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(tree.Dev("ttyS0") + "  driver serial8250\n    not a USB port, not asked"), std::string::npos)
        << run.out;
    EXPECT_TRUE(uartModem.Commands().empty());

    for (const std::vector<std::string>& asked : {std::vector<std::string> {"--probe", tree.Dev("ttyS0")},
                                                  std::vector<std::string> {"--probe-all"}}) {
        std::vector<std::string> args {"--scan", "--root", tree.Root()};
        args.insert(args.end(), asked.begin(), asked.end());
        run = kavo::test::RunTool(KAVO_BIN_DIR "/kavo-settings", args);
        EXPECT_EQ(run.exit, 0) << run.out;
        EXPECT_NE(run.out.find("\nUse: " + tree.Dev("ttyS0") + "  (kavo-settings --com "), std::string::npos) << run.out;
    }
    EXPECT_EQ(uartModem.Commands(), (std::vector<std::string> {"AT", "AT"}));
    EXPECT_EQ(kavo::test::RunTool(KAVO_BIN_DIR "/kavo-settings", {"--probe-all"}).exit, 2);
}

} // namespace
