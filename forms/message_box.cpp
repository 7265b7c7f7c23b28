/*
 * Shows a text in a modal box, or hands caption and text to a hook installed in its place. Hooks
 * are copied under a mutex and called without it, so a hook may take long or replace itself.
 */
#include "forms/message_box.h"

#include <mutex>

#include <QMessageBox>

#include "forms/application.h"

namespace {

struct Hooks {
    std::mutex lock;
    BoxHook message;
    BoxHook error;
};

Hooks& hooks()
{
    static Hooks& h = *new Hooks;
    return h;
}

// The member pointer picks the hook, giving both kinds one locked read; an empty result means the
// real box is shown.
BoxHook Current(BoxHook Hooks::*which)
{
    std::lock_guard<std::mutex> guard(hooks().lock);
    return hooks().*which;
}

void ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text)
{
    // No owner: the box stands on its own, as the operator's message does.
    QMessageBox box(icon, caption, text, QMessageBox::Ok);
    // Blocks until the box is closed while events go on being delivered, so the caller's state may
    // change meanwhile. Widgets belong to the GUI thread, and so does this call.
    box.exec();
}

}  // namespace

void ShowMessageBox(const QString& text)
{
    const QString caption = QStringLiteral("提示");
    if (BoxHook hook = Current(&Hooks::message))
        hook(caption, text);
    else
        ShowBox(QMessageBox::NoIcon, caption, text);
}

void ShowErrorBox(const QString& text)
{
    const QString caption = TApplication::Title();
    if (BoxHook hook = Current(&Hooks::error))
        hook(caption, text);
    else
        ShowBox(QMessageBox::Critical, caption, text);
}

void SetMessageBoxHook(BoxHook hook)
{
    std::lock_guard<std::mutex> guard(hooks().lock);
    hooks().message = std::move(hook);
}

void SetErrorBoxHook(BoxHook hook)
{
    std::lock_guard<std::mutex> guard(hooks().lock);
    hooks().error = std::move(hook);
}
