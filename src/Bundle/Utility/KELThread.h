#pragma once

// A worker that sleeps until it is handed work through a to-do word, and ends when it is killed:
//
//     mThread = KELThread::Create([this](KELThread::Worker& worker) {
//         while (!worker.WasKilled()) {
//             const KELThread::WaitResult woken = worker.WaitSignal();
//             while (const SInt32 toDo = worker.SetToDo(0)) Handle(toDo);
//             if (woken == KELThread::WaitResult::Killed) break;
//         }
//     }, kImportance);
//     mThread.SetToDo(kFill);
//     mThread.Kill();  // on the thread that made it: waits for the worker to end
//
// Threads: the creator makes, kills and reaps; any thread may signal and set to-dos, but not while the handle itself
// is being assigned, killed, reaped or detached; the worker speaks only to its Worker. The Worker lives until the
// thread has ended and the handle has let go, so a late signal never touches freed memory.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "Bundle/Utility/KEL.h"
#include "Platform/Core/HostTime.h"

namespace KEL {

class KELThread {
public:
    enum class WaitResult { Killed = -1, Signalled = 0, TimedOut = 1 };

    // The thread's record.
    class Worker : Pinned {
    public:
        // 0 takes the pending work. Any other value wakes the thread, and replaces only a smaller word.
        // Answers the word as it was.
        SInt32 SetToDo(SInt32 value);
        // For a word of bits: adds these in one step, and wakes the thread.
        void AddToDo(SInt32 bits);
        SInt32 GetToDo() const { return mToDo; }
        // Signals count as one until the thread wakes; a signal sent while it works wakes its next wait.
        void Signal();

        // On the thread itself. The first wait returns at once. Seconds are host time, and 0 means no limit.
        WaitResult WaitSignal(double seconds = 0);
        // The same until a host time, which kHostTimeNever makes no limit.
        WaitResult WaitSignalUntil(UInt64 deadline);
        // Also true once the entry has returned. With exitIfKilled, on a thread that this library started, a kill
        // ends the thread at once: the entry unwinds to its top (so call it outside any CatchStatus) and the exit value
        // is 0. From any other thread it only complains and answers the flag.
        bool WasKilled(bool exitIfKilled = false) const;

    private:
        friend class KELThread;
        struct Exit {};  // what ends a thread from within
        void Post();
        void MarkKilled();

        std::atomic<SInt32> mToDo = 0;
        std::atomic<SInt64> mPosts = 1;  // with mPosted, a counting semaphore
        HostEvent mPosted;
        std::atomic<bool> mSignalled = false;
        std::atomic<bool> mKilled = false;
        std::atomic<std::thread::id> mChild;
        bool mStarted = false;       // by this library, rather than standing for a thread of someone else's
        Status mExitValue = kNoErr;  // read after the join
    };

    // What it throws becomes the thread's exit value.
    using Entry = std::function<void(Worker&)>;

    // Importance above 0 is more than the process's own, below 0 less (-1 a little, -31 much). It is best effort: a
    // thread that may not be raised runs at the process's. Throws when no thread can be started.
    //
    // Without an entry nothing is started: the record stands for the calling thread, which waits on it and takes its
    // to-dos through the handle while other threads signal it. It has no creator, so nobody reaps it; the handle
    // lets it go.
    static KELThread Create(Entry entry, SInt32 importance = 0);

    KELThread() = default;
    KELThread(KELThread&& other) noexcept = default;
    // Lets go of the thread it held as the destructor does.
    KELThread& operator=(KELThread&& other) noexcept;
    ~KELThread() { KillAndWait(); }

    explicit operator bool() const { return mWorker != nullptr; }
    bool IsCalledByCreator() const { return mCreator == std::this_thread::get_id(); }

    SInt32 SetToDo(SInt32 value) const { return mWorker ? mWorker->SetToDo(value) : 0; }
    void AddToDo(SInt32 bits) const;
    SInt32 GetToDo() const { return mWorker ? mWorker->GetToDo() : 0; }
    void Signal() const;
    bool WasKilled(bool exitIfKilled = false) const { return mWorker && mWorker->WasKilled(exitIfKilled); }
    // For a record of the calling thread: its wait, as the worker's.
    WaitResult WaitSignal(double seconds = 0) const {
        return mWorker ? mWorker->WaitSignal(seconds) : WaitResult::Killed;
    }

    // Marks the thread killed and wakes it. On the creator it also reaps; from any other thread it answers 0 and
    // leaves the handle for the creator to reap. An empty handle answers 0.
    Status Kill(Status* exitValue = nullptr);
    // On the creator: waits for the entry to return, stores its exit value and leaves the handle empty. From any other
    // thread: kErr_Param, and nothing changes.
    Status Reap(Status* exitValue = nullptr);
    // Lets the thread run on and leaves the handle empty; the record goes once the thread has ended.
    void Detach();
    // Marks the thread killed, wakes it, waits for it to end from any thread, and leaves the handle empty. On the
    // thread itself it detaches instead. The exit value is stored when the thread was waited for.
    void KillAndWait(Status* exitValue = nullptr) noexcept;

private:
    std::shared_ptr<Worker> mWorker;
    std::thread mThread;
    std::thread::id mCreator;
};

}  // namespace KEL
