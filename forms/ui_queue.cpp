/*
 * One mutex-guarded queue takes items from every thread; Post either drains it at once or leaves a
 * single Drain call with the application's event loop, and Drain empties it front to back.
 */
#include "forms/ui_queue.h"

#include "forms/application.h"

#include <deque>
#include <mutex>

#include <QCoreApplication>
#include <QThread>

namespace {

struct Queue {
    std::mutex lock;
    std::deque<std::function<void()>> items;
    // Three worker posts before the drain runs queue one event, not three.
    bool drainPosted = false;
};

// Never destroyed: a worker may post while the program ends.
Queue& queue()
{
    static Queue& q = *new Queue;
    return q;
}

bool OnUiThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace

namespace UiQueue {

void Post(std::function<void()> item)
{
    Queue& q = queue();
    bool postDrain = false;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.items.push_back(std::move(item));
        if (!q.drainPosted) {
            q.drainPosted = true;
            postDrain = true;
        }
    }
    // The lock is released by now; Drain takes the same non-recursive mutex.
    if (OnUiThread()) {
        Drain();
        return;
    }
    if (postDrain) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app)
            QMetaObject::invokeMethod(app, [] { Drain(); }, Qt::QueuedConnection);
    }
}

void Drain()
{
    Queue& q = queue();
    for (;;) {
        std::function<void()> item;
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (q.items.empty()) {
                // Cleared under the lock that saw the queue empty, so the next post requests a new
                // drain and no item is stranded.
                q.drainPosted = false;
                return;
            }
            item = std::move(q.items.front());
            q.items.pop_front();
        }
        // Runs unlocked, so an item may post; that nested Drain first finishes what is still
        // queued.
        RunGuarded(item);
    }
}

}  // namespace UiQueue
