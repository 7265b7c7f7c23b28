// The login dialog offscreen against the stub service and a settings file of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

#include "forms/application.h"
#include "forms/gbk.h"
#include "kavosms/login.h"
#include "kavosms/mainform.h"
#include "modem/codepage.h"
#include "receiver/global.h"
#include "settings/datamodul.h"
#include "tests/fixtures/http_stub.h"
#include "tests/fixtures/test_ca.h"
#include "tests/gui_test_support.h"

using namespace std::chrono_literals;
using gui_test::BoxCapture;
using gui_test::Sql;
using gui_test::TempDir;
using kavo::test::HttpStub;
using kavo::test::StubReply;

namespace {

// A settings file and key of the test's own, and AppState as a fresh program has it.
class LoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        db = dir / "smsdatabase.mdb";
        std::filesystem::copy_file(KAVO_SOURCE_DIR "/cmake/smsdatabase.template.mdb", db);
        AppState.loginOk.store(0);
        AppState.databaseAvailable.store(0);
        AppState.serverAddress.clear();
        AppState.serverPort = 0;
        AppState.userName.clear();
        AppState.password.clear();
        AppState.comPort.clear();
        AppState.baudText.clear();
        DataModule1 = new TDataModule1(db);
        InstallWindowSinks();
        untouched = Row();
    }
    void TearDown() override
    {
        delete DataModule1;
        DataModule1 = nullptr;
    }

    // The row as the file holds it: username|pwd|serverip|port|flg|com|botelu.
    std::string Row() const
    {
        auto rows = Sql(db, "SELECT username, pwd, serverip, port, flg, com, botelu FROM S_User WHERE ID = 1");
        return rows.empty() ? std::string() : rows[0];
    }

    void Fill(Tlogindlg& dlg, const QString& user, const QString& pwd, const QString& server, const QString& port,
              bool remember = false)
    {
        dlg.Edit1->setText(user);
        dlg.Edit2->setText(pwd);
        dlg.Edit3->setText(server);
        dlg.Edit4->setText(port);
        dlg.CheckBox1->setChecked(remember);
    }

    TempDir dir;
    std::string db;
    std::string untouched;  // the row before the test
    HttpStub stub;
};

struct RefusedCase {
    const char* name;
    int loginOk;
    QString user, pwd, server, port;
    bool boxIsError;      // the standard error box instead of the message box
    QString text;         // what the box says
    size_t requests;      // requests that reached the service
};

}  // namespace

TEST_F(LoginTest, TheDialogAsTheOperatorSeesIt)
{
    BoxCapture boxes;
    Tlogindlg dlg;
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("登陆"));
    dlg.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.size(), QSize(336, 197));
    EXPECT_EQ(dlg.GroupBox1->title(), QStringLiteral("登陆信息"));
    EXPECT_EQ(dlg.Label1->text(), QStringLiteral("用   户     名:"));
    EXPECT_EQ(dlg.Label2->text(), QStringLiteral("密            码:"));
    EXPECT_EQ(dlg.Label4->text(), QStringLiteral("服务器地址:"));
    EXPECT_EQ(dlg.Label5->text(), QStringLiteral("服务器端口:"));
    EXPECT_EQ(dlg.CheckBox1->text(), QStringLiteral("保存密码"));
    EXPECT_EQ(dlg.Button1->text(), QStringLiteral("登陆"));
    EXPECT_EQ(dlg.Button2->text(), QStringLiteral("退出"));
    EXPECT_EQ(dlg.Edit2->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dlg.Edit2->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, dlg.Edit2), '*');
    // Accessibility names each edit after its label.
    EXPECT_EQ(dlg.Label1->buddy(), dlg.Edit1);
    EXPECT_EQ(dlg.Label5->buddy(), dlg.Edit4);
    EXPECT_EQ(dlg.findChild<QLineEdit*>("Edit3"), dlg.Edit3);
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_EQ(AppState.databaseAvailable.load(), 1);
}

