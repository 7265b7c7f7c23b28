#include "forms/controls.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QRect at)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setGeometry(at);
    return label;
}

QGroupBox* MakeGroupBox(QWidget* parent, const char* name, const QString& title, QRect at)
{
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(name);
    box->setGeometry(at);
    return box;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, QLabel* label, QRect at)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setGeometry(at);
    label->setBuddy(edit);
    return edit;
}

QComboBox* MakeDropDownList(QWidget* parent, const char* name, QLabel* label, QRect at)
{
    auto* list = new QComboBox(parent);
    list->setObjectName(name);
    list->setGeometry(at);
    list->setEditable(false);
    list->setMaxVisibleItems(12);
    label->setBuddy(list);
    return list;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect at)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setGeometry(at);
    button->setAutoDefault(false);
    return button;
}

void MakeTextRed(QLabel* label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(palette);
}
