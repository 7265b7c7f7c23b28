// The port test tool's one window: port and baud rate, the destination number, and the buttons
// that start the modem test and start or stop the card reader test. The runs work on threads
// of their own and change the window only through the Post* operations below.
#pragma once

#include <atomic>
#include <memory>

#include <QDialog>
#include <QPointer>
#include <QString>

#include "forms/portlist_tray.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TMainFormDlg : public QDialog {
public:
    // roots: where the port list is looked for (tests point it at a fixture folder).
    explicit TMainFormDlg(const PortListRoots& roots = DefaultPortListRoots());
    ~TMainFormDlg() override;

    QLabel* Label1;  // the status line
    QGroupBox* GroupBox2;
    QLabel* Label6;
    QComboBox* ComboBox1;  // ports
    QLabel* Label7;
    QComboBox* ComboBox2;  // baud rates
    QGroupBox* GroupBox1;
    QLabel* Label2;
    QLineEdit* Edit1;  // destination number
    QPushButton* Button1;
    QPushButton* Button4;
    QPushButton* Button3;

    void FormCreate(const PortListRoots& roots);
    void FormClose();
    void Button1Click();
    void Button4Click();
    void Button3Click();

    // Sets the status line and repaints it at once. A message longer than the line is shown
    // in a smaller font rather than cut.
    void ShowStatus(const QString& text);

    // Set while a card reader run is wanted; cleared to ask it to stop. Shared with the run,
    // which may outlive the window.
    const std::shared_ptr<std::atomic<bool>>& CardReading() const { return m_cardReading; }

    // The end of a run: Button1 enabled again, Button4 too when both is set.
    void RunEnded(bool both);

    // Every way of closing the window ends here (close box, 退出, the end of the modal loop).
    void done(int result) override;

protected:
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::shared_ptr<std::atomic<bool>> m_cardReading = std::make_shared<std::atomic<bool>>(false);
    // Where the focus goes when the modem test ends.
    QPointer<QWidget> m_focusAfterRun;
};

// Updates of the test runs, from any thread: each is carried out on the window's thread in the
// order issued, and dropped when the window is gone by then.
// The status line's text, repainted at once.
void PostStatus(const QPointer<TMainFormDlg>& window, const QString& text);
// Enables Button1, and Button4 too when both is set.
void PostEnableButtons(const QPointer<TMainFormDlg>& window, bool both);
void PostButton4Caption(const QPointer<TMainFormDlg>& window, const QString& caption);