TEST_F(LoginTest, RefusalsAndTheirMessagesInTheirOrder)
{
    const QString address = QStringLiteral("127.0.0.1");
    const QString port = QString::number(stub.port());
    const std::vector<RefusedCase> cases = {
        {"already logged in", 1, "operator", "secret", address, port, false, "已登陆", 0},
        {"no user", 0, "", "secret", address, port, false, "用户名密码不能为空!", 0},
        {"no password", 0, "operator", "", "", "", false, "用户名密码不能为空!", 0},
        {"no address", 0, "operator", "secret", "", port, false, "服务器配置不正确!", 0},
        {"no port", 0, "operator", "secret", address, "", false, "服务器配置不正确!", 0},
        {"port not a number", 0, "operator", "secret", address, "80x", true, "'80x' 不是有效的整数值", 0},
        {"wrong password", 0, "operator", "wrong", address, port, false, "用户名或密码错误", 1},
        {"user of blanks", 0, "   ", "secret", address, port, false, "用户名或密码错误", 1},
        {"nobody listens", 0, "operator", "secret", address, QString::number(kavo::test::ClosedLoopbackPort()),
         false, QString(), 0},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        stub.ClearRequests();
        AppState.loginOk.store(c.loginOk);
        BoxCapture boxes;
        Tlogindlg dlg;
        dlg.show();
        Fill(dlg, c.user, c.pwd, c.server, c.port);
        dlg.Button1->click();
        const std::vector<QString>& shown = c.boxIsError ? boxes.errors : boxes.messages;
        ASSERT_EQ(shown.size(), 1u);
        const QString caption = c.boxIsError ? TApplication::Title() : QStringLiteral("提示");
        if (!c.text.isEmpty())
            EXPECT_EQ(shown[0], caption + "|" + c.text);
        else
            EXPECT_TRUE(shown[0].startsWith(QStringLiteral("提示|Internet"))) << shown[0].toStdString();
        EXPECT_EQ(stub.RequestCount(), c.requests);
        EXPECT_TRUE(dlg.isVisible());  // the dialog stays for another try
        EXPECT_EQ(AppState.loginOk.load(), c.loginOk);
        EXPECT_EQ(Row(), untouched);  // nothing saved
    }
    // A user of blanks passed the emptiness test and reached the service empty.
    stub.ClearRequests();
    AppState.loginOk.store(0);
    BoxCapture boxes;
    Tlogindlg dlg;
    Fill(dlg, "   ", "secret", address, port);
    dlg.Button1->click();
    ASSERT_EQ(stub.RequestCount(), 1u);
    EXPECT_EQ(stub.Requests()[0].Field("user"), "");
    EXPECT_EQ(AppState.userName, "");
}

TEST_F(LoginTest, AcceptedLoginSavesTheRowAndClosesTheDialog)
{
    const QString port = QString::number(stub.port());
    for (bool remember : {true, false}) {
        SCOPED_TRACE(remember ? "remember" : "forget");
        AppState.loginOk.store(0);
        BoxCapture boxes;
        Tlogindlg dlg;
        dlg.show();
        Fill(dlg, QStringLiteral(" operator "), "secret", QStringLiteral(" 127.0.0.1 "), port, remember);
        dlg.Button1->click();
        EXPECT_TRUE(boxes.messages.empty());
        EXPECT_TRUE(boxes.errors.empty());
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(AppState.loginOk.load(), 1);
        EXPECT_EQ(AppState.userName, "operator");
        EXPECT_EQ(AppState.serverAddress, "127.0.0.1");
        EXPECT_EQ(AppState.serverPort, stub.port());
        const auto rows = Sql(db, "SELECT username, serverip, port, flg, pwd <> '' FROM S_User WHERE ID = 1");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], "operator|127.0.0.1|" + std::to_string(stub.port()) + (remember ? "|1|1" : "|0|0"));
    }
    // The remembered password reads back into the next dialog.
    AppState.loginOk.store(0);
    Sql(db, "UPDATE S_User SET flg = 1");
    Tlogindlg next;
    EXPECT_EQ(next.Edit2->text(), QString());  // saved with the box clear: nothing kept
}

