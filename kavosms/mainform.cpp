#include "kavosms/mainform.h"


#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>

#include "base/visible_text.h"
#include "forms/application.h"
#include "forms/controls.h"
#include "forms/form_geometry.h"
#include "forms/gbk.h"
#include "forms/message_box.h"
#include "forms/ui_queue.h"
#include "receiver/dealfilethread.h"
#include "receiver/global.h"
#include "receiver/handover.h"
#include "receiver/status_texts.h"
#include "settings/datamodul.h"

TMainFormDlg* MainFormDlg = nullptr;

namespace {

const char kTitle[] = "Kavo短信接收客户端";

const char* const kBaudRates[] = {"1200",  "2400",  "4800",   "9600",   "19200",  "38400",
                                  "56000", "57600", "115200", "230400", "460800", "921600"};

}  // namespace

TMainFormDlg::TMainFormDlg(QWidget* parent, const PortListRoots& ports) : QDialog(parent)
{
    setObjectName("MainFormDlg");
    setWindowTitle(QString::fromUtf8(kTitle));
    // Border with system menu and minimise box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    ApplyFormFont(this);
    FixOuterSize(this, QSize(326, 186));

    Label1 = MakeLabel(this, "Label1", QString(), QRect(10, 8, 300, 16));
    MakeTextRed(Label1);

    GroupBox2 = MakeGroupBox(this, "GroupBox2", QStringLiteral("短信猫参数"), QRect(8, 28, 302, 76));
    Label6 = MakeLabel(GroupBox2, "Label6", QStringLiteral("串口号: "), QRect(14, 24, 56, 16));
    ComboBox1 = MakeDropDownList(GroupBox2, "ComboBox1", Label6, QRect(72, 20, 216, 22));
    Label7 = MakeLabel(GroupBox2, "Label7", QStringLiteral("波特率 : "), QRect(14, 50, 56, 16));
    ComboBox2 = MakeDropDownList(GroupBox2, "ComboBox2", Label7, QRect(72, 46, 216, 22));
    for (const char* rate : kBaudRates)
        ComboBox2->addItem(QString::fromLatin1(rate));
    ComboBox2->setCurrentIndex(-1);

    Button1 = MakeButton(this, "Button1", QStringLiteral("开始"), QRect(22, 116, 75, 25));
    Button2 = MakeButton(this, "Button2", QStringLiteral("停止"), QRect(121, 116, 75, 25));
    Button2->setEnabled(false);
    Button3 = MakeButton(this, "Button3", QStringLiteral("退出"), QRect(220, 116, 75, 25));

    connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button3Click(); }); });
    connect(ComboBox1, &QComboBox::currentTextChanged, ComboBox1, &QWidget::setToolTip);

    RunGuarded([this, &ports] { FormCreate(ports); });
}

void TMainFormDlg::FormCreate(const PortListRoots& ports)
{
    AddTrayIcon(this, QString::fromUtf8(kTitle));
    FillPortList(ComboBox1, FromGbk(AppState.comPort), ports);
    // Only the saved port is preselected; a port no longer there selects nothing.
    ComboBox1->setCurrentIndex(AppState.comPort.empty() ? -1 : ComboBox1->findText(FromGbk(AppState.comPort)));
    if (!AppState.baudText.empty())
        ComboBox2->setCurrentIndex(ComboBox2->findText(FromGbk(AppState.baudText)));
}

void TMainFormDlg::FormClose()
{
    // The threads are left alone: what they hold is in the journal.
    RemoveTrayIcon(this);
}

void TMainFormDlg::Button1Click()
{
    if (ComboBox1->currentText().isEmpty() || ComboBox2->currentText().isEmpty()) {
        ShowMessageBox(QStringLiteral("短信猫参数不正确!"));
        return;
    }
    AppState.comPort = ToGbk(ComboBox1->currentText());
    AppState.baudText = ToGbk(ComboBox2->currentText());
    if (AppState.databaseAvailable.load() == 1 && DataModule1)
        DataModule1->SavePortSettings(AppState.comPort, AppState.baudText);

    AppState.startedByHandOver.store(0);
    // A starter that cannot be made has said so in the status line; the controls stay idle.
    if (StartModemStarter())
        ShowRunning(true);
}

void TMainFormDlg::Button2Click()
{
    // Disabled with the focus on it, the button would hand the focus on along the tab order,
    // to 退出; ShowRunning gives it to 开始 instead.
    if (focusWidget() == Button2)
        Button2->clearFocus();
    Button2->setEnabled(false);
    StopThread(AppState.receiverState);
    StopThread(AppState.starterState);
    // A starter that handed over to a new receiver while it was being stopped.
    StopThread(AppState.receiverState);
    // The port is closed: the forwarder finishes its request and makes one last pass.
    StopThread(AppState.forwarderState);
    ShowRunning(false);
    ShowStatus(status_text::kStopped);
}

void TMainFormDlg::Button3Click()
{
    Button2Click();
    close();
}

uint32_t TMainFormDlg::HandOverRequest(uint32_t dwData, const void* data, uint32_t cbData)
{
    const uint32_t result = HandleHandOverRequest(dwData, data, cbData);
    // A request that started the modem behind idle controls: the controls follow, so that
    // Start can never create a second starter beside it.
    if (!m_running && (AppState.starterState.load() == Running || AppState.receiverState.load() == Running))
        ShowRunning(true);
    return result;
}

void TMainFormDlg::SetStatus(const QString& text)
{
    ShowStatusText(Label1, text);
}

void TMainFormDlg::ShowRunning(bool running)
{
    m_running = running;
    // A focus on a control that is disabled now goes to the button that is enabled now, never
    // along the tab order to 退出.
    QPushButton* next = running ? Button2 : Button1;
    next->setEnabled(true);
    const QWidget* focus = focusWidget();
    if (!focus || focus == Button1 || focus == Button2 || GroupBox2->isAncestorOf(focus))
        next->setFocus();
    GroupBox2->setEnabled(!running);
    Button1->setEnabled(!running);
    Button2->setEnabled(running);
}

void TMainFormDlg::closeEvent(QCloseEvent* event)
{
    FormClose();
    QDialog::closeEvent(event);
}

void TMainFormDlg::changeEvent(QEvent* event)
{
    if (!HandleMinimise(this, event))
        QDialog::changeEvent(event);
}

void TMainFormDlg::keyPressEvent(QKeyEvent* event)
{
    // Escape does not close the window: only the close box and Exit do.
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void InstallWindowSinks()
{
    SetStatusSink([](const std::string& text) {
        // Made visible: a sender's name or the service's answer must not break the line.
        UiQueue::Post([status = QString::fromUtf8(VisibleText(text))] {
            if (MainFormDlg)
                MainFormDlg->SetStatus(status);
        });
    });
    SetMessageSink([](const std::string& text) {
        const QString message = QString::fromUtf8(text);
        // A box belongs to the UI thread; a worker hands it over without waiting.
        if (QThread::currentThread() == qApp->thread())
            ShowMessageBox(message);
        else
            UiQueue::Post([message] { ShowMessageBox(message); });
    });
}

uint32_t WindowHandOverHandler(uint32_t dwData, const void* data, uint32_t cbData)
{
    return MainFormDlg ? MainFormDlg->HandOverRequest(dwData, data, cbData) : kHandOverNotHeld;
}

void ServeHandOverOnUiThread(CHandOverListener* listener)
{
    auto* notifier = new QSocketNotifier(listener->Fd(), QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [listener] {
        RunGuarded([listener] { listener->ServeOne(); });
    });
}
