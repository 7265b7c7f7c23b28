#include "forms/form_geometry.h"

#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

// Watches a top-level window and fits its client area to the wanted size.
class SizeKeeper : public QObject {
public:
    SizeKeeper(QWidget* window, QSize size, bool outer)
        : QObject(window), m_window(window), m_size(size), m_outer(outer)
    {
        window->installEventFilter(this);
        Fit();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window) {
            switch (event->type()) {
            case QEvent::Show:
                Fit();
                if (!m_placed)
                    Centre();
                m_placed = true;
                if (m_outer)
                    WatchFrame();
                break;
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Paint:
            case QEvent::WindowStateChange:
                // The window manager has framed the window: its margins are known now. A frame
                // that leaves the client where it was brings no move or resize, only a paint.
                if (m_outer && Fit() && !m_movedByUser)
                    Centre();
                break;
            case QEvent::NonClientAreaMouseButtonPress:
                m_movedByUser = true;
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    // The window manager tells the frame's size some time after the window was shown, and
    // not always with an event to the widget: look for it a few times.
    void WatchFrame()
    {
        m_looks = 0;
        if (!m_timer) {
            m_timer = new QTimer(this);
            m_timer->setInterval(50);
            connect(m_timer, &QTimer::timeout, this, [this] {
                if (!Frame().isNull() || ++m_looks >= 40) {
                    m_timer->stop();
                    if (Fit() && !m_movedByUser)
                        Centre();
                }
            });
        }
        m_timer->start();
    }

    QMargins Frame() const
    {
        QWindow* handle = m_window->windowHandle();
        return handle ? handle->frameMargins() : QMargins();
    }

    // True when the client size changed.
    bool Fit()
    {
        QSize client = m_size;
        if (m_outer) {
            const QMargins frame = Frame();
            client -= QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
        }
        if (m_window->minimumSize() == client && m_window->maximumSize() == client)
            return false;
        m_window->setFixedSize(client);
        return true;
    }

    void Centre()
    {
        QScreen* screen = m_window->screen() ? m_window->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QRect area = screen->availableGeometry();
        const QMargins frame = Frame();
        const QSize outer = m_window->size() + QSize(frame.left() + frame.right(), frame.top() + frame.bottom());
        // A top-level widget's position is that of its frame.
        m_window->move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
    }

    QWidget* m_window;
    QSize m_size;
    bool m_outer;
    bool m_placed = false;
    bool m_movedByUser = false;
    QTimer* m_timer = nullptr;
    int m_looks = 0;
};

}  // namespace

void FixOuterSize(QWidget* window, QSize outer)
{
    new SizeKeeper(window, outer, true);
}

void FixClientSize(QWidget* window, QSize client)
{
    new SizeKeeper(window, client, false);
}

void ApplyFormFont(QWidget* window)
{
    QFont font = window->font();
    font.setPixelSize(12);
    window->setFont(font);
}
