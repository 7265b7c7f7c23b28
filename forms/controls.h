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
// A drop-down list without typing that shows 12 rows when open.
QComboBox* MakeDropDownList(QWidget* parent, const char* name, QLabel* label, QRect at);
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect at);

// The status line's red text.
void MakeTextRed(QLabel* label);
