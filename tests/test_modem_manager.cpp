// ModemManager asked to keep off the modem's USB device: over a real D-Bus daemon of the
// test's own (pointed to by DBUS_SYSTEM_BUS_ADDRESS) with a stand-in ModemManager that keeps
// its inhibitions as the real one does, for as long as the caller's bus connection lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "base/status_sink.h"
#include "receiver/dealfilethread.h"
#include "receiver/dealtaskthread.h"
#include "receiver/forwardthread.h"
#include "receiver/global.h"
#include "receiver/modem_manager.h"
#include "receiver/status_texts.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/modem_sim.h"
#include "tests/receiver_test_support.h"
#include "tests/sysfs_fixture.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kavo::test::SysfsTree;

// A D-Bus daemon on a socket in a temporary folder, ended with the test.
class PrivateBus {
public:
    PrivateBus()
    {
        char tmpl[] = "/tmp/kavo-bus-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_address = "unix:path=" + m_dir + "/bus";
        std::ofstream(m_dir + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>" << m_address << "</listen><auth>EXTERNAL</auth>\n"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        const std::string config = "--config-file=" + m_dir + "/bus.conf";
        const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr};
        // Its notes (no room to raise its descriptor limit) are no part of the test.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawnp(&m_pid, "dbus-daemon", &quiet, nullptr, const_cast<char**>(argv), environ), 0)
            << "dbus-daemon is missing: cmake/ensure-deps.sh --test installs dbus-daemon";
        posix_spawn_file_actions_destroy(&quiet);
        EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(m_dir + "/bus"); }, 10s));
        setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    }
    ~PrivateBus()
    {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::filesystem::remove_all(m_dir);
    }
    const std::string& Address() const { return m_address; }

private:
    std::string m_dir, m_address;
    pid_t m_pid = -1;
};

// ModemManager's manager object with InhibitDevice, on a connection and thread of its own:
// it knows some devices, and an inhibition ends with the call that lifts it or when its
// caller leaves the bus.
class StandInModemManager {
public:
    StandInModemManager(const std::string& address, std::set<std::string> devices)
        : m_devices(std::move(devices))
    {
        EXPECT_GE(sd_bus_new(&m_bus), 0);
        EXPECT_GE(sd_bus_set_address(m_bus, address.c_str()), 0);
        EXPECT_GE(sd_bus_set_bus_client(m_bus, 1), 0);
        EXPECT_GE(sd_bus_start(m_bus), 0);
        EXPECT_GE(sd_bus_add_object_vtable(m_bus, nullptr, "/org/freedesktop/ModemManager1",
                                           "org.freedesktop.ModemManager1", kVtable, this), 0);
        EXPECT_GE(sd_bus_match_signal(m_bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged", &StandInModemManager::OwnerChanged,
                                      this), 0);
        EXPECT_GE(sd_bus_request_name(m_bus, "org.freedesktop.ModemManager1", 0), 0);
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                const int r = sd_bus_process(m_bus, nullptr);
                if (r == 0)
                    sd_bus_wait(m_bus, 50'000);
            }
        });
    }
    ~StandInModemManager()
    {
        m_stop.store(true);
        m_thread.join();
        sd_bus_flush_close_unref(m_bus);
    }

    // Refuses every call as polkit's refusal does.
    void Refuse() { m_refuse.store(true); }
    // The inhibited uids with the unique bus name of each one's caller.
    std::map<std::string, std::string> Inhibited() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_inhibited;
    }

private:
    static int Inhibit(sd_bus_message* m, void* data, sd_bus_error* error)
    {
        auto* self = static_cast<StandInModemManager*>(data);
        const char* uid = nullptr;
        int inhibit = 0;
        if (const int r = sd_bus_message_read(m, "sb", &uid, &inhibit); r < 0)
            return r;
        if (self->m_refuse.load())
            return sd_bus_error_set(error, "org.freedesktop.ModemManager1.Error.Core.Unauthorized",
                                    "PolicyKit authorization failed");
        std::lock_guard<std::mutex> guard(self->m_lock);
        if (!self->m_devices.contains(uid))
            return sd_bus_error_setf(error, "org.freedesktop.ModemManager1.Error.Core.NotFound",
                                     "No device found with uid '%s'", uid);
        const std::string sender = sd_bus_message_get_sender(m);
        const auto it = self->m_inhibited.find(uid);
        if (inhibit) {
            if (it != self->m_inhibited.end())
                return sd_bus_error_setf(error, "org.freedesktop.ModemManager1.Error.Core.InProgress",
                                         "Device '%s' is already inhibited", uid);
            self->m_inhibited[uid] = sender;
        } else {
            if (it == self->m_inhibited.end() || it->second != sender)
                return sd_bus_error_setf(error, "org.freedesktop.ModemManager1.Error.Core.NotFound",
                                         "No inhibition found for uid '%s'", uid);
            self->m_inhibited.erase(it);
        }
        return sd_bus_reply_method_return(m, "");
    }
    // A caller that left the bus loses its inhibitions.
    static int OwnerChanged(sd_bus_message* m, void* data, sd_bus_error*)
    {
        auto* self = static_cast<StandInModemManager*>(data);
        const char *name = nullptr, *before = nullptr, *after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || *after != '\0')
            return 0;
        std::lock_guard<std::mutex> guard(self->m_lock);
        std::erase_if(self->m_inhibited, [&](const auto& entry) { return entry.second == name; });
        return 0;
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("InhibitDevice", "sb", "", &StandInModemManager::Inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    sd_bus* m_bus = nullptr;
    std::set<std::string> m_devices;
    std::atomic<bool> m_refuse {false};
    std::atomic<bool> m_stop {false};
    mutable std::mutex m_lock;
    std::map<std::string, std::string> m_inhibited;
    std::thread m_thread;
};

