// Controls placed the way the forms lay them out: fixed position and size, the designer's
// name as object name, and each edit or list named for accessibility by its label.
#pragma once

#include <QRect>
#include <QString>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QRect at);
QGroupBox* MakeGroupBox(QWidget* parent, const char* name, const QString& title, QRect at);
// The label becomes the buddy of the edit or list.
QLineEdit* MakeEdit(QWidget* parent, const char* name, QLabel* label, QRect at);
// A drop-down list without typing that shows 12 rows when open. Closed, it shows a text too
// long for it cut in the middle, so that the distinctive end of a device path stays visible;
// the open list shows every entry whole.
QComboBox* MakeDropDownList(QWidget* parent, const char* name, QLabel* label, QRect at);
// The text that a closed list made by MakeDropDownList shows.
QString ClosedListText(const QComboBox* list);
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect at);

// The status line's red text.
void MakeTextRed(QLabel* label);

// Sets the status line's text and repaints it at once. A text longer than the line is shown
// in a smaller font rather than cut.
void ShowStatusText(QLabel* label, const QString& text);
