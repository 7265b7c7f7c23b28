// The boxes through which window handlers tell the operator something: the owner-less
// message box (caption "提示", one OK button) and the standard error box (caption the
// application's title). Tests replace the way they are shown to capture their texts.
#pragma once

#include <functional>

#include <QString>

// Shows text in an owner-less message box, caption "提示", one OK button; returns when the
// operator has closed it.
void ShowMessageBox(const QString& text);

// Shows text in the standard error box: caption the application's title, one OK button.
void ShowErrorBox(const QString& text);

// Replaces how the boxes are shown (null restores the real boxes). The hook gets the
// caption and the text. For tests.
using BoxHook = std::function<void(const QString& caption, const QString& text)>;
void SetMessageBoxHook(BoxHook hook);
void SetErrorBoxHook(BoxHook hook);
