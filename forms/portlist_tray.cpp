#include "forms/portlist_tray.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "forms/message_box.h"
#include "modem/port_scan.h"

namespace {

const char kTrayName[] = "kavoTrayIcon";
const char kSingleClickName[] = "kavoTraySingleClick";
const char kPlaceProperty[] = "kavoTrayPlace";

std::optional<bool>& NotificationAreaSetting()
{
    static std::optional<bool> setting;
    return setting;
}

// The links of a folder whose target is not taken yet; their targets are taken then.
void AddLinks(const std::string& dir, std::set<std::string>& taken, std::vector<std::string>& ports)
{
    for (const PortLink& link : PortLinks(dir))
        if (taken.insert(link.target).second)
            ports.push_back(link.path);
}

QSystemTrayIcon* TrayOf(QWidget* window)
{
    return window ? window->findChild<QSystemTrayIcon*>(kTrayName, Qt::FindDirectChildrenOnly) : nullptr;
}

// Hidden with its place remembered: shown again, a window would otherwise move by the height
// of its title bar (X11 window managers that forget the frame of a hidden window).
void HideToTray(QWidget* window)
{
    window->setProperty(kPlaceProperty, window->geometry());
    window->hide();
}

void ShowFromTray(QWidget* window)
{
    // Shown first, then out of its minimised state: the other way round an X11 window would be
    // mapped behind Qt's back and show an empty frame.
    if (const QVariant place = window->property(kPlaceProperty); place.isValid())
        window->setGeometry(place.toRect());
    window->show();
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

// The single activation waiting to see whether a double click follows.
QTimer* SingleClickTimer(QWidget* window)
{
    auto* timer = window->findChild<QTimer*>(kSingleClickName, Qt::FindDirectChildrenOnly);
    if (!timer) {
        timer = new QTimer(window);
        timer->setObjectName(kSingleClickName);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, window, [window] {
            if (!window->isVisible())
                ShowFromTray(window);
        });
    }
    return timer;
}

}  // namespace

PortListRoots DefaultPortListRoots()
{
    PortListRoots roots;
    if (const char* extra = std::getenv("KAVO_PORT_LINKS"); extra && extra[0] == '/')
        roots.extraLinks = extra;
    return roots;
}

std::vector<std::string> EnumerateSerialPorts(const PortListRoots& roots, bool* readable)
{
    PortScanRoots scanRoots;
    scanRoots.sysTty = roots.sysTty;
    scanRoots.devDir = roots.devDir;
    scanRoots.byId = roots.byId;
    scanRoots.byPath = roots.byPath;
    const PortScan scan = ScanSerialPorts(scanRoots);
    if (readable)
        *readable = scan.ttysRead;

    std::vector<std::string> ports;
    std::set<std::string> taken;  // real paths of the devices already listed
    // A by-id name that identical devices share names either of them: such ports go by
    // their by-path names (or their nodes), and the shared link is left out.
    std::vector<std::string> sharedNames;
    for (const ScannedUsbDevice& device : scan.usb)
        for (const ScannedPort& port : device.ports)
            if (port.byIdShared && taken.insert(port.real).second)
                sharedNames.push_back(port.Name());
    std::sort(sharedNames.begin(), sharedNames.end());

    AddLinks(roots.byId, taken, ports);
    ports.insert(ports.end(), sharedNames.begin(), sharedNames.end());
    AddLinks(roots.extraLinks, taken, ports);

    // The nodes that hardware backs and that no link names.
    std::vector<std::string> nodes;
    auto addNodes = [&](const std::vector<ScannedPort>& scanned) {
        for (const ScannedPort& port : scanned)
            if (taken.insert(port.real).second)
                nodes.push_back(port.node);
    };
    for (const ScannedUsbDevice& device : scan.usb)
        addNodes(device.ports);
    addNodes(scan.other);
    std::sort(nodes.begin(), nodes.end());
    ports.insert(ports.end(), nodes.begin(), nodes.end());
    return ports;
}

int FillPortList(QComboBox* list, const QString& wanted, const PortListRoots& roots)
{
    bool readable = false;
    const std::vector<std::string> ports = EnumerateSerialPorts(roots, &readable);
    int position = -1;
    QStringList texts;
    for (size_t i = 0; i < ports.size(); ++i) {
        const QString text = QFile::decodeName(QByteArray::fromStdString(ports[i]));
        if (position < 0 && !wanted.isEmpty() && text == wanted)
            position = static_cast<int>(i);
        texts.push_back(text);
    }
    // The list keeps itself sorted by text, whatever it held before.
    for (int i = 0; i < list->count(); ++i)
        texts.push_back(list->itemText(i));
    std::sort(texts.begin(), texts.end(), [](const QString& a, const QString& b) {
        return a.toUtf8() < b.toUtf8();
    });
    list->clear();
    list->addItems(texts);
    if (readable && list->count() == 0)
        ShowMessageBox(QStringLiteral("在/sys/class/tty里找不到串口!!!"));
    return position;
}

void AddTrayIcon(QWidget* window, const QString& tip)
{
    QSystemTrayIcon* icon = TrayOf(window);
    if (!icon) {
        icon = new QSystemTrayIcon(window);
        icon->setObjectName(kTrayName);
        QObject::connect(icon, &QSystemTrayIcon::activated, window,
                         [window](QSystemTrayIcon::ActivationReason reason) { HandleTrayActivation(window, reason); });
    }
    icon->setIcon(QApplication::windowIcon());
    icon->setToolTip(tip.left(127));
    icon->show();
}

void RemoveTrayIcon(QWidget* window)
{
    // A closed window is not brought back by a click that came just before.
    if (auto* pending = window ? window->findChild<QTimer*>(kSingleClickName, Qt::FindDirectChildrenOnly) : nullptr)
        pending->stop();
    if (QSystemTrayIcon* icon = TrayOf(window)) {
        icon->hide();
        delete icon;
    }
}

bool HasVisibleTrayIcon(QWidget* window)
{
    QSystemTrayIcon* icon = TrayOf(window);
    return icon && icon->isVisible() && NotificationAreaExists();
}

bool NotificationAreaExists()
{
    return NotificationAreaSetting().value_or(QSystemTrayIcon::isSystemTrayAvailable());
}

void SetNotificationAreaExists(std::optional<bool> exists)
{
    NotificationAreaSetting() = exists;
}

bool HandleMinimise(QWidget* window, QEvent* event)
{
    if (event->type() != QEvent::WindowStateChange || !window->isMinimized() || !HasVisibleTrayIcon(window))
        return false;
    // Hidden after the state change has been carried out; it stays minimised while hidden, and
    // the icon shows it again as a normal window.
    QTimer::singleShot(0, window, [window] { HideToTray(window); });
    return true;
}

void HandleTrayActivation(QWidget* window, QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::Trigger) {
        QTimer* pending = SingleClickTimer(window);
        if (!window->isVisible() && !pending->isActive())
            pending->start(QApplication::doubleClickInterval());
        return;
    }
    if (reason != QSystemTrayIcon::DoubleClick)
        return;
    // The double click decides; the single click that began it does nothing more.
    SingleClickTimer(window)->stop();
    if (window->isVisible())
        HideToTray(window);
    else
        ShowFromTray(window);
}
