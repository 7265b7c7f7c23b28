// The application object of both windowed programs: a QApplication that carries the
// program's title and shows an exception escaping an event handler in the standard error
// box instead of ending the program.
#pragma once

#include <QApplication>
#include <QString>

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);

    // The application's title: the caption of the standard error box. Kept apart from
    // Qt's display name, which the platform would append to every window caption.
    static void SetTitle(const QString& title);
    static QString Title();

    // Delivers the event; an exception that escapes the handler is shown in the standard
    // error box and the event counts as not handled, so the window stays open.
    bool notify(QObject* receiver, QEvent* event) override;
};

// Runs a handler body; an exception that escapes it is shown in the standard error box.
// Handlers connected to signals use it so that the exception never unwinds through Qt.
template <class F>
void RunGuarded(F&& body);

// The message of the exception being handled (UTF-8 for our own and the layers' texts), or
// empty when it carries none. Call only inside a catch block.
QString CurrentExceptionText();

#include "forms/message_box.h"

template <class F>
void RunGuarded(F&& body)
{
    try {
        body();
    } catch (...) {
        ShowErrorBox(CurrentExceptionText());
    }
}
