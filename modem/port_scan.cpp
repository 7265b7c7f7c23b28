/*
 * Walks the kernel's tty folder in sysfs, resolves each entry to a real device path, and groups
 * the ports under the USB device found by climbing the sysfs tree. Real paths are the common key:
 * they join by-id and by-path links to ports, drop duplicates, and let the holder check compare a
 * lock file or an open descriptor with any name of a port. Nothing is cached, so each query reads
 * the file system afresh through the folders in PortScanRoots. Only ProbePort opens a port, and it
 * asks PortHolder first.
 */
#include "modem/port_scan.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "modem/at_exchange.h"
#include "modem/final_result.h"
#include "modem/serial_port.h"

namespace {

// Names in dir, sorted; empty when it cannot be read (*read false then).
std::vector<std::string> Folder(const std::string& dir, bool* read = nullptr)
{
    // readdir gives no useful order, so the sort is what makes scans repeatable and decides which
    // of several names for one device is met first.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (read)
        *read = d != nullptr;
    if (d) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string RealPath(const std::string& path)
{
    // realpath fails when any part of the path is missing, so an empty result also means "does not
    // exist"; callers use it to drop dangling links. The buffer must hold PATH_MAX bytes.
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The first line of a sysfs attribute, without its line end; empty when there is none.
std::string Attribute(const std::string& path)
{
    // A file that cannot be opened leaves line empty, so callers cannot tell a missing attribute
    // from an empty one.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path)
{
    // The parent of "/sys" is "/", and so is that of "/" itself; PlaceOf stops climbing there.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A legacy 8250 port without a detected UART reports type 0.
bool UartDetected(const std::string& ttyDir)
{
    // Only an explicit 0 rules a port out; a driver that offers no type attribute counts as
    // detected.
    const std::string type = Attribute(ttyDir + "/type");
    return type.empty() || type != "0";
}

// Real path of each link's target -> the link, for a folder of links.
std::map<std::string, std::string> LinksByTarget(const std::string& dir)
{
    // emplace keeps the first entry for a target, and PortLinks is sorted, so of two links to one
    // device the alphabetically first wins.
    std::map<std::string, std::string> links;
    for (const PortLink& link : PortLinks(dir))
        links.emplace(link.target, link.path);
    return links;
}

// What sysfs tells of one tty: its USB interface and device, if any, and its driver.
struct TtyPlace {
    std::string usbDevice;  // sysfs folder of the USB device; empty when not USB
    int interfaceNumber = -1;
    std::string driver;
};

TtyPlace PlaceOf(const std::string& ttyDir)
{
    TtyPlace place;
    // The device entry is a link into the hardware tree. It has to be resolved before climbing,
    // because the textual parents of ttyDir lead through the class folder and not through the USB
    // interface.
    const std::string device = RealPath(ttyDir + "/device");
    if (device.empty())
        return place;
    std::string interface;
    // From the port up through its USB interface to the USB device (a few levels at most).
    std::string dir = device;
    // For .../1-2/1-2:1.0/ttyUSB0, level 0 finds nothing, level 1 finds bInterfaceNumber in
    // 1-2:1.0 and level 2 finds idVendor in 1-2. Stopping at the first idVendor matters: the hubs
    // further up have one too.
    for (int level = 0; level < 6 && dir != "/"; ++level, dir = Parent(dir)) {
        if (interface.empty() && Exists(dir + "/bInterfaceNumber"))
            interface = dir;
        if (Exists(dir + "/idVendor")) {
            place.usbDevice = dir;
            break;
        }
    }
    // An interface counts only together with its device, so a port without a USB device keeps
    // interfaceNumber -1 and takes its driver from the device entry.
    if (place.usbDevice.empty())
        interface.clear();
    // The attribute is hexadecimal: "0a" is interface 10.
    if (!interface.empty())
        place.interfaceNumber = static_cast<int>(std::strtol(Attribute(interface + "/bInterfaceNumber").c_str(), nullptr, 16));
    // The interface's driver is the one people know (option, cdc_acm); a port of its own
    // names the serial converter's.
    std::string driver = interface.empty() ? std::string() : RealPath(interface + "/driver");
    if (driver.empty())
        driver = RealPath(device + "/driver");
    place.driver = driver.empty() ? std::string() : BaseName(driver);
    return place;
}

// Whether process pid lives (also one of another user).
bool Alive(long pid)
{
    // Signal 0 delivers nothing and only checks that the process exists; EPERM means it does but
    // belongs to someone else. The test for pid > 0 comes first because kill takes 0 and negative
    // values as process groups.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The udev database entry of a device number ("c188:0") holds ID_MM_DEVICE_IGNORE=1.
bool UdevIgnores(const std::string& udevData, const std::string& deviceNumber)
{
    if (deviceNumber.empty())
        return false;
    // A device without a database entry gives no lines and so counts as not ignored. The whole
    // line must match, so a value other than 1 does not count.
    std::ifstream in(udevData + "/c" + deviceNumber);
    for (std::string line; std::getline(in, line);)
        if (line == "E:ID_MM_DEVICE_IGNORE=1")
            return true;
    return false;
}

} // namespace

std::vector<PortLink> PortLinks(const std::string& dir)
{
    std::vector<PortLink> links;
    if (dir.empty())
        return links;
    const std::string prefix = dir + "/";
    for (const std::string& name : Folder(dir)) {
        const std::string path = prefix + name;
        if (std::string target = RealPath(path); !target.empty())
            links.push_back({path, std::move(target)});
    }
    return links;
}

std::string WhyNotProbed(const ScannedPort& port, const PortScanRoots& roots)
{
    // PlaceOf sets a number of 0 or more only for a port with a USB interface, so this is the USB
    // test.
    if (port.interfaceNumber >= 0)
        return {};
    // The added slash keeps a sibling folder out: with "/x/ports" as the extra folder,
    // "/x/ports2/a" does not match.
    if (!roots.extraLinks.empty() && port.node.rfind(roots.extraLinks + "/", 0) == 0)
        return {};
    return "not a USB port, not asked (often a console or a UPS): --probe " + port.node + " asks it";
}

const std::string& ScannedPort::Name() const
{
    // The result refers to a member, so it is valid only as long as this ScannedPort lives and is
    // unchanged.
    if (!byId.empty() && !byIdShared)
        return byId;
    return byPath.empty() ? node : byPath;
}

PortScan ScanSerialPorts(const PortScanRoots& roots)
{
    const std::map<std::string, std::string> byId = LinksByTarget(roots.byId);
    const std::map<std::string, std::string> byPath = LinksByTarget(roots.byPath);
    auto linkOf = [](const std::map<std::string, std::string>& links, const std::string& target) {
        const auto it = links.find(target);
        return it == links.end() ? std::string() : it->second;
    };

    PortScan scan;
    std::map<std::string, ScannedUsbDevice> devices;
    std::set<std::string> seen;  // real paths of the ports listed
    for (const std::string& name : Folder(roots.sysTty, &scan.ttysRead)) {
        const std::string ttyDir = roots.sysTty + "/" + name;
        // Only a tty that real hardware backs has a device entry.
        if (!Exists(ttyDir + "/device") || (name.rfind("ttyS", 0) == 0 && !UartDetected(ttyDir)))
            continue;
        ScannedPort port;
        port.node = roots.devDir + "/" + name;
        const std::string real = RealPath(port.node);
        // A tty without a node in devDir is skipped, and a second name for a device already listed
        // adds nothing.
        if (real.empty() || !seen.insert(real).second)
            continue;
        port.real = real;
        port.byId = linkOf(byId, real);
        port.byPath = linkOf(byPath, real);
        const TtyPlace place = PlaceOf(ttyDir);
        port.driver = place.driver;
        if (place.usbDevice.empty()) {
            scan.other.push_back(port);
            continue;
        }
        port.interfaceNumber = place.interfaceNumber;
        // The first port of a device creates an empty entry, recognised by its empty sysPath, and
        // fills in the attributes; later ports only join it. The map's order by path becomes the
        // order of scan.usb.
        ScannedUsbDevice& device = devices[place.usbDevice];
        if (device.sysPath.empty()) {
            device.sysPath = place.usbDevice;
            device.vendorId = Attribute(place.usbDevice + "/idVendor");
            device.productId = Attribute(place.usbDevice + "/idProduct");
            device.manufacturer = Attribute(place.usbDevice + "/manufacturer");
            device.product = Attribute(place.usbDevice + "/product");
            device.serial = Attribute(place.usbDevice + "/serial");
        }
        device.ports.push_back(port);
    }
    // This must follow the tty loop: a link to a device already in seen is dropped, so only ports
    // the loop did not list are added, without driver or USB details.
    for (const auto& [target, link] : LinksByTarget(roots.extraLinks)) {
        if (!seen.insert(target).second)
            continue;
        ScannedPort port;
        port.node = link;
        port.real = target;
        scan.other.push_back(port);
    }
    std::sort(scan.other.begin(), scan.other.end(),
              [](const ScannedPort& a, const ScannedPort& b) { return a.node < b.node; });

    // Identical devices without a serial number share their by-id names: udev keeps one link
    // for both, so neither may be named by it.
    std::map<std::string, std::set<std::string>> devicesOfName;
    // Two sticks 12d1:1506 with the same texts and no serial give equal keys for interface 0,
    // while interfaces 0 and 1 of one stick give different keys.
    auto idName = [](const ScannedUsbDevice& d, const ScannedPort& p) {
        return d.vendorId + ":" + d.productId + "|" + d.manufacturer + "|" + d.product + "|" + d.serial + "|"
               + std::to_string(p.interfaceNumber);
    };
    // Sets of device paths are collected, not port counts, so two ports of one device under one
    // key do not make the name shared. All devices must be entered before the next loop can set
    // byIdShared.
    for (auto& [path, device] : devices) {
        std::sort(device.ports.begin(), device.ports.end(), [](const ScannedPort& a, const ScannedPort& b) {
            // Ties are broken by text order, which puts ttyUSB10 before ttyUSB2.
            return a.interfaceNumber != b.interfaceNumber ? a.interfaceNumber < b.interfaceNumber : a.node < b.node;
        });
        for (const ScannedPort& port : device.ports)
            devicesOfName[idName(device, port)].insert(path);
    }
    for (auto& [path, device] : devices) {
        for (ScannedPort& port : device.ports)
            port.byIdShared = devicesOfName[idName(device, port)].size() > 1;
        scan.usb.push_back(std::move(device));
    }
    return scan;
}

std::optional<ScannedUsbDevice> UsbDeviceOfPort(const std::string& port, const PortScanRoots& roots)
{
    const std::string real = RealPath(port);
    if (real.empty())
        return std::nullopt;
    // The scan result is a temporary, but the loop's reference to its usb member keeps it alive
    // until the loop ends, so the match can be moved out.
    for (ScannedUsbDevice& device : ScanSerialPorts(roots).usb)
        for (const ScannedPort& p : device.ports)
            if (p.real == real)
                return std::move(device);
    return std::nullopt;
}

std::string PortHolder(const std::string& port, const PortScanRoots& roots)
{
    const std::string real = RealPath(port);
    if (real.empty())
        return {};
    // A UUCP lock file (minicom, older SMS tools) with the pid of its owner.
    const std::string lock = roots.lockDir + "/LCK.." + BaseName(real);
    if (std::ifstream in(lock); in) {
        // Unreadable content leaves pid at 0, which Alive rejects. A lock left behind by a dead
        // process is passed over in the same way, and the search goes on with the open
        // descriptors.
        long pid = 0;
        in >> pid;
        if (Alive(pid))
            return BaseName(lock) + " of pid " + std::to_string(pid);
    }
    // An open descriptor of another process (those of other users only for root).
    const std::string self = std::to_string(getpid());
    for (const std::string& pid : Folder(roots.proc)) {
        // Only all-digit names in proc are processes. This process is left out so that its own
        // open port does not count as held.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        const std::string fds = roots.proc + "/" + pid + "/fd/";
        for (const std::string& fd : Folder(fds)) {
            char target[PATH_MAX];
            // readlink writes no terminating zero, so the returned length bounds the string. A
            // descriptor closed since the listing fails here and is skipped.
            const ssize_t n = readlink((fds + fd).c_str(), target, sizeof target - 1);
            if (n <= 0 || std::string(target, static_cast<size_t>(n)) != real)
                continue;
            const std::string comm = Attribute(roots.proc + "/" + pid + "/comm");
            return (comm.empty() ? std::string("a program") : comm) + " (pid " + pid + ")";
        }
    }
    return {};
}

PortProbe ProbePort(const std::string& port, int32_t baud, const PortScanRoots& roots)
{
    if (const std::string holder = PortHolder(port, roots); !holder.empty())
        return {ProbeResult::Held, "held by " + holder};
    CWin32Port line;
    line.SetParams(port.c_str(), baud, 0, 8, 1);
    // Open's codes are its own for 0, 5, 2 and -1; the rest are read as errno values. Code 5 can
    // still come after PortHolder found nobody, since descriptors of other users may be hidden
    // from it.
    switch (const int16_t opened = line.Open()) {
    case 0:
        break;
    case 5:
        return {ProbeResult::Held, "held by another program"};
    case 2:
        return {ProbeResult::Unusable, "no such device"};
    case -1:
        return {ProbeResult::Unusable, line.RateRefused() ? "does not take " + std::to_string(baud) + " baud"
                                                          : "cannot be set up"};
    case EACCES:
        return {ProbeResult::Unusable, "permission denied (the dialout group?)"};
    default:
        return {ProbeResult::Unusable, std::strerror(opened)};
    }
    // The detail text below says "1 s" and has to change together with this value.
    constexpr int kProbeMs = 1000;
    SendCommand(line, "AT\r\n");
    char answer[256] = {};
    const int count = CollectAnswer(line, answer, sizeof answer, kProbeMs, nullptr, "AT\r\n");
    // Any final result other than success, not just an absent answer, ends up as Silent.
    const bool ok = FinalResultOf(answer, count).Ok();
    line.Close();
    return {ok ? ProbeResult::Answers : ProbeResult::Silent, ok ? "" : "no answer to AT within 1 s"};
}

bool ModemManagerRuns(const PortScanRoots& roots)
{
    // The kernel cuts comm to 15 characters; this name has 12, so an exact comparison works. A
    // process that ends during the loop reads as empty and does not match.
    for (const std::string& pid : Folder(roots.proc))
        if (pid.find_first_not_of("0123456789") == std::string::npos
            && Attribute(roots.proc + "/" + pid + "/comm") == "ModemManager")
            return true;
    return false;
}

bool ModemManagerIgnores(const std::string& port, const PortScanRoots& roots)
{
    // stat follows links, so a by-id name leads to the node's own numbers; they mean something
    // only for a device node, hence the S_ISCHR test. /dev/ttyUSB0 with 188:0 is looked up as
    // "c188:0".
    struct stat st {};
    if (stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode)
        && UdevIgnores(roots.udevData, std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))))
        return true;
    // The mark may sit on the USB device and not on the port, so that device's own number, read
    // from its dev attribute, is looked up as well.
    const std::optional<ScannedUsbDevice> device = UsbDeviceOfPort(port, roots);
    return device && UdevIgnores(roots.udevData, Attribute(device->sysPath + "/dev"));
}

std::string ModemManagerIgnoreRule(const ScannedUsbDevice& device)
{
    // SUBSYSTEMS and ATTRS also match parent devices, so the rule covers the USB device and the
    // ports below it. It names no serial number and so applies to every device with the same two
    // ids.
    return "ACTION==\"add|change\", SUBSYSTEMS==\"usb\", ATTRS{idVendor}==\"" + device.vendorId
           + "\", ATTRS{idProduct}==\"" + device.productId + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"";
}
