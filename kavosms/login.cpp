/*
 * Shows the login dialog, fills it from the stored settings and lets the user through only once
 * the SMS service accepts the name and password. FormCreate copies the settings row into the
 * fields and AppState; Button1Click checks the fields, writes them to AppState and calls
 * CheckWithService, which reads them from there. The request runs on a detached thread while a
 * nested event loop keeps the window alive. Closing the dialog during the check ends that loop,
 * and the answer is then dropped. On acceptance loginOk becomes 1, which main() tests after exec()
 * before it builds the main window.
 */
#include "kavosms/login.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QTimer>

#include "forms/application.h"
#include "forms/controls.h"
#include "forms/form_geometry.h"
#include "forms/gbk.h"
#include "forms/message_box.h"
#include "receiver/global.h"
#include "service/sms_auth.h"
#include "settings/datamodul.h"

Tlogindlg* logindlg = nullptr;

namespace {

// The password edit shows one "*" for each character, whatever the desktop's style says.
class StarPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The login check's result, shared with the thread that asks the service.
struct PendingCheck {
    // Guards done and outcome together, so whoever sees done as true also sees a complete outcome.
    std::mutex lock;
    bool done = false;
    LoginOutcome outcome;
};

// Chops one character at a time, so "no\r\n" loses both and becomes "no"; line ends inside the
// text stay.
QString WithoutLineEnd(QString text)
{
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return text;
}

}  // namespace

// Blanks around the number are allowed: " 8080 " gives 8080. Empty text or "80a" throws, which
// leaves Button1Click before the service is asked.
int32_t PortNumber(const QString& text)
{
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        throw std::invalid_argument(("'" + text + "' 不是有效的整数值").toStdString());
    return value;
}

Tlogindlg::Tlogindlg(QWidget* parent) : QDialog(parent)
{
    setObjectName("logindlg");
    setWindowTitle(QStringLiteral("登陆"));
    // A fixed border with system menu and minimise box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    ApplyFormFont(this);
    FixClientSize(this, QSize(336, 197));

    GroupBox1 = MakeGroupBox(this, "GroupBox1", QStringLiteral("登陆信息"), QRect(8, 4, 320, 150));

    Label1 = MakeLabel(GroupBox1, "Label1", QStringLiteral("用   户     名:"), QRect(24, 26, 80, 16));
    Edit1 = MakeEdit(GroupBox1, "Edit1", Label1, QRect(108, 22, 185, 22));
    Label2 = MakeLabel(GroupBox1, "Label2", QStringLiteral("密            码:"), QRect(24, 54, 80, 16));
    Edit2 = MakeEdit(GroupBox1, "Edit2", Label2, QRect(108, 50, 185, 22));
    Edit2->setEchoMode(QLineEdit::Password);
    auto* stars = new StarPasswordStyle;
    // setStyle() does not take ownership, so the edit is made the parent and deletes the style
    // with itself.
    stars->setParent(Edit2);
    Edit2->setStyle(stars);
    Label4 = MakeLabel(GroupBox1, "Label4", QStringLiteral("服务器地址:"), QRect(24, 82, 80, 16));
    Edit3 = MakeEdit(GroupBox1, "Edit3", Label4, QRect(108, 78, 185, 22));
    Label5 = MakeLabel(GroupBox1, "Label5", QStringLiteral("服务器端口:"), QRect(24, 110, 80, 16));
    Edit4 = MakeEdit(GroupBox1, "Edit4", Label5, QRect(108, 106, 185, 22));
    CheckBox1 = new QCheckBox(QStringLiteral("保存密码"), GroupBox1);
    CheckBox1->setObjectName("CheckBox1");
    CheckBox1->setGeometry(108, 130, 120, 18);

    Button1 = MakeButton(this, "Button1", QStringLiteral("登陆"), QRect(80, 164, 75, 25));
    Button1->setDefault(true);
    Button2 = MakeButton(this, "Button2", QStringLiteral("退出"), QRect(182, 164, 75, 25));

    connect(Button1, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button1Click(); }); });
    connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });

    // A failing read still opens the dialog, with what was filled before the error.
    RunGuarded([this] { FormCreate(); });
}

void Tlogindlg::FormCreate()
{
    // Without a data module or a stored row the fields and AppState stay as they are.
    std::optional<TSettingsRow> row = DataModule1 ? DataModule1->LoadSettings() : std::nullopt;
    if (!row)
        return;
    Edit1->setText(FromGbk(row->userName));
    Edit3->setText(FromGbk(row->serverAddress));
    Edit4->setText(FromGbk(row->port));
    // The stored password is shown only if the box was ticked when it was saved; otherwise the
    // user must type it again.
    if (row->flg == 1) {
        CheckBox1->setChecked(true);
        Edit2->setText(FromGbk(row->password));
    }
    AppState.comPort = row->comPort;
    AppState.baudText = row->baudText;
    AppState.simPin = row->simPin;
    TakeServiceSettings(*row);
    m_secretUnreadable = row->signingSecretUnreadable;
    AppState.hardwareFlowControl = row->hardwareFlowControl;
}