// Two modems: a GSM stick on USB port 1-1 and one on 1-2, each node a file of the test (or
// whatever a test links it to).
class ModemManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* bus : {"1-1", "1-2"})
            tree.UsbDevice(bus, "12d1", "1506", "Huawei", "Mobile", "", "189:1");
        std::ofstream(tree.Root() + "/node0").close();
        std::ofstream(tree.Root() + "/node1").close();
        tree.UsbSerialPort("1-1", 0, "ttyUSB0", "option", tree.Root() + "/node0");
        tree.UsbSerialPort("1-2", 0, "ttyUSB1", "option", tree.Root() + "/node1");
        SetLogSink([this](const std::string& text) {
            std::lock_guard<std::mutex> guard(logLock);
            logged.push_back(text);
        });
    }
    void TearDown() override { SetLogSink(nullptr); }

    std::string Uid(const std::string& busPath) const
    {
        return tree.Root() + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + busPath;
    }
    bool Logged(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(logLock);
        return std::find(logged.begin(), logged.end(), text) != logged.end();
    }

    SysfsTree tree;
    PrivateBus bus;
    std::mutex logLock;
    std::vector<std::string> logged;
};

TEST_F(ModemManagerTest, DeviceIsInhibitedWhileKeptAndLetGoOnRelease)
{
    StandInModemManager mm(bus.Address(), {Uid("1-1"), Uid("1-2")});
    CModemManagerHold hold(tree.Roots());
    EXPECT_EQ(hold.Keep(tree.Dev("ttyUSB0")), ModemManagerHold::Held);
    EXPECT_EQ(hold.HeldUid(), Uid("1-1"));
    const std::map<std::string, std::string> held = mm.Inhibited();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->first, Uid("1-1"));
    EXPECT_TRUE(Logged(modem_manager_text::kInhibited + Uid("1-1")));

    // Kept again at each open: still the one inhibition.
    EXPECT_EQ(hold.Keep(tree.Dev("ttyUSB0")), ModemManagerHold::Held);
    EXPECT_EQ(mm.Inhibited(), held);

    hold.Release();
    EXPECT_TRUE(mm.Inhibited().empty());
    EXPECT_TRUE(Logged(modem_manager_text::kReleased + Uid("1-1")));
}

// The modem replugged on another USB port, reached by the same configured link: the new
// device is inhibited and the old one let go.
TEST_F(ModemManagerTest, ModemOnAnotherUsbPortMovesTheInhibition)
{
    StandInModemManager mm(bus.Address(), {Uid("1-1"), Uid("1-2")});
    const std::string link = tree.Root() + "/modem";
    std::filesystem::create_symlink(tree.Dev("ttyUSB0"), link);
    CModemManagerHold hold(tree.Roots());
    ASSERT_EQ(hold.Keep(link), ModemManagerHold::Held);

    // Gone for a moment: the inhibition stays.
    std::filesystem::remove(link);
    EXPECT_EQ(hold.Keep(link), ModemManagerHold::Held);
    EXPECT_EQ(mm.Inhibited().count(Uid("1-1")), 1u);

    std::filesystem::create_symlink(tree.Dev("ttyUSB1"), link);
    EXPECT_EQ(hold.Keep(link), ModemManagerHold::Held);
    const std::map<std::string, std::string> held = mm.Inhibited();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->first, Uid("1-2"));
}

