/*
 * Builds the forms' labels, boxes, edits, lists and buttons as children of the given parent, which
 * then owns and deletes them. Drop-down lists are a subclass that paints a shortened text while
 * closed and widens its popup when opened. Its painting and ClosedListText share one calculation,
 * so what is drawn and what is reported agree.
 */
#include "forms/controls.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace {

// The room for the text of a closed list.
int TextRoom(const QComboBox* list)
{
    // QComboBox keeps initStyleOption protected, so the fields are filled here. The style's edit
    // field rectangle already leaves out the arrow and the frame.
    QStyleOptionComboBox option;
    option.initFrom(list);
    option.editable = false;
    option.frame = list->hasFrame();
    return list->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, list).width();
}

class DropDownList : public QComboBox {
public:
    using QComboBox::QComboBox;

    // The open list is at least as wide as its longest entry (within reason).
    void showPopup() override
    {
        // Each entry needs its text width plus 32 pixels, and 720 caps the result: in a list 200
        // wide, a 500-pixel text gives 532, one of 700 gives 720.
        int widest = width();
        const QFontMetrics metrics(view()->font());
        for (int i = 0; i < count(); ++i)
            widest = std::max(widest, metrics.horizontalAdvance(itemText(i)) + 32);
        view()->setMinimumWidth(std::min(widest, 720));
        view()->setTextElideMode(Qt::ElideNone);
        QComboBox::showPopup();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        // Only the painted option gets the shortened text; currentText() still returns the whole
        // entry to code that reads the selection.
        option.currentText = ClosedListText(this);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

}  // namespace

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
    auto* list = new DropDownList(parent);
    list->setObjectName(name);
    list->setGeometry(at);
    list->setEditable(false);
    list->setMaxVisibleItems(12);
    label->setBuddy(list);
    return list;
}

QString ClosedListText(const QComboBox* list)
{
    return list->fontMetrics().elidedText(list->currentText(), Qt::ElideMiddle, TextRoom(list));
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect at)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setGeometry(at);
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter in an edit could then
    // press one.
    button->setAutoDefault(false);
    return button;
}

void MakeTextRed(QLabel* label)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(palette);
}

void ShowStatusText(QLabel* label, const QString& text)
{
    // Starts from the parent's font because an earlier long text may have shrunk the label's own;
    // a short text so returns to full size.
    QFont font = label->parentWidget() ? label->parentWidget()->font() : label->font();
    // From 12 pixels this tries 12, 11, 10 and 9 and stops at the first that fits; 9 is kept even
    // if the text is still too wide. A font sized in points reports -1 and skips the loop.
    for (int size = font.pixelSize(); size > 8; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(text) <= label->width())
            break;
    }
    label->setFont(font);
    label->setText(text);
    label->repaint();
}
