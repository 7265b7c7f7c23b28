// The serial port list and the notification-area icon shared by the main windows of the
// receiving client and the port test tool.
//
// The port list holds the kernel's serial devices: the stable links of /dev/serial/by-id
// first, the links of one extra folder (KAVO_PORT_LINKS, e.g. the demo's simulated modem),
// then the /dev/tty* nodes that /sys/class/tty backs with a device (legacy ttyS* only where a
// UART was detected). A link hides the node it points to, so each device is listed once.
// Identical USB devices without serial numbers share one by-id name, which udev gives to
// either of them: their ports are listed by their /dev/serial/by-path names instead.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QSystemTrayIcon>

class QComboBox;
class QEvent;
class QWidget;

// Where the ports are looked for; tests point them at a fixture folder.
struct PortListRoots {
    std::string byId = "/dev/serial/by-id";
    std::string byPath = "/dev/serial/by-path";
    std::string extraLinks;  // empty: none
    std::string devDir = "/dev";
    std::string sysTty = "/sys/class/tty";
};

// The standard places, with extraLinks from the environment variable KAVO_PORT_LINKS.
PortListRoots DefaultPortListRoots();

// The ports in the order of enumeration (by-id links, the by-path links of ports whose by-id
// name is shared, extra links, nodes; each sorted by name). readable is false when the kernel's tty folder cannot be read at all.
std::vector<std::string> EnumerateSerialPorts(const PortListRoots& roots, bool* readable = nullptr);

// Fills list with the ports, sorted by text, and returns the position in the order of
// enumeration of the entry that equals wanted, or -1. When the tty folder can be read but
// no port is found, "在/sys/class/tty里找不到串口!!!" is shown once.
int FillPortList(QComboBox* list, const QString& wanted, const PortListRoots& roots = DefaultPortListRoots());

// The window's notification-area icon: the application's icon with tip as its tip (cut to
// 127 characters); a double click shows or hides the window.
void AddTrayIcon(QWidget* window, const QString& tip);
void RemoveTrayIcon(QWidget* window);
// Whether the window has an icon in a notification area that exists.
bool HasVisibleTrayIcon(QWidget* window);

// Whether the desktop has a notification area: the platform's answer, unless one was set here
// (tests that run offscreen, where there is none, set true; nullopt goes back to the platform).
bool NotificationAreaExists();
void SetNotificationAreaExists(std::optional<bool> exists);

// The minimise handler, for the window's changeEvent: a minimised window with a working
// notification-area icon is hidden and left as that icon. Without one the window stays
// minimised the usual way, so that it can always be brought back. True when handled.
bool HandleMinimise(QWidget* window, QEvent* event);

// The icon's callback: a double click hides a visible window and shows a hidden one in its
// last size and position. Some trays report no double click, only single activations
// (StatusNotifier trays), and others report the first click of a double click as a single
// one (XEmbed trays): a single activation therefore shows a hidden window once the double
// click time has passed without a double click; on a shown window it does nothing. Other
// activations are ignored.
void HandleTrayActivation(QWidget* window, QSystemTrayIcon::ActivationReason reason);
