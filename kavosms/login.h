// The login dialog: the operator's service account and the service's address, checked with
// the service before the main window opens.
#pragma once

#include <cstdint>
#include <string>

#include <QDialog>

class QCheckBox;
class QEventLoop;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The outcome of one login check with the service.
struct LoginOutcome {
    bool accepted = false;
    std::string result;  // the service client's result text (GBK)
};

class Tlogindlg : public QDialog {
public:
    explicit Tlogindlg(QWidget* parent = nullptr);

    QGroupBox* GroupBox1;
    QLabel* Label1;
    QLineEdit* Edit1;
    QLabel* Label2;
    QLineEdit* Edit2;
    QLabel* Label4;
    QLineEdit* Edit3;
    QLabel* Label5;
    QLineEdit* Edit4;
    QCheckBox* CheckBox1;
    QPushButton* Button1;
    QPushButton* Button2;

    void FormCreate();
    void Button1Click();
    void Button2Click();

    // True while the check with the service runs.
    bool Checking() const { return m_loop != nullptr; }

protected:
    // Closing the dialog while the service is asked leaves the answer unused.
    void reject() override;

private:
    // Asks the service on a thread of its own while this thread keeps the dialog painted;
    // false when the dialog was closed before the answer came.
    bool CheckWithService(LoginOutcome& outcome);

    QEventLoop* m_loop = nullptr;
    bool m_abandoned = false;
    // The settings hold a signing secret that this user's key cannot open: no request
    // goes out unsigned in its place.
    bool m_secretUnreadable = false;
};

// The dialog's conversion of the port text: a decimal integer, blanks around it allowed;
// anything else throws std::invalid_argument with the text named.
int32_t PortNumber(const QString& text);

// The program's login dialog while it exists.
extern Tlogindlg* logindlg;
