// Worker thread base: created running, detached, deletes itself after Execute returns.
#pragma once

#include <memory>
#include <thread>
#include <utility>

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    virtual ~WorkerThread() = default;

    // Creates a T and runs its Execute on a new detached thread; nobody keeps a reference,
    // the object is deleted when its run ends.
    template <class T, class... Args>
    static void Start(Args&&... args)
    {
        std::unique_ptr<WorkerThread> worker(new T(std::forward<Args>(args)...));
        std::thread([raw = worker.get()] {
            raw->Execute();
            delete raw;
        }).detach();
        worker.release();  // the thread owns it now
    }

protected:
    virtual void Execute() = 0;
};
