// Shared by the window tests: captured message and error boxes, a folder tree of serial
// ports, a settings file of a test's own, and waiting while the UI thread keeps working.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <QCoreApplication>
#include <QString>

#include "forms/message_box.h"
#include "forms/portlist_tray.h"

namespace gui_test {

namespace fs = std::filesystem;

// Captures the texts of both boxes ("caption|text") while it exists.
class BoxCapture {
public:
    BoxCapture()
    {
        SetMessageBoxHook([this](const QString& caption, const QString& text) {
            messages.push_back(caption + "|" + text);
            if (onMessage)
                onMessage(text);
        });
        SetErrorBoxHook([this](const QString& caption, const QString& text) {
            errors.push_back(caption + "|" + text);
        });
    }
    ~BoxCapture()
    {
        SetMessageBoxHook(nullptr);
        SetErrorBoxHook(nullptr);
    }
    BoxCapture(const BoxCapture&) = delete;
    BoxCapture& operator=(const BoxCapture&) = delete;

    std::vector<QString> messages;
    std::vector<QString> errors;
    std::function<void(const QString&)> onMessage;
};

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/kavo-gui-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string operator/(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

// A folder tree that stands for /dev/serial/by-id, the extra links, /dev and /sys/class/tty.
class PortTree {
public:
    PortTree()
    {
        for (const char* sub : {"by-id", "links", "dev", "sys"})
            fs::create_directories(m_dir.path / sub);
    }

    // A tty; device: backed by hardware; type: the sysfs type attribute (-1: none).
    void Tty(const std::string& name, bool device = true, int type = -1)
    {
        std::ofstream(m_dir.path / "dev" / name) << "";
        fs::create_directories(m_dir.path / "sys" / name);
        if (device)
            fs::create_directories(m_dir.path / "sys" / name / "device");
        if (type >= 0)
            std::ofstream(m_dir.path / "sys" / name / "type") << type << "\n";
    }
    // A link in by-id or links; returns its path.
    std::string Link(const std::string& folder, const std::string& name, const std::string& target)
    {
        fs::create_symlink(target, m_dir.path / folder / name);
        return (m_dir.path / folder / name).string();
    }
    PortListRoots Roots() const
    {
        PortListRoots r;
        r.byId = m_dir / "by-id";
        r.extraLinks = m_dir / "links";
        r.devDir = m_dir / "dev";
        r.sysTty = m_dir / "sys";
        return r;
    }
    std::string Dev(const std::string& name) const { return m_dir / ("dev/" + name); }
    const fs::path& Root() const { return m_dir.path; }

private:
    TempDir m_dir;
};

// Runs one statement on a SQLite file; rows as "a|b|c" (NULL as "<null>").
inline std::vector<std::string> Sql(const std::string& path, const std::string& statement)
{
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                auto* text = sqlite3_column_text(stmt, i);
                row += (i ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : "<null>");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Keeps the UI thread working until pred holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace gui_test
