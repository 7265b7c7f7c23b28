#include "porttest/dealfilethread.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "modem/modem.h"
#include "porttest/mainform.h"
#include "porttest/md5.h"
#include "porttest/run_texts.h"

namespace {

constexpr int kReadSize = 5120;

}  // namespace

CFileSend::CFileSend(QPointer<TMainFormDlg> window, std::string portName, std::string baudText,
                     std::shared_ptr<std::atomic<bool>> cardReading)
    : m_window(std::move(window)),
      m_portName(std::move(portName)),
      m_baudText(std::move(baudText)),
      m_cardReading(std::move(cardReading))
{
}

void CFileSend::Pause(int ms) const
{
    // In 100 ms slices, so that a stop is seen soon.
    for (int waited = 0; waited < ms && m_cardReading->load(); waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void CFileSend::Execute()
{
    CManageMMS modem;
    modem.SetParams(m_portName.c_str(), BaudFromText(m_baudText), 0, 8, 1);
    const int opened = modem.Open();
    PostStatus(m_window, OpenResultText(opened, modem.RateRefused()));
    if (opened != 0) {
        m_cardReading->store(false);
        PostEnableButtons(m_window, false);
        return;
    }

    PostButton4Caption(m_window, StopCaption());
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    PostStatus(m_window, ScanCardText());
    while (m_cardReading->load()) {
        // One read is one frame; nothing is kept from one read to the next.
        uint8_t frame[kReadSize];
        std::memset(frame, 0, sizeof frame);
        const int count = modem.Read(frame, kReadSize);
        if (count > 0 && CheckCardFrame(frame, count))
            PostStatus(m_window, CardReadText());
        Pause(1000);
    }
    // The port is free before the button that could start the next run is.
    modem.Close();
    PostButton4Caption(m_window, CardButtonCaption());
    PostStatus(m_window, QString());
    PostEnableButtons(m_window, false);
}