TEST_F(LoginTest, TheDialogIsFilledFromTheSavedRow)
{
    Sql(db, "UPDATE S_User SET username = 'o''brien', pwd = 'plain pw', serverip = 'sms.example.cn', port = 8080, "
            "flg = 1, com = '/dev/ttyUSB0', botelu = '9600' WHERE ID = 1");
    {
        Tlogindlg dlg;
        EXPECT_EQ(dlg.Edit1->text(), QStringLiteral("o'brien"));
        EXPECT_EQ(dlg.Edit2->text(), QStringLiteral("plain pw"));
        EXPECT_TRUE(dlg.CheckBox1->isChecked());
        EXPECT_EQ(dlg.Edit3->text(), QStringLiteral("sms.example.cn"));
        EXPECT_EQ(dlg.Edit4->text(), QStringLiteral("8080"));
        EXPECT_EQ(AppState.comPort, "/dev/ttyUSB0");
        EXPECT_EQ(AppState.baudText, "9600");
    }
    Sql(db, "UPDATE S_User SET flg = 0");
    Tlogindlg dlg;
    EXPECT_EQ(dlg.Edit2->text(), QString());
    EXPECT_FALSE(dlg.CheckBox1->isChecked());
    EXPECT_EQ(dlg.Edit1->text(), QStringLiteral("o'brien"));
}

