// Shared by the port test tool's window tests: a port list of our own, the window on it, and
// waiting for what the runs hand to the window while its event loop turns.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include "forms/portlist_tray.h"
#include "modem/serial_port.h"
#include "porttest/mainform.h"

// A port list that holds only the links put into its folder (the real machine's ports stay out).
class PortFolder {
public:
    PortFolder()
    {
        char pattern[] = "/tmp/kavo-porttest-XXXXXX";
        m_root = mkdtemp(pattern);
        for (const char* sub : {"by-id", "links", "dev", "sys"})
            std::filesystem::create_directories(m_root / sub);
    }
    ~PortFolder() { std::filesystem::remove_all(m_root); }
    PortFolder(const PortFolder&) = delete;
    PortFolder& operator=(const PortFolder&) = delete;

    // Where a link named name would be listed.
    std::string LinkPath(const std::string& name) const { return (m_root / "links" / name).string(); }
    std::string Link(const std::string& name, const std::string& target) const
    {
        std::filesystem::create_symlink(target, LinkPath(name));
        return LinkPath(name);
    }
    PortListRoots Roots() const
    {
        PortListRoots roots;
        roots.byId = (m_root / "by-id").string();
        roots.extraLinks = (m_root / "links").string();
        roots.devDir = (m_root / "dev").string();
        roots.sysTty = (m_root / "sys").string();
        return roots;
    }
    std::string Root() const { return m_root.string(); }

private:
    std::filesystem::path m_root;
};

// Turns the event loop until done() holds or timeout has passed; true when it holds.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                      const std::function<void()>& each = {})
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents();
        if (each)
            each();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The status line's texts in the order shown (each run shows a text for at least a moment).
class StatusLog {
public:
    explicit StatusLog(const TMainFormDlg& window) : m_window(window) {}
    void Poll()
    {
        const QString text = m_window.Label1->text();
        if (texts.empty() ? !text.isEmpty() : text != texts.back())
            texts.push_back(text);
    }
    std::vector<QString> texts;

private:
    const TMainFormDlg& m_window;
};

// Whether the run has let go of the port: we can open it ourselves.
inline bool PortIsFree(const std::string& path)
{
    CWin32Port port;
    port.SetParams(path.c_str(), 115200, 0, 8, 1);
    const bool free = port.Open() == 0;
    port.Close();
    return free;
}

// The window on the folder's ports, shown (offscreen) and selecting the port at path.
inline std::unique_ptr<TMainFormDlg> OpenWindow(const PortFolder& ports, const std::string& path = "")
{
    auto window = std::make_unique<TMainFormDlg>(ports.Roots());
    window->show();
    if (!path.empty()) {
        const QString text = QString::fromStdString(path);
        if (window->ComboBox1->findText(text) < 0)
            window->ComboBox1->addItem(text);
        window->ComboBox1->setCurrentText(text);
    }
    return window;
}
