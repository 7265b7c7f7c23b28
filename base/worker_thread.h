// Worker thread base: created running, detached, deletes itself after Execute returns.
#pragma once

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    virtual ~WorkerThread() = default;

    // Creates a T and runs its Execute on a new detached thread; nobody keeps a reference,
    // the object is deleted when its run ends. Throws std::system_error when the thread
    // cannot be made (the object is freed then).
    template <class T, class... Args>
    static void Start(Args&&... args)
    {
        std::unique_ptr<WorkerThread> worker(new T(std::forward<Args>(args)...));
        if (TakeInjectedFailure())
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread creation");
        std::thread([raw = worker.get()] {
            raw->Execute();
            delete raw;
        }).detach();
        static_cast<void>(worker.release());  // the thread owns it now
    }

    // Test hook: the next count starts fail as when the system has no thread left to give,
    // so that tests reach the callers' recovery. Never called by the programs.
    static void FailNextStarts(int count) { s_failStarts.store(count); }

protected:
    virtual void Execute() = 0;

private:
    static bool TakeInjectedFailure()
    {
        int left = s_failStarts.load();
        while (left > 0 && !s_failStarts.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }

    static inline std::atomic<int> s_failStarts{0};
};
