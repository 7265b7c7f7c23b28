/*
 * Runs one modem test on a worker thread, turning each stage's result into a status text for the
 * window; a failed stage skips the later ones, but the buttons still come back.
 */
#include "porttest/dealtaskthread.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "forms/gbk.h"
#include "modem/modem.h"
#include "porttest/mainform.h"
#include "porttest/run_texts.h"

namespace {

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

CDealTaskThread::CDealTaskThread(QPointer<TMainFormDlg> window, std::string portName, std::string baudText,
                                 QString number)
    : m_window(std::move(window)),
      m_portName(std::move(portName)),
      m_baudText(std::move(baudText)),
      m_number(std::move(number))
{
}

void CDealTaskThread::Show(const QString& text)
{
    // Only queued for the window, so the wait that follows holds up this thread alone.
    PostStatus(m_window, text);
    Sleep(1000);
}

void CDealTaskThread::Execute()
{
    CManageMMS modem;
    modem.SetParams(m_portName.c_str(), BaudFromText(m_baudText), 0, 8, 1);
    const int opened = modem.Open();
    Show(OpenResultText(opened, modem.RateRefused()));
    if (opened != 0) {
        // True because Button1Click disabled both buttons; a card run leaves Button4 enabled and
        // passes false.
        PostEnableButtons(m_window, true);
        return;
    }

    const int started = modem.StartModem();
    Show(StartCodeText(started));
    if (started == 0) {
        // With the 1000 ms in Show, at least 2000 ms pass between start and send.
        Sleep(1000);
        PduFields fields;
        std::snprintf(fields.number, sizeof fields.number, "%s", DestinationDigits(m_number).c_str());
        fields.pid = 0;
        fields.dcs = 8;  // UCS2
        std::snprintf(fields.text, sizeof fields.text, "%s", ToGbk(QStringLiteral("端口测试【Brenvik】")).c_str());
        Show(SendResultText(modem.SendSms(fields)));
    }
    // Closed before the buttons return, so that the next run can open the port.
    modem.Close();
    PostEnableButtons(m_window, true);
}
