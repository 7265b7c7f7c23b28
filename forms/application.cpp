/*
 * Routes exceptions that escape Qt's event delivery to the error box and keeps the title which
 * that box uses as its caption.
 */
#include "forms/application.h"

#include <exception>

namespace {

QString& title()
{
    static QString& t = *new QString;
    return t;
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

void TApplication::SetTitle(const QString& text)
{
    title() = text;
}

QString TApplication::Title()
{
    return title();
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowErrorBox(CurrentExceptionText());
    }
    return false;
}

QString CurrentExceptionText()
{
    try {
        // Rethrows the exception being handled to learn its type; with none in flight, this would
        // call std::terminate.
        throw;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        // A thrown object that is no exception carries no message.
        return QString();
    }
}