void Tlogindlg::Button1Click()
{
    // The event loop in CheckWithService goes on delivering input, so this handler could be
    // entered again before the first check has ended.
    if (Checking())
        return;
    if (AppState.loginOk.load() == 1) {
        ShowMessageBox(QStringLiteral("已登陆"));
        return;
    }
    // The raw texts: a field of blanks passes here and becomes empty below.
    if (Edit1->text().isEmpty() || Edit2->text().isEmpty()) {
        ShowMessageBox(QStringLiteral("用户名密码不能为空!"));
        return;
    }
    // An address given as a URL brings its own port.
    const bool url = IsServiceUrl(ToGbk(Edit3->text()));
    if (Edit3->text().isEmpty() || (Edit4->text().isEmpty() && !url)) {
        ShowMessageBox(QStringLiteral("服务器配置不正确!"));
        return;
    }
    if (m_secretUnreadable) {
        ShowMessageBox(QStringLiteral("请求签名密钥无法用本用户的密钥读取，请用 kavo-settings --signing-secret-stdin 重新设置!"));
        return;
    }
    AppState.userName = TrimText(ToGbk(Edit1->text()));
    AppState.password = TrimText(ToGbk(Edit2->text()));
    const int32_t flg = CheckBox1->isChecked() ? 1 : 0;
    AppState.serverAddress = TrimText(ToGbk(Edit3->text()));
    // An empty port gets this far only with a URL, and is then passed on as 0. A port typed beside
    // a URL must still be a number.
    AppState.serverPort = Edit4->text().isEmpty() ? 0 : PortNumber(Edit4->text());

    LoginOutcome outcome;
    // False means the dialog was closed during the check, so there is nothing to report.
    if (!CheckWithService(outcome))
        return;
    if (!outcome.accepted) {
        ShowMessageBox(WithoutLineEnd(FromGbk(outcome.result)));
        return;
    }
    AppState.loginOk.store(1);
    // Settings are saved only after the service accepted them, so a mistyped login never replaces
    // the stored one.
    if (AppState.databaseAvailable.load() == 1 && DataModule1)
        DataModule1->SaveLoginSettings(AppState.userName, AppState.password, AppState.serverAddress,
                                       AppState.serverPort, flg);
    accept();
}

void Tlogindlg::Button2Click()
{
    reject();
}

// Button2 and Escape both end here. quit() only asks the nested loop to end: CheckWithService
// resumes after this method has returned, finds m_abandoned set and returns false.
void Tlogindlg::reject()
{
    if (m_loop) {
        m_abandoned = true;
        m_loop->quit();
    }
    QDialog::reject();
}

// Returns true with outcome filled, or false with outcome untouched when the user gave up. The
// worker and this method share pending, so it outlives whichever of them ends first.
bool Tlogindlg::CheckWithService(LoginOutcome& outcome)
{
    auto pending = std::make_shared<PendingCheck>();
    // The thread has its own copies: the dialog may be gone before the answer comes.
    std::thread([pending, server = AppState.serverAddress, port = AppState.serverPort,
                 user = AppState.userName, pwd = AppState.password, security = AppState.serviceSecurity] {
        LoginOutcome result;
        try {
            CSmsAuth auth(server, static_cast<unsigned int>(port), security);
            result.accepted = auth.CheckUser(user, pwd);
            result.result = auth.GetResult();
        } catch (const std::exception& e) {
            // What failed is said in the box, as the service's own answer would be.
            result.accepted = false;
            result.result = e.what();
        } catch (...) {
            // An exception that left the thread function would end the whole process; here the
            // result text just stays empty.
            result.accepted = false;
        }
        // Locked only after the request is over, so the timer on the window's thread never waits
        // for the network.
        std::lock_guard<std::mutex> guard(pending->lock);
        pending->outcome = std::move(result);
        pending->done = true;
    }).detach();

    QEventLoop loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&loop, pending] {
        std::lock_guard<std::mutex> guard(pending->lock);
        if (pending->done)
            loop.quit();
    });
    poll.start(20);

    // Lets reject() reach the loop. It points to a local object, so it must be null again before
    // this method returns.
    m_loop = &loop;
    m_abandoned = false;
    Button1->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool done = false;
    {
        std::lock_guard<std::mutex> guard(pending->lock);
        done = pending->done;
    }
    // Painting, typing and the exit button go on meanwhile.
    if (!done)
        loop.exec();
    QApplication::restoreOverrideCursor();
    Button1->setEnabled(true);
    m_loop = nullptr;
    // Giving up wins even if the answer arrived at the same moment, so a closed dialog never sets
    // loginOk.
    if (m_abandoned)
        return false;
    std::lock_guard<std::mutex> guard(pending->lock);
    outcome = pending->outcome;
    return true;
}
