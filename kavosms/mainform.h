// The receiving client's main window: the modem's port and baud rate, Start, Stop and Exit,
// the status line of the worker threads, the notification-area icon, and the port hand-over
// request of another program.
#pragma once

#include <cstdint>

#include <QDialog>

#include "forms/portlist_tray.h"

class CHandOverListener;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;

class TMainFormDlg : public QDialog {
public:
    explicit TMainFormDlg(QWidget* parent = nullptr, const PortListRoots& ports = DefaultPortListRoots());

    QLabel* Label1;
    QGroupBox* GroupBox2;
    QLabel* Label6;
    QComboBox* ComboBox1;
    QLabel* Label7;
    QComboBox* ComboBox2;
    QPushButton* Button1;
    QPushButton* Button2;
    QPushButton* Button3;

    void FormCreate(const PortListRoots& ports);
    void FormClose();
    void Button1Click();
    void Button2Click();
    void Button3Click();

    // The hand-over request of another program, on the UI thread; returns when the port
    // is free.
    uint32_t HandOverRequest(uint32_t dwData, const void* data, uint32_t cbData);

    // The status line, on the UI thread: shown and painted at once.
    void SetStatus(const QString& text);

    // Whether the controls show the modem running.
    bool ShowsRunning() const { return m_running; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ShowRunning(bool running);

    bool m_running = false;
};

// The program's main window while it exists; worker threads reach its status line only
// through ShowStatus.
extern TMainFormDlg* MainFormDlg;

// Routes the status line and the operator's messages of the whole program to the windows:
// status texts into MainFormDlg's status line on the UI thread (dropped when there is no
// main window), messages into owner-less boxes.
void InstallWindowSinks();

// The hand-over socket's handler of the windowed client: the request goes to the main
// window, and is answered at once while there is none (no port is held then).
uint32_t WindowHandOverHandler(uint32_t dwData, const void* data, uint32_t cbData);

// Serves the hand-over socket on the UI thread, whenever a request waits.
void ServeHandOverOnUiThread(CHandOverListener* listener);
