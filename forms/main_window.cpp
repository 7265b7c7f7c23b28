#include "forms/main_window.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>

namespace {

// A dialog ends only when it is closed while shown; the main window closed while it waits in
// the notification area ends all the same, as its close box would.
class EndWhenClosedHidden : public QObject {
public:
    explicit EndWhenClosedHidden(QDialog& window) : QObject(&window), m_window(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &m_window && event->type() == QEvent::Close && !m_window.isVisible())
            m_window.done(QDialog::Rejected);
        return false;
    }

private:
    QDialog& m_window;
};

}  // namespace

int RunMainWindow(QDialog& window)
{
    // Not QDialog::exec(): that loop ends on every hide(), and it would block the tray icon's
    // own window while the main window shows.
    const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    auto* closedHidden = new EndWhenClosedHidden(window);
    window.installEventFilter(closedHidden);
    QObject::connect(&window, &QDialog::finished, qApp, [](int result) { QCoreApplication::exit(result); },
                     Qt::SingleShotConnection);
    window.show();
    const int result = QApplication::exec();
    delete closedHidden;
    QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
    return result;
}
