#include "porttest/mainform.h"

#include <string>

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "base/worker_thread.h"
#include "forms/application.h"
#include "forms/controls.h"
#include "forms/form_geometry.h"
#include "forms/message_box.h"
#include "forms/ui_queue.h"
#include "porttest/dealfilethread.h"
#include "porttest/dealtaskthread.h"
#include "porttest/run_texts.h"

namespace {

const QString kTitle = QStringLiteral("端口测试工具");

// Port names are device paths in the file system's encoding.
std::string PortName(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

}  // namespace

TMainFormDlg::TMainFormDlg(const PortListRoots& roots)
{
    setObjectName(QStringLiteral("MainFormDlg"));
    setWindowTitle(kTitle);
    // System menu and minimise box; no maximise box.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    ApplyFormFont(this);
    FixOuterSize(this, QSize(322, 237));

    Label1 = MakeLabel(this, "Label1", QString(), {16, 8, 289, 13});
    MakeTextRed(Label1);

    // Each label names the control beside it, also for accessibility.
    GroupBox2 = MakeGroupBox(this, "GroupBox2", QStringLiteral("端口设置"), {16, 24, 281, 73});
    Label6 = MakeLabel(GroupBox2, "Label6", QStringLiteral("串口号: "), {32, 26, 45, 13});
    ComboBox1 = MakeDropDownList(GroupBox2, "ComboBox1", Label6, {80, 20, 145, 21});
    Label7 = MakeLabel(GroupBox2, "Label7", QStringLiteral("波特率 : "), {32, 48, 45, 13});
    ComboBox2 = MakeDropDownList(GroupBox2, "ComboBox2", Label7, {80, 44, 145, 21});
    ComboBox2->addItems({QStringLiteral("1200"), QStringLiteral("2400"), QStringLiteral("4800"),
                         QStringLiteral("9600"), QStringLiteral("19200"), QStringLiteral("38400"),
                         QStringLiteral("56000"), QStringLiteral("57600"), QStringLiteral("115200"),
                         QStringLiteral("230400"), QStringLiteral("460800"), QStringLiteral("921600")});

    GroupBox1 = MakeGroupBox(this, "GroupBox1", QStringLiteral("短信猫参数"), {16, 104, 281, 49});
    Label2 = MakeLabel(GroupBox1, "Label2", QStringLiteral("手机号码： "), {24, 22, 65, 13});
    Edit1 = MakeEdit(GroupBox1, "Edit1", Label2, {88, 17, 129, 21});

    // No default button: the first focus stays where the tab order puts it.
    Button1 = MakeButton(this, "Button1", QStringLiteral("短信猫"), {24, 168, 81, 25});
    Button4 = MakeButton(this, "Button4", CardButtonCaption(), {112, 168, 81, 25});
    Button3 = MakeButton(this, "Button3", QStringLiteral("退出"), {200, 168, 81, 25});

    setTabOrder(ComboBox2, ComboBox1);
    setTabOrder(ComboBox1, Button1);
    setTabOrder(Button1, Button3);
    setTabOrder(Button3, Edit1);
    setTabOrder(Edit1, Button4);

    // A long device path does not fit the list; its tip shows it whole.
    connect(ComboBox1, &QComboBox::currentTextChanged, ComboBox1, &QWidget::setToolTip);

    connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
    connect(Button4, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button4Click(); }); });
    connect(Button3, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button3Click(); }); });

    FormCreate(roots);
}

TMainFormDlg::~TMainFormDlg()
{
    // A card run still reading ends within its pass; its updates find no window.
    m_cardReading->store(false);
    RemoveTrayIcon(this);
}

void TMainFormDlg::FormCreate(const PortListRoots& roots)
{
    AddTrayIcon(this, kTitle);
    FillPortList(ComboBox1, QString(), roots);
    ComboBox1->setCurrentIndex(ComboBox1->count() > 0 ? 0 : -1);
    ComboBox2->setCurrentText(QStringLiteral("115200"));
    m_cardReading->store(false);
}

void TMainFormDlg::ShowStatus(const QString& text)
{
    ShowStatusText(Label1, text);
}

void TMainFormDlg::FormClose()
{
    RemoveTrayIcon(this);
}

void TMainFormDlg::Button1Click()
{
    const QString refusal = ModemTestRefusal(ComboBox1->currentText(), ComboBox2->currentText(), Edit1->text());
    if (!refusal.isEmpty()) {
        ShowMessageBox(refusal);
        return;
    }
    // Both buttons go off for the run: the focus waits in the number field, not on 退出, where
    // the tab order would put it, and comes back to 短信猫 when the run ends.
    if (focusWidget() == Button1 || focusWidget() == Button4) {
        Edit1->setFocus();
        m_focusAfterRun = Button1;
    }
    Button1->setEnabled(false);
    Button4->setEnabled(false);
    WorkerThread::Start<CDealTaskThread>(QPointer<TMainFormDlg>(this), PortName(ComboBox1->currentText()),
                                         ComboBox2->currentText().toStdString(), Edit1->text());
}

void TMainFormDlg::Button4Click()
{
    // The same button stops a run that is wanted or reading.
    if (m_cardReading->load() || Button4->text() == StopCaption()) {
        m_cardReading->store(false);
        return;
    }
    const QString refusal = CardTestRefusal(ComboBox1->currentText(), ComboBox2->currentText());
    if (!refusal.isEmpty()) {
        ShowMessageBox(refusal);
        return;
    }
    Button1->setEnabled(false);
    m_cardReading->store(true);
    WorkerThread::Start<CFileSend>(QPointer<TMainFormDlg>(this), PortName(ComboBox1->currentText()),
                                   ComboBox2->currentText().toStdString(), m_cardReading);
}

void TMainFormDlg::RunEnded(bool both)
{
    Button1->setEnabled(true);
    if (both)
        Button4->setEnabled(true);
    // The focus goes back only when the operator has left it where the run put it.
    if (m_focusAfterRun && focusWidget() == Edit1)
        m_focusAfterRun->setFocus();
    m_focusAfterRun = nullptr;
}

void TMainFormDlg::Button3Click()
{
    close();
}

void TMainFormDlg::done(int result)
{
    FormClose();
    QDialog::done(result);
}

void TMainFormDlg::changeEvent(QEvent* event)
{
    if (!HandleMinimise(this, event))
        QDialog::changeEvent(event);
}

void TMainFormDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        // The window has no cancel key: only 退出 and the close box end the program.
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter presses the focused button; elsewhere it does nothing.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
            event->accept();
            return;
        }
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void PostStatus(const QPointer<TMainFormDlg>& window, const QString& text)
{
    UiQueue::Post([window, text] {
        if (window)
            window->ShowStatus(text);
    });
}

void PostEnableButtons(const QPointer<TMainFormDlg>& window, bool both)
{
    UiQueue::Post([window, both] {
        if (window)
            window->RunEnded(both);
    });
}

void PostButton4Caption(const QPointer<TMainFormDlg>& window, const QString& caption)
{
    UiQueue::Post([window, caption] {
        if (window)
            window->Button4->setText(caption);
    });
}
