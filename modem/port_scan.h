// The machine's serial ports as the kernel and udev show them: each USB device (vendor and
// product ids, maker, product, serial number, driver) with its ports and their stable names
// in /dev/serial/by-id and /dev/serial/by-path; whether a port answers "AT", and whether
// another program holds it. And ModemManager, which probes such ports, and the udev rule
// that keeps it off a modem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Where everything is looked for; tests point them at fixture folders.
struct PortScanRoots {
    std::string sysTty = "/sys/class/tty";
    std::string devDir = "/dev";
    std::string byId = "/dev/serial/by-id";
    std::string byPath = "/dev/serial/by-path";
    std::string extraLinks;                    // one more folder of port links; empty: none
    std::string lockDir = "/run/lock";         // UUCP lock files LCK..NAME
    std::string proc = "/proc";
    std::string udevData = "/run/udev/data";  // udev's database of device properties
};

struct ScannedPort {
    std::string node;    // /dev/ttyUSB0, or the link of the extra folder
    std::string real;    // the device it is (the node's real path)
    std::string byId;    // its /dev/serial/by-id link, or empty
    std::string byPath;  // its /dev/serial/by-path link, or empty
    std::string driver;  // option, cdc_acm, ftdi_sio, serial8250 ...
    int interfaceNumber = -1;  // of its USB interface; -1 when not USB
    // Another device has ports by the same by-id name (identical sticks without serial
    // numbers): the one link names either, so the by-path name is the one to use.
    bool byIdShared = false;

    // The name to configure: by-id unless shared, else by-path, else the node.
    const std::string& Name() const;
};

struct ScannedUsbDevice {
    std::string sysPath;     // the device in sysfs
    std::string vendorId;    // "12d1"
    std::string productId;   // "1506"
    std::string manufacturer, product, serial;
    std::vector<ScannedPort> ports;  // by interface number
};

struct PortScan {
    std::vector<ScannedUsbDevice> usb;  // in the order of their sysfs paths
    std::vector<ScannedPort> other;     // legacy UARTs, the extra folder's links
    bool ttysRead = false;              // the kernel's tty folder could be read
};

// A link of a folder of port links (by-id, by-path, the extra folder) and the real path of
// its target.
struct PortLink {
    std::string path;
    std::string target;
};
// The links of dir whose target exists, sorted by name; none when it cannot be read.
std::vector<PortLink> PortLinks(const std::string& dir);

PortScan ScanSerialPorts(const PortScanRoots& roots);

// The USB device behind a port (a node or a link to one); nothing when it is no USB port.
std::optional<ScannedUsbDevice> UsbDeviceOfPort(const std::string& port, const PortScanRoots& roots);

// Who has the port: another program's lock file (a living pid) or an open descriptor of it
// that this user may see. "LCK..ttyUSB0 of pid 812", "ModemManager (pid 812)"; empty when
// nobody is known to hold it.
std::string PortHolder(const std::string& port, const PortScanRoots& roots);

// Why --scan does not ask the port for AT unless told to; empty when it does: a USB port (a
// modem's, or an adapter's that one is plugged into) and a link of the extra folder are
// asked, a legacy UART is not (it is often the machine's console or a UPS, which "AT"
// would disturb).
std::string WhyNotProbed(const ScannedPort& port, const PortScanRoots& roots);

// How a probe went.
enum class ProbeResult {
    Answers,     // "OK" to "AT" within a second
    Silent,      // opened, no "OK" within a second
    Held,        // locked or held by another program: not touched
    Unusable,    // does not open (missing, no permission, cannot be set up)
};
struct PortProbe {
    ProbeResult result;
    std::string detail;  // the holder, or why it does not open
};
// Sends "AT" to a port that nobody holds and waits a second for "OK"; a port that is held is
// only reported.
PortProbe ProbePort(const std::string& port, int32_t baud, const PortScanRoots& roots);

// Whether ModemManager runs (a process of that name).
bool ModemManagerRuns(const PortScanRoots& roots);
// Whether udev marks the port's device (or its USB device) ID_MM_DEVICE_IGNORE=1, which
// ModemManager honours.
bool ModemManagerIgnores(const std::string& port, const PortScanRoots& roots);
// The udev rule that has ModemManager leave the device alone.
std::string ModemManagerIgnoreRule(const ScannedUsbDevice& device);
