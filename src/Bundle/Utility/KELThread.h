#pragma once

// A worker that sleeps until it is handed work through a to-do word, and ends when it is killed:
//
//     mThread = KELThread::Create([this](KELThread::Worker& worker) {
//         while (worker.WaitSignal() != KELThread::WaitResult::Killed) {
//             while (const SInt32 toDo = worker.SetToDo(0)) Handle(toDo);
//         }
//     });
//     mThread.SetToDo(kFill);
//     mThread.Kill();

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/HostTime.h"

namespace KEL {

// Owns the thread: destroying or overwriting the handle kills it. An empty handle ignores every call.
// Any thread may signal and set to-dos, but not while the handle is being assigned, killed, reaped or detached; the
// thread itself therefore speaks only to its Worker.
class KELThread {
public:
    enum class WaitResult { Killed = -1, Signalled = 0, TimedOut = 1 };

    // The thread's record. It lives until the thread has ended and the handle has let go.
    class Worker : Pinned {
    public:
        // 0 takes the pending work. Any other value wakes the thread, and replaces only a smaller word.
        // Answers the word as it was.
        SInt32 SetToDo(SInt32 value);
        // For a word of bits: adds these in one step, and wakes the thread.
        void AddToDo(SInt32 bits);
        SInt32 GetToDo() const { return mToDo; }
        // Signals count as one until the thread wakes.
        void Signal();

        // On the thread itself. The first wait returns at once. Seconds are host time, and 0 means no limit.
        WaitResult WaitSignal(double seconds = 0);
        // Also true once the entry has returned.
        bool WasKilled() const { return mKilled; }

    private:
        friend class KELThread;
        void Post();

        std::atomic<SInt32> mToDo = 0;
        std::atomic<SInt64> mPosts = 1;  // with mPosted, a semaphore
        HostEvent mPosted;
        std::atomic<bool> mSignalled = false;
        std::atomic<bool> mKilled = false;
        std::atomic<std::thread::id> mChild;
        Status mExitValue = kNoErr;  // read after the join
    };

    // What it throws becomes the thread's exit value.
    using Entry = std::function<void(Worker&)>;

    // A priority below 0 is less than the process's; it is best effort. Throws when no thread can be started.
    static KELThread Create(Entry entry, SInt32 priority = 0);

    KELThread() = default;
    KELThread(KELThread&&) noexcept = default;
    KELThread& operator=(KELThread&& other) noexcept;
    ~KELThread() { Kill(); }

    explicit operator bool() const { return mWorker != nullptr; }
    bool IsCalledByCreator() const { return mCreator == std::this_thread::get_id(); }

    SInt32 SetToDo(SInt32 value) const { return mWorker ? mWorker->SetToDo(value) : 0; }
    void AddToDo(SInt32 bits) const;
    SInt32 GetToDo() const { return mWorker ? mWorker->GetToDo() : 0; }
    void Signal() const;

    // These three leave the handle empty.

    // Marks the thread killed, wakes it and reaps it. A thread that kills itself is detached instead.
    Status Kill();
    // Waits for the entry to return, and answers the exit value. From any thread but the worker itself.
    Status Reap();
    // Lets the thread run on; its record goes when it ends.
    void Detach();

private:
    std::shared_ptr<Worker> mWorker;
    std::thread mThread;
    std::thread::id mCreator;
};

}  // namespace KEL
