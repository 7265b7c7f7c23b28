// One table for the main windows of both windowed programs, each run as its program runs it
// (RunMainWindow): minimise and the notification-area icon against the event loop, and the
// end of the loop by the window's own end.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include "forms/portlist_tray.h"
#include "forms/main_window.h"

namespace tray_case {

enum class Step {
    Minimise,
    DoubleClick,  // the icon's double click as an XEmbed tray reports it: a click, then the double click
    SingleClick,  // a click and no double click after it (StatusNotifier trays report no other)
    Settle,       // longer than the double click time
    ExpectShown,
    ExpectHidden,
    ExpectMinimised,  // minimised the usual way, still on the desktop
    CloseBox,
    Exit,  // the window's 退出
};

struct Case {
    const char* name;
    bool notificationArea;
    std::vector<Step> steps;
};

inline std::ostream& operator<<(std::ostream& out, const Case& c)
{
    return out << c.name;
}

inline std::vector<Case> Cases()
{
    using S = Step;
    return {
        {"MinimiseLeavesTheIcon", true, {S::Minimise, S::Settle, S::ExpectHidden, S::CloseBox}},
        {"DoubleClickBringsItBackAndHidesIt", true,
         {S::Minimise, S::ExpectHidden, S::DoubleClick, S::Settle, S::ExpectShown, S::DoubleClick, S::Settle,
          S::ExpectHidden, S::DoubleClick, S::Settle, S::ExpectShown, S::Exit}},
        {"SingleClickBringsItBack", true,
         {S::Minimise, S::ExpectHidden, S::SingleClick, S::Settle, S::ExpectShown, S::SingleClick, S::Settle,
          S::ExpectShown, S::Exit}},
        {"MinimisedAgainAfterARestore", true,
         {S::Minimise, S::ExpectHidden, S::SingleClick, S::Settle, S::ExpectShown, S::Minimise, S::Settle,
          S::ExpectHidden, S::DoubleClick, S::Settle, S::ExpectShown, S::CloseBox}},
        {"WithoutNotificationAreaMinimiseAsUsual", false, {S::Minimise, S::Settle, S::ExpectMinimised, S::CloseBox}},
    };
}

// Plays c on window, run by RunMainWindow; exit is the window's 退出. Each step runs from the
// event loop, a moment after the one before.
inline void Play(const Case& c, QDialog& window, QPushButton* exit)
{
    using namespace std::chrono_literals;
    SetNotificationAreaExists(c.notificationArea);
    auto* icon = window.findChild<QSystemTrayIcon*>();
    ASSERT_NE(icon, nullptr);

    // Owns every connection and pending step of this play: none outlives it.
    QObject context;
    int ticks = 0;  // the event loop turning
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &context, [&] { ++ticks; });
    ticker.start(10);
    int finished = 0, quits = 0;
    QObject::connect(&window, &QDialog::finished, &context, [&] { ++finished; });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &context, [&] { ++quits; });

    size_t next = 0;
    int ticksBefore = 0;  // at the step before
    std::function<void()> play = [&] {
        if (next == c.steps.size())
            return;
        const int ticksMeanwhile = ticks - ticksBefore;
        ticksBefore = ticks;
        const Step step = c.steps[next++];
        const std::string where = std::string(c.name) + ", step " + std::to_string(next);
        auto delay = 50ms;
        switch (step) {
        case Step::Minimise:
            window.setWindowState(window.windowState() | Qt::WindowMinimized);
            break;
        case Step::DoubleClick:
            emit icon->activated(QSystemTrayIcon::Trigger);
            emit icon->activated(QSystemTrayIcon::DoubleClick);
            break;
        case Step::SingleClick:
            emit icon->activated(QSystemTrayIcon::Trigger);
            break;
        case Step::Settle:
            delay = std::chrono::milliseconds(QApplication::doubleClickInterval() + 300);
            break;
        case Step::ExpectShown:
            EXPECT_TRUE(window.isVisible()) << where;
            EXPECT_FALSE(window.isMinimized()) << where;
            break;
        case Step::ExpectHidden:
            EXPECT_FALSE(window.isVisible()) << where;
            // Hidden, the program goes on: the loop turned all the while.
            EXPECT_GT(ticksMeanwhile, 0) << where;
            EXPECT_EQ(finished, 0) << where;
            break;
        case Step::ExpectMinimised:
            EXPECT_TRUE(window.isVisible()) << where;
            EXPECT_TRUE(window.isMinimized()) << where;
            break;
        case Step::CloseBox:
            window.close();
            break;
        case Step::Exit:
            exit->click();
            break;
        }
        QTimer::singleShot(delay, &context, play);
    };
    QTimer::singleShot(0, &context, play);
    // A loop that never ends would hang the test: it is ended from outside and counted a failure.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &context, [] { QCoreApplication::exit(-99); });
    watchdog.start(30s);

    const int result = RunMainWindow(window);
    EXPECT_NE(result, -99) << "the loop did not end with the window";
    EXPECT_EQ(next, c.steps.size()) << "the loop ended before the last step";
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(HasVisibleTrayIcon(&window));
    // A click still waiting ends with the window: nothing brings a closed window back.
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.isVisible());

    SetNotificationAreaExists(std::nullopt);
}

}  // namespace tray_case
