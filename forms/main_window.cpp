#include "forms/main_window.h"

#include <QApplication>
#include <QDialog>

int RunMainWindow(QDialog& window)
{
    // Not QDialog::exec(): that loop ends on every hide(), and it would block the tray icon's
    // own window while the main window shows.
    const bool quitOnLastWindow = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&window, &QDialog::finished, qApp, [](int result) { QCoreApplication::exit(result); },
                     Qt::SingleShotConnection);
    window.show();
    const int result = QApplication::exec();
    QApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
    return result;
}
