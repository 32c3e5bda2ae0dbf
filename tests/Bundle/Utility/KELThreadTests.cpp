/*
 * Exercises a worker thread and the handle that controls it: signals, the to-do word, killing,
 * reaping, timed waits, detaching and importance. The handle wakes the worker by Signal or
 * SetToDo, the worker sleeps in WaitSignal, and a kill makes that wait return Killed, on which the
 * entry is expected to return. A status thrown by the entry becomes the exit value, which goes to
 * whoever reaps the thread. Promises and the Journal put the two threads in a known order, so that
 * the results don't depend on scheduling. Objects that an entry captures by reference are declared
 * before the handle, whose destructor ends the thread while they still exist.
 */
#include "Bundle/Utility/KELThread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace KEL {
namespace {

using WaitResult = KELThread::WaitResult;

// What a worker has seen, for the test thread to wait on.
class Journal {
public:
    void Add(WaitResult result) {
        const std::lock_guard lock(mMutex);
        mResults.push_back(result);
        mChanged.notify_all();
    }
    // Blocks until at least count results are in and returns a copy taken under the lock; a count
    // of 0 returns what is there at once.
    std::vector<WaitResult> AwaitCount(std::size_t count) {
        std::unique_lock lock(mMutex);
        mChanged.wait(lock, [&] { return mResults.size() >= count; });
        return mResults;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<WaitResult> mResults;
};

TEST(KELThread, FirstWaitReturnsAtOnceAndAKillEndsAnUntimedWait) {
    Journal journal;
    KELThread thread = KELThread::Create([&](KELThread::Worker& worker) {
        journal.Add(worker.WaitSignal());
        journal.Add(worker.WaitSignal());
        journal.Add(worker.WaitSignal());  // killed already: no wait
    });
    EXPECT_EQ(journal.AwaitCount(1)[0], WaitResult::Signalled);

    // A value the thread does not produce, so that the check below proves that Kill wrote the
    // status.
    Status exitValue = -12345;
    EXPECT_EQ(thread.Kill(&exitValue), kNoErr);
    EXPECT_EQ(exitValue, kNoErr);
    EXPECT_FALSE(thread);
    // Both Killed entries are in by now, because Kill, called by the creator, waits for the thread
    // to end.
    EXPECT_EQ(journal.AwaitCount(3), (std::vector{WaitResult::Signalled, WaitResult::Killed, WaitResult::Killed}));
}

TEST(KELThread, SignalsCoalesceUntilTheWorkerWakesButEveryToDoWakesIt) {
    for (const bool byToDo : {false, true}) {
        Journal journal;
        std::promise<void> ready;
        std::promise<void> sent;
        // The worker uses up its free wait, reports ready and then stays outside WaitSignal until
        // both wake-ups are sent. Were it waiting already, it could wake between the two signals
        // and see them separately.
        KELThread thread = KELThread::Create([&, started = sent.get_future().share()](KELThread::Worker& worker) {
            worker.WaitSignal();  // the free first one
            ready.set_value();
            started.wait();
            for (WaitResult result = WaitResult::Signalled; result != WaitResult::Killed;) {
                result = worker.WaitSignal();
                journal.Add(result);
            }
        });
        ready.get_future().wait();
        for (int i = 0; i < 2; ++i) byToDo ? void(thread.SetToDo(1)) : thread.Signal();
        sent.set_value();

        const std::size_t wakeUps = byToDo ? 2 : 1;
        // Waits for the wake-ups before killing, as a kill that came first could make the worker
        // see Killed in place of a Signalled.
        journal.AwaitCount(wakeUps);
        thread.Kill();
        std::vector<WaitResult> expected(wakeUps, WaitResult::Signalled);
        expected.push_back(WaitResult::Killed);
        // The thread has ended, so a count of 0 suffices: nothing can be added any more.
        EXPECT_EQ(journal.AwaitCount(0), expected) << (byToDo ? "to-dos" : "signals");
    }
}

TEST(KELThread, ToDoWordKeepsTheLargerValueUntilTaken) {
    // The worker never touches the word, so each value below results from the test thread's calls
    // alone.
    KELThread thread = KELThread::Create([](KELThread::Worker& worker) {
        while (worker.WaitSignal() != WaitResult::Killed) {
        }
    });
    // Returns the value from before the call.
    EXPECT_EQ(thread.SetToDo(3), 0);
    EXPECT_EQ(thread.SetToDo(1), 3);
    EXPECT_EQ(thread.GetToDo(), 3);
    // Zero is the exception to keeping the larger value: it takes the 3 and clears the word.
    EXPECT_EQ(thread.SetToDo(0), 3);
    // -5 is smaller than the 0 in the word, so the word stays 0.
    EXPECT_EQ(thread.SetToDo(-5), 0);
    EXPECT_EQ(thread.GetToDo(), 0);
    thread.AddToDo(0x4);
    // Adds to what is there instead of keeping the larger: 0x4 and 0x1 make 0x5.
    thread.AddToDo(0x1);
    EXPECT_EQ(thread.GetToDo(), 0x5);
}

TEST(KELThread, OnlyTheCreatorReaps) {
    KELThread thread = KELThread::Create([](KELThread::Worker& worker) {
        while (worker.WaitSignal() != WaitResult::Killed) {
        }
        Throw(kCairnErr_WrongState);
    });
    // From a thread that is not the creator, Kill just asks the worker to end; the handle stays
    // filled and the exit value waits for the creator's Reap.
    std::async(std::launch::async, [&] {
        EXPECT_EQ(thread.Kill(), kNoErr);
        EXPECT_TRUE(thread);
        EXPECT_EQ(thread.Reap(), kErr_Param);
        EXPECT_TRUE(thread);
    }).get();

    Status exitValue = kNoErr;
    EXPECT_EQ(thread.Reap(&exitValue), kNoErr);
    EXPECT_EQ(exitValue, kCairnErr_WrongState);
    EXPECT_FALSE(thread);
}

TEST(KELThread, KillAndWaitEndsTheThreadFromAnyThread) {
    KELThread thread = KELThread::Create([](KELThread::Worker& worker) {
        while (worker.WaitSignal() != WaitResult::Killed) {
        }
        Throw(kCairnErr_WrongState);
    });
    Status exitValue = kNoErr;
    // Unlike Kill, this waits for the end and empties the handle even when another thread calls
    // it.
    std::async(std::launch::async, [&] { thread.KillAndWait(&exitValue); }).get();
    EXPECT_EQ(exitValue, kCairnErr_WrongState);
    EXPECT_FALSE(thread);
}

TEST(KELThread, KillAmongSignalsAndToDosFromOtherThreadsAlwaysEndsTheThread) {
    for (int round = 0; round < 50; ++round) {
        KELThread thread = KELThread::Create([](KELThread::Worker& worker) {
            while (worker.WaitSignal() != WaitResult::Killed) worker.SetToDo(0);
        });
        std::atomic<bool> stop = false;
        // Keeps signals and to-dos coming, so that the kill arrives at a different point of the
        // worker's cycle in each round.
        std::future<void> signaller = std::async(std::launch::async, [&] {
            while (!stop) {
                thread.Signal();
                thread.SetToDo(round);
            }
        });
        EXPECT_EQ(std::async(std::launch::async, [&] { return thread.Kill(); }).get(), kNoErr);
        // The signaller has to be finished before Reap, which empties the handle it is using.
        stop = true;
        signaller.get();
        EXPECT_EQ(thread.Reap(), kNoErr);  // would hang if the kill's wake-up were lost
    }
}

TEST(KELThread, TimedWaitEndsWhenHostTimeHasPassedTheLimit) {
    ManualHostClock clock;
    std::promise<std::pair<WaitResult, UInt64>> waited;
    KELThread thread = KELThread::Create([&](KELThread::Worker& worker) {
        worker.WaitSignal();
        const UInt64 start = GetHostTime();
        // The limit is in seconds, so 250 ms of host time must pass.
        const WaitResult result = worker.WaitSignal(0.25);
        waited.set_value({result, GetHostTime() - start});
    });

    // The worker may take its start time after any of these steps.
    std::future<std::pair<WaitResult, UInt64>> result = waited.get_future();
    // Each real millisecond without a result moves the host clock on by 10 ms, so at least 25
    // steps are needed after the worker has taken its start time.
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        clock.Advance(10 * kNanosecondsPerMillisecond);
    }
    const auto [outcome, waitedFor] = result.get();
    EXPECT_EQ(outcome, WaitResult::TimedOut);
    // The clock may advance further before the worker wakes and reads it, so the wait has a range
    // and not an exact length.
    EXPECT_GE(waitedFor, 250 * kNanosecondsPerMillisecond);
    EXPECT_LT(waitedFor, 2500 * kNanosecondsPerMillisecond);  // not read as milliseconds
}

TEST(KELThread, DetachedThreadRunsOnAndEndsByItself) {
    constexpr SInt32 kEnd = 2;
    std::promise<void> gone;
    struct Sentinel {
        explicit Sentinel(std::promise<void>& promise) : gone(promise) {}
        ~Sentinel() { gone.set_value(); }
        std::promise<void>& gone;
    };
    // Moved into the entry, so that the test keeps no reference and the destructor runs when the
    // entry is destroyed.
    auto sentinel = std::make_shared<Sentinel>(gone);
    // Takes the word before each wait, so a kEnd that was set before the thread got going is still
    // found.
    KELThread thread = KELThread::Create([sentinel = std::move(sentinel)](KELThread::Worker& worker) {
        while (worker.SetToDo(0) != kEnd) worker.WaitSignal();
    });
    // Has to precede Detach, after which the handle no longer leads to the thread.
    thread.SetToDo(kEnd);
    thread.Detach();
    EXPECT_FALSE(thread);
    gone.get_future().wait();  // the entry, and with it the record, went when the thread ended
}

TEST(KELThread, ThreadThatEndedByItselfCanStillBeSignalledAndKilled) {
    std::promise<void> ended;
    // The promise is fulfilled inside the entry, so the calls below may meet a thread that is just
    // ending or already gone; the handle has to work in both cases.
    KELThread thread = KELThread::Create([&](KELThread::Worker&) { ended.set_value(); });
    ended.get_future().wait();
    thread.Signal();
    thread.SetToDo(1);
    EXPECT_EQ(thread.Kill(), kNoErr);
}

// The nice value of a thread as the kernel shows it: the nineteenth field of its stat line.
int NiceOf(pid_t thread) {
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(file, line);
    // Searches from the end, since the name may itself hold a closing parenthesis; + 2 skips the
    // parenthesis and the blank, which leaves the third field in front.
    std::istringstream fields(line.substr(line.rfind(')') + 2));  // the name in parentheses may hold blanks
    std::string field;
    for (int i = 3; i <= 19; ++i) fields >> field;
    return std::stoi(field);
}

TEST(KELThread, AWorkerRunsAtItsImportanceAsTheKernelSeesIt) {
    const int processNice = getpriority(PRIO_PROCESS, 0);
    const struct {
        // An importance below 0 raises the nice value, though not one for one: -31 adds just 4.
        SInt32 importance;
        int nicer;
    } cases[] = {{0, 0}, {-1, 1}, {-31, 4}};
    for (const auto& c : cases) {
        std::promise<pid_t> started;
        KELThread thread = KELThread::Create(
            [&](KELThread::Worker& worker) {
                started.set_value(gettid());
                while (worker.WaitSignal() != WaitResult::Killed) {
                }
            },
            c.importance);
        // The worker is still waiting while its stat file is read, and ends with the handle after
        // this. 19 is the highest nice value, so a process at 17 would give 19 and not 21.
        EXPECT_EQ(NiceOf(started.get_future().get()), std::min(processNice + c.nicer, 19)) << c.importance;
    }
}

TEST(KELThread, ARecordWithoutAnEntryStandsForTheCallingThread) {
    KELThread record = KELThread::Create(nullptr);
    ASSERT_TRUE(record);
    EXPECT_EQ(record.WaitSignal(), WaitResult::Signalled) << "the first wait returns at once";
    // The setter has finished before the wait begins, so the wake-up must be kept for a thread
    // that is not waiting yet.
    std::thread([&] { record.SetToDo(5); }).join();
    EXPECT_EQ(record.WaitSignal(), WaitResult::Signalled);
    EXPECT_EQ(record.SetToDo(0), 5);
    std::thread([&] {
        EXPECT_FALSE(record.WasKilled(true)) << "another thread is not ended";
        EXPECT_EQ(record.Kill(), kNoErr);
    }).join();
    EXPECT_TRUE(record.WasKilled(true)) << "the calling thread is someone else's to end";
    // The kill lasts: asking about it above did not use it up.
    EXPECT_EQ(record.WaitSignal(), WaitResult::Killed);
    EXPECT_EQ(record.Reap(), kErr_Param) << "it has no creator";
    EXPECT_TRUE(record);
}

TEST(KELThread, AWorkerThatAsksToExitIfKilledEndsAtTheKill) {
    std::atomic<bool> wentOn = false;
    std::promise<void> waiting;
    KELThread thread = KELThread::Create([&](KELThread::Worker& worker) {
        for (bool first = true;; first = false) {
            // Returns false until the kill; after it the call does not return, which is how this
            // endless loop ends.
            if (worker.WasKilled(true)) wentOn = true;
            // Only in the first pass, because fulfilling a promise twice throws.
            if (first) waiting.set_value();
            worker.WaitSignal();
        }
    });
    waiting.get_future().wait();
    Status exitValue = -1;
    EXPECT_EQ(thread.Kill(&exitValue), kNoErr);
    EXPECT_EQ(exitValue, kNoErr);
    EXPECT_FALSE(wentOn);
}

TEST(KELThread, DestroyingOrReplacingTheHandleEndsTheThread) {
    std::atomic<int> running = 0;
    const auto entry = [&](KELThread::Worker& worker) {
        ++running;
        while (worker.WaitSignal() != WaitResult::Killed) {
        }
        --running;
    };
    {
        KELThread thread = KELThread::Create(entry);
        // The assignment has to end the first thread before its handle is lost.
        thread = KELThread::Create(entry);
        // The second thread now belongs to other, and the emptied handle has nothing left to end.
        KELThread other = std::move(thread);
    }
    // Both entries have counted themselves out, so the handles waited for their threads and did
    // not merely kill them.
    EXPECT_EQ(running, 0);
}

}  // namespace
}  // namespace KEL
