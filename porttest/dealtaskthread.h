// The modem test run: opens the port, starts the modem step by step with one status message
// per stage, sends the test message to the typed number and gives the buttons back.
#pragma once

#include <string>

#include <QPointer>
#include <QString>

#include "base/worker_thread.h"

class TMainFormDlg;

class CDealTaskThread : public WorkerThread {
public:
    // The window's values as they stood when the run was started.
    CDealTaskThread(QPointer<TMainFormDlg> window, std::string portName, std::string baudText, QString number);

protected:
    void Execute() override;

private:
    // Shows text in the status line, then gives the operator 1000 ms to read it.
    void Show(const QString& text);

    QPointer<TMainFormDlg> m_window;
    std::string m_portName;
    std::string m_baudText;
    QString m_number;
};
