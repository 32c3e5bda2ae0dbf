/*
 * Runs a thread around a shared Worker record that holds its to-do word, a count of posts and a
 * killed flag. Senders change the word or flag first and then post; the thread's wait takes one
 * post and returns, after which it collects the word. The handle and the running thread both own
 * the record, and joining is what makes the exit value ready to read.
 */
#include "Bundle/Utility/KELThread.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "Platform/Core/ThreadPriority.h"

namespace KEL {
namespace {

void Complain(const std::string& message) {
    std::fprintf(stderr, "KELThreadOSX: %s\n", message.c_str());
}

UInt64 DeadlineAfter(double seconds) {
    constexpr double kLongestWait = 1e9;  // seconds; anything longer is for ever
    // Written as a negation so that NaN also means no limit. A negative time is raised to 0 below
    // and so expires at once, while 0.5 gives a deadline 500,000,000 ns ahead.
    if (seconds == 0 || !(seconds < kLongestWait)) return kHostTimeNever;
    return HostTimeAfter(static_cast<UInt64>(std::max(seconds, 0.0) * kNanosecondsPerSecond));
}

}  // namespace

SInt32 KELThread::Worker::SetToDo(SInt32 value) {
    // Taking the word in one exchange means that work added meanwhile is either returned now or
    // left for the next call.
    if (value == 0) return mToDo.exchange(0);
    SInt32 previous = mToDo;
    // A failed exchange reloads `previous`, so the larger value wins even between racing callers.
    // With 4 pending, a request for 2 leaves 4 and answers 4.
    while (!mToDo.compare_exchange_weak(previous, std::max(previous, value))) {
    }
    Post();  // whether or not the word changed
    return previous;
}

void KELThread::Worker::AddToDo(SInt32 bits) {
    mToDo |= bits;
    Post();
}

void KELThread::Worker::Signal() {
    // Only the first signal since the last completed wait posts; the rest are merged into it.
    if (!mSignalled.exchange(true)) Post();
}

void KELThread::Worker::Post() {
    // Counted before the event is raised, so that the woken thread finds the post.
    ++mPosts;
    mPosted.Signal();
}

// A kill always posts, so that it can never be lost among coalesced signals.
void KELThread::Worker::MarkKilled() {
    mKilled = true;
    Post();
}

bool KELThread::Worker::WasKilled(bool exitIfKilled) const {
    if (!exitIfKilled) return mKilled;
    if (mChild.load() != std::this_thread::get_id()) {
        Complain("KELThreadWasKilled tried to exit from an unknown thread?!");
        return mKilled;
    }
    // A thread that someone else started is theirs to end.
    if (mKilled && mStarted) throw Exit{};
    return mKilled;
}

KELThread::WaitResult KELThread::Worker::WaitSignal(double seconds) {
    return WaitSignalUntil(DeadlineAfter(seconds));
}

KELThread::WaitResult KELThread::Worker::WaitSignalUntil(UInt64 deadline) {
    if (mChild.load() != std::this_thread::get_id()) {
        Complain("KELThreadWaitSignal called from an unknown thread?!");
        // The wrong thread gets an answer at once, without sleeping or using up a post.
        return WaitResult::Signalled;
    }
    if (mKilled) return WaitResult::Killed;

    // The count decides, not the event: a wake-up that finds no post waits again until the same
    // deadline.
    while (mPosts == 0) {
        if (!mPosted.WaitUntil(deadline)) return mKilled ? WaitResult::Killed : WaitResult::TimedOut;
    }
    // One post is used per wait. To-do posts are not merged, so several can make later waits
    // return at once with an empty word.
    --mPosts;
    mSignalled = false;  // before the thread looks for work, so that a signal sent meanwhile wakes it again
    return mKilled ? WaitResult::Killed : WaitResult::Signalled;
}

KELThread KELThread::Create(Entry entry, SInt32 importance) {
    const auto worker = std::make_shared<Worker>();
    KELThread handle;
    if (!entry) {
        worker->mChild = std::this_thread::get_id();
        handle.mWorker = worker;
        return handle;
    }
    // Set before the thread starts, since the thread reads this plain field without a lock.
    worker->mStarted = true;
    try {
        // The thread holds the record too, so that it outlives the handle of a detached thread.
        handle.mThread = std::thread([worker, importance, entry = std::move(entry)] {
            // Must come before the entry runs, because waiting and exiting both compare the caller
            // with this id.
            worker->mChild = std::this_thread::get_id();
            if (const int error = SetCurrentThreadImportance(importance)) {
                Complain("KELThread/setPriority: thread_policy_set() returned " + std::to_string(error));
            }
            // An Exit is swallowed inside, so it ends like a normal return; another exception gets
            // past the inner handler and supplies the status.
            worker->mExitValue = CatchStatus([&] {
                try {
                    entry(*worker);
                } catch (const Worker::Exit&) {
                }
            });
            worker->MarkKilled();
        });
    } catch (const std::system_error& error) {
        Complain("KELThreadCreate: pthread_create() returned " + std::to_string(error.code().value()));
        Throw(error.code().value());
    }
    handle.mWorker = worker;
    handle.mCreator = std::this_thread::get_id();
    return handle;
}

KELThread& KELThread::operator=(KELThread&& other) noexcept {
    if (this != &other) {
        // The old thread has to be gone first: assigning over a joinable std::thread terminates
        // the process. The assignment can therefore block.
        KillAndWait();
        mWorker = std::move(other.mWorker);
        mThread = std::move(other.mThread);
        mCreator = other.mCreator;
    }
    return *this;
}

void KELThread::AddToDo(SInt32 bits) const {
    if (mWorker) mWorker->AddToDo(bits);
}

void KELThread::Signal() const {
    if (mWorker) mWorker->Signal();
}

Status KELThread::Kill(Status* exitValue) {
    if (!mWorker) return kNoErr;
    mWorker->MarkKilled();
    return IsCalledByCreator() ? Reap(exitValue) : kNoErr;
}

Status KELThread::Reap(Status* exitValue) {
    if (!mWorker) return kNoErr;
    if (!IsCalledByCreator()) {
        Complain("KELThreadReap called from an unknown thread?!");
        return kErr_Param;
    }
    if (mThread.joinable()) mThread.join();
    // Read after the join, which orders it behind the thread's write, and before the record is let
    // go.
    const Status exit = mWorker->mExitValue;
    mWorker = nullptr;
    if (exitValue) *exitValue = exit;
    return kNoErr;
}

void KELThread::Detach() {
    if (!mWorker) return;
    if (mThread.joinable()) mThread.detach();
    mWorker = nullptr;
}

void KELThread::KillAndWait(Status* exitValue) noexcept {
    if (!mWorker) return;
    mWorker->MarkKilled();
    if (!mThread.joinable()) {
        // A record of a thread that this library did not start: there is nothing to wait for.
    } else if (mThread.get_id() == std::this_thread::get_id()) {
        // A thread cannot join itself. It runs on with its own reference to the record, and the
        // caller's exit value is left untouched.
        mThread.detach();
    } else {
        // Unlike Reap, this does not ask who the creator is, so any other thread can wait here.
        mThread.join();
        if (exitValue) *exitValue = mWorker->mExitValue;
    }
    mWorker = nullptr;
}

}  // namespace KEL
