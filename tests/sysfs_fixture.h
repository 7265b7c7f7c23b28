// A folder that looks like a machine's /sys, /dev and /run to the port scan: USB devices
// with their interfaces and tty ports, legacy UARTs, the by-id and by-path links, lock
// files, udev's database and a process list. Device nodes are links to whatever the test
// gives (a modem simulator's pseudo-terminal, a line nobody answers).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "modem/port_scan.h"

namespace kavo::test {

class SysfsTree {
public:
    SysfsTree()
    {
        char tmpl[] = "/tmp/kavo-sysfs-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        for (const char* dir : {"sys/class/tty", "sys/bus/usb/drivers", "sys/bus/usb-serial/drivers",
                                "sys/bus/platform/drivers", "dev/serial/by-id", "dev/serial/by-path", "run/lock",
                                "run/udev/data", "proc"})
            std::filesystem::create_directories(m_root + "/" + dir);
    }
    ~SysfsTree() { std::filesystem::remove_all(m_root); }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    // A USB device on bus port busPath ("1-1"); an empty string leaves its attribute out.
    void UsbDevice(const std::string& busPath, const std::string& vendor, const std::string& product,
                   const std::string& manufacturer, const std::string& productName, const std::string& serial,
                   const std::string& devNumber)
    {
        const std::string dir = UsbDir(busPath);
        std::filesystem::create_directories(dir);
        Write(dir + "/idVendor", vendor);
        Write(dir + "/idProduct", product);
        Write(dir + "/manufacturer", manufacturer);
        Write(dir + "/product", productName);
        Write(dir + "/serial", serial);
        Write(dir + "/dev", devNumber);
    }
    // A port of a USB serial converter (option, ftdi_sio ...): a port device below the
    // interface, its tty below that.
    void UsbSerialPort(const std::string& busPath, int interface, const std::string& tty, const std::string& driver,
                       const std::string& node)
    {
        const std::string iface = Interface(busPath, interface, driver);
        const std::string port = iface + "/" + tty;
        std::filesystem::create_directories(port + "/tty/" + tty);
        Driver(port, "usb-serial", driver + "1");
        Tty(tty, port + "/tty/" + tty, port, node);
    }
    // A CDC-ACM port: the tty right below the interface.
    void AcmPort(const std::string& busPath, int interface, const std::string& tty, const std::string& node)
    {
        const std::string iface = Interface(busPath, interface, "cdc_acm");
        std::filesystem::create_directories(iface + "/tty/" + tty);
        Tty(tty, iface + "/tty/" + tty, iface, node);
    }
    // A legacy UART (type 0: none detected); a tty without a device when virtual.
    void Uart(const std::string& tty, int type, const std::string& node)
    {
        const std::string port = m_root + "/sys/devices/platform/serial8250/" + tty;
        std::filesystem::create_directories(port + "/tty/" + tty);
        Write(port + "/tty/" + tty + "/type", std::to_string(type));
        Driver(port, "platform", "serial8250");
        Tty(tty, port + "/tty/" + tty, port, node);
    }
    void VirtualTty(const std::string& tty)
    {
        const std::string dir = m_root + "/sys/devices/virtual/tty/" + tty;
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink(dir, m_root + "/sys/class/tty/" + tty);
    }
    // A link in /dev/serial/by-id or by-path to /dev/TTY, as udev makes them.
    void Link(const std::string& folder, const std::string& name, const std::string& tty)
    {
        std::filesystem::create_symlink("../../" + tty, m_root + "/dev/serial/" + folder + "/" + name);
    }
    void File(const std::string& path, const std::string& text)
    {
        std::filesystem::create_directories(std::filesystem::path(m_root + "/" + path).parent_path());
        std::ofstream(m_root + "/" + path) << text << "\n";
    }

    const std::string& Root() const { return m_root; }
    std::string Dev(const std::string& tty) const { return m_root + "/dev/" + tty; }
    std::string ById(const std::string& name) const { return m_root + "/dev/serial/by-id/" + name; }
    std::string ByPath(const std::string& name) const { return m_root + "/dev/serial/by-path/" + name; }
    PortScanRoots Roots() const
    {
        PortScanRoots roots;
        for (std::string* folder : {&roots.sysTty, &roots.devDir, &roots.byId, &roots.byPath, &roots.lockDir,
                                    &roots.proc, &roots.udevData})
            *folder = m_root + *folder;
        return roots;
    }

private:
    std::string UsbDir(const std::string& busPath) const
    {
        return m_root + "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + busPath;
    }
    std::string Interface(const std::string& busPath, int interface, const std::string& driver)
    {
        char name[16];
        std::snprintf(name, sizeof name, ":1.%d", interface);
        const std::string dir = UsbDir(busPath) + "/" + busPath + name;
        if (!std::filesystem::exists(dir)) {
            std::filesystem::create_directories(dir);
            char number[8];
            std::snprintf(number, sizeof number, "%02x", interface);
            Write(dir + "/bInterfaceNumber", number);
            Driver(dir, "usb", driver);
        }
        return dir;
    }
    void Driver(const std::string& dir, const std::string& bus, const std::string& driver)
    {
        const std::string target = m_root + "/sys/bus/" + bus + "/drivers/" + driver;
        std::filesystem::create_directories(target);
        std::filesystem::create_symlink(target, dir + "/driver");
    }
    // The class entry, the tty's device link and the /dev entry.
    void Tty(const std::string& tty, const std::string& ttyDir, const std::string& device, const std::string& node)
    {
        std::filesystem::create_symlink(ttyDir, m_root + "/sys/class/tty/" + tty);
        std::filesystem::create_symlink(device, ttyDir + "/device");
        std::filesystem::create_symlink(node, m_root + "/dev/" + tty);
    }
    static void Write(const std::string& path, const std::string& text)
    {
        if (!text.empty())
            std::ofstream(path) << text << "\n";
    }

    std::string m_root;
};

} // namespace kavo::test