// A program that ends without letting go (killed): its connection closes, and with it the
// inhibition.
TEST_F(ModemManagerTest, InhibitionEndsWithTheCallersConnection)
{
    StandInModemManager mm(bus.Address(), {Uid("1-1")});
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CModemManagerHold* hold = new CModemManagerHold(tree.Roots());
        const char answer = hold->Keep(tree.Dev("ttyUSB0")) == ModemManagerHold::Held ? 'y' : 'n';
        (void)!write(ready[1], &answer, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    close(ready[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(mm.Inhibited().count(Uid("1-1")), 1u);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitUntil([&] { return mm.Inhibited().empty(); }, 5s));
}

// What is not asked, or is answered otherwise, leaves things as they are, said where it
// matters: the udev rule of the scan is the way then.
TEST_F(ModemManagerTest, AbsentUnknownRefusedAndNonUsbAreToldApart)
{
    {
        CModemManagerHold hold(tree.Roots());
        EXPECT_EQ(hold.Keep(tree.Dev("ttyUSB0")), ModemManagerHold::Absent);
        EXPECT_TRUE(hold.HeldUid().empty());
    }
    StandInModemManager mm(bus.Address(), {Uid("1-2")});
    {
        CModemManagerHold hold(tree.Roots());
        EXPECT_EQ(hold.Keep(tree.Dev("ttyUSB0")), ModemManagerHold::NotManaged);
        std::ofstream(tree.Root() + "/pts").close();
        EXPECT_EQ(hold.Keep(tree.Root() + "/pts"), ModemManagerHold::NotUsb);  // no USB device behind it
        EXPECT_TRUE(mm.Inhibited().empty());
    }
    {
        // Another program holds the device already.
        CModemManagerHold first(tree.Roots());
        ASSERT_EQ(first.Keep(tree.Dev("ttyUSB1")), ModemManagerHold::Held);
        CModemManagerHold second(tree.Roots());
        EXPECT_EQ(second.Keep(tree.Dev("ttyUSB1")), ModemManagerHold::Refused);
        EXPECT_NE(second.Detail().find("InProgress"), std::string::npos) << second.Detail();
        second.Release();
        EXPECT_EQ(mm.Inhibited().count(Uid("1-2")), 1u) << "the refused one lifted another's inhibition";
    }
    mm.Refuse();
    CModemManagerHold hold(tree.Roots());
    EXPECT_EQ(hold.Keep(tree.Dev("ttyUSB1")), ModemManagerHold::Refused);
    EXPECT_NE(hold.Detail().find("Unauthorized"), std::string::npos) << hold.Detail();
    EXPECT_TRUE(Logged(modem_manager_text::kRefused + hold.Detail()));
    EXPECT_TRUE(mm.Inhibited().empty());
}

// The client inhibits the modem's device from the starter's first look at the port, keeps it
// while the receiver runs and lets go when it stops.
TEST_F(ModemManagerTest, ClientHoldsTheDeviceFromTheStartToTheStop)
{
    ModemSim sim;
    ASSERT_FALSE(sim.SlavePath().empty());
    kavo::test::HttpStub stub;
    std::filesystem::remove(tree.Dev("ttyUSB0"));
    std::filesystem::remove(tree.Root() + "/node0");
    // The stick's node is the simulator's pseudo-terminal.
    std::filesystem::create_symlink(sim.SlavePath(), tree.Root() + "/node0");
    std::filesystem::create_symlink(tree.Root() + "/node0", tree.Dev("ttyUSB0"));
    StandInModemManager mm(bus.Address(), {Uid("1-1")});
    CModemManagerHold::ReceiverRoots() = tree.Roots();
    std::vector<std::string> status;
    std::mutex statusLock;
    SetStatusSink([&](const std::string& text) {
        std::lock_guard<std::mutex> guard(statusLock);
        status.push_back(text);
    });
    for (CRunState* state : {&AppState.starterState, &AppState.receiverState, &AppState.forwarderState})
        state->store(Stopped);
    AppState.startedByHandOver.store(0);
    AppState.comPort = tree.Dev("ttyUSB0");
    AppState.baudText = "115200";
    AppState.serverAddress = "127.0.0.1";
    AppState.serverPort = stub.port();
    AppState.userName = "operator";
    AppState.password = "secret";
    AppState.simPin.clear();
    ASSERT_TRUE(StartModemStarter());

    // Held while the starter still looks at the port, before the receiver runs.
    EXPECT_TRUE(WaitUntil([&] { return mm.Inhibited().count(Uid("1-1")) == 1; }, 10s));
    EXPECT_EQ(AppState.receiverState.load(), Stopped);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(statusLock);
        return std::find(status.begin(), status.end(), status_text::kModemOk) != status.end();
    }, 60s));
    EXPECT_EQ(mm.Inhibited().count(Uid("1-1")), 1u);

    StopThread(AppState.receiverState);
    StopThread(AppState.starterState);
    StopThread(AppState.forwarderState);
    EXPECT_TRUE(WaitUntil([&] { return mm.Inhibited().empty(); }, 5s));
    // A worker deletes its own object right after it has marked itself stopped.
    std::this_thread::sleep_for(100ms);
    SetStatusSink(nullptr);
    CModemManagerHold::ReceiverRoots() = PortScanRoots {};
}

} // namespace
