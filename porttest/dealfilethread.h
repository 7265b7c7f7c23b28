// The card reader test run: opens the port, asks for a card and judges what each read brings
// by its MD5 check until the window clears the card-reading flag.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <QPointer>

#include "base/worker_thread.h"

class TMainFormDlg;

class CFileSend : public WorkerThread {
public:
    // The window's values as they stood when the run was started, and its card-reading flag.
    CFileSend(QPointer<TMainFormDlg> window, std::string portName, std::string baudText,
              std::shared_ptr<std::atomic<bool>> cardReading);

protected:
    void Execute() override;

private:
    // Waits up to ms, ending early once the flag is cleared.
    void Pause(int ms) const;

    QPointer<TMainFormDlg> m_window;
    std::string m_portName;
    std::string m_baudText;
    std::shared_ptr<std::atomic<bool>> m_cardReading;
};