TEST_F(LoginTest, WithoutTheFileTheLoginWorksAndSavesNothing)
{
    delete DataModule1;
    DataModule1 = new TDataModule1(dir / "missing.mdb");
    BoxCapture boxes;
    Tlogindlg dlg;
    EXPECT_EQ(boxes.messages,
              std::vector<QString>{QStringLiteral("提示|配置信息丢失!\n数据目录: ") + QString::fromStdString(dir.path.string())});
    EXPECT_EQ(dlg.Edit1->text(), QString());
    Fill(dlg, "operator", "secret", "127.0.0.1", QString::number(stub.port()), true);
    dlg.Button1->click();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(boxes.messages.size(), 1u);
    EXPECT_TRUE(boxes.errors.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.mdb"));
}

// A file that is no settings database: the error when the dialog opens, again after the
// accepted login, and the dialog stays; a further press says "已登陆".
TEST_F(LoginTest, ADamagedFileShowsItsErrorAndKeepsTheDialogOpen)
{
    delete DataModule1;
    std::ofstream(dir / "damaged.mdb") << "this is not a database, just text that fills a page";
    DataModule1 = new TDataModule1(dir / "damaged.mdb");
    BoxCapture boxes;
    Tlogindlg dlg;
    dlg.show();
    EXPECT_EQ(boxes.errors.size(), 1u);
    Fill(dlg, "operator", "secret", "127.0.0.1", QString::number(stub.port()));
    dlg.Button1->click();
    EXPECT_EQ(boxes.errors.size(), 2u);
    EXPECT_EQ(AppState.loginOk.load(), 1);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_NE(dlg.result(), QDialog::Accepted);
    dlg.Button1->click();
    EXPECT_EQ(boxes.messages, std::vector<QString>{QStringLiteral("提示|已登陆")});
}

// The dialog keeps working while the service is slow: the login button is disabled, the
// busy cursor shows, and Exit still ends the dialog without waiting for the answer.
TEST_F(LoginTest, ASlowServiceDoesNotFreezeTheDialog)
{
    stub.Script("/user.do", StubReply::Hang());
    BoxCapture boxes;
    Tlogindlg dlg;
    dlg.show();
    Fill(dlg, "operator", "secret", "127.0.0.1", QString::number(stub.port()));
    bool checking = false, buttonOff = false, busy = false;
    int ticks = 0;
    QTimer painter;
    QObject::connect(&painter, &QTimer::timeout, [&] { ++ticks; });
    painter.start(10);
    QTimer::singleShot(400, [&] {
        checking = dlg.Checking();
        buttonOff = !dlg.Button1->isEnabled();
        busy = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
        dlg.Button2->click();
    });
    const auto start = std::chrono::steady_clock::now();
    dlg.Button1->click();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(checking);
    EXPECT_TRUE(buttonOff);
    EXPECT_TRUE(busy);
    // Events went on while the service was asked (a loaded machine coalesces late timer
    // ticks, so only a few are counted on).
    EXPECT_GT(ticks, 2);
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(AppState.loginOk.load(), 0);
    EXPECT_TRUE(boxes.messages.empty());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    stub.ReleaseHung();
}

// The address may be a URL, taken as typed; its port is its own, so the port field may stay
// empty. A certificate that cannot be verified is refused with the host and the reason; with
// the CA file of the settings the login goes through.
TEST_F(LoginTest, AnHttpsAddressIsTakenAsTypedAndItsCertificateVerified)
{
    kavo::test::TestCa ca;
    const std::string caFile = dir / "ca.pem";
    ca.WriteCert(caFile);
    HttpStub tls(ca.Issue({}, {"127.0.0.1"}));
    const QString address = QStringLiteral(" https://127.0.0.1:%1 ").arg(tls.port());
    // A fresh dialog (it reads the settings), the URL typed, the port left empty, login.
    struct Press {
        std::vector<QString> messages;
        bool accepted = false;
        bool open = false;
    };
    auto press = [&] {
        BoxCapture boxes;
        Tlogindlg dlg;
        dlg.show();
        Fill(dlg, "operator", "secret", address, "");
        dlg.Button1->click();
        return Press{boxes.messages, dlg.result() == QDialog::Accepted, dlg.isVisible()};
    };

    Press refused = press();
    ASSERT_EQ(refused.messages.size(), 1u);
    EXPECT_TRUE(refused.messages[0].startsWith(QStringLiteral("提示|HTTPS证书验证失败: 127.0.0.1: 证书不受信任 (")))
        << refused.messages[0].toStdString();
    EXPECT_TRUE(refused.open);
    EXPECT_EQ(AppState.loginOk.load(), 0);
    EXPECT_EQ(tls.RequestCount(), 0u);
    EXPECT_EQ(Row(), untouched);

    DataModule1->SaveCaFile(caFile);
    const Press accepted = press();
    EXPECT_TRUE(accepted.messages.empty());
    EXPECT_TRUE(accepted.accepted);
    EXPECT_EQ(AppState.serverAddress, address.trimmed().toStdString());
    EXPECT_EQ(AppState.serviceSecurity.caFile, caFile);
    EXPECT_EQ(tls.RequestCount(), 1u);
    const auto rows = Sql(db, "SELECT serverip, port FROM S_User WHERE ID = 1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], address.trimmed().toStdString() + "|0");

    // A signing secret that this user's key cannot open: said, and nothing goes unsigned.
    AppState.loginOk.store(0);
    setenv("XDG_CONFIG_HOME", (dir / "other-user").c_str(), 1);
    DataModule1->SaveSigningSecret("someone else's secret");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    refused = press();
    ASSERT_EQ(refused.messages.size(), 1u);
    EXPECT_TRUE(refused.messages[0].contains(QStringLiteral("kavo-settings --signing-secret-stdin")));
    EXPECT_EQ(tls.RequestCount(), 1u);
    AppState.serviceSecurity = {};
}

TEST(LoginPort, DecimalIntegersOnly)
{
    EXPECT_EQ(PortNumber(QStringLiteral("8080")), 8080);
    EXPECT_EQ(PortNumber(QStringLiteral(" 80 ")), 80);
    for (const char* bad : {"80x", "", "0x50", "8 0", "九"})
        EXPECT_THROW(PortNumber(QString::fromUtf8(bad)), std::invalid_argument) << bad;
}
