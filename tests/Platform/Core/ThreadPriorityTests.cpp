/*
 * Checks how a thread importance turns into a Linux nice value. The helper sets the importance on
 * a fresh thread and reports the difference from the main thread, for a range of importances and
 * for a user without privileges.
 */
#include "Platform/Core/ThreadPriority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace Cairn {
namespace {

struct Outcome {
    // Starts as a failure, so that 0 can only come from the call itself.
    int error = -1;
    int niceChange = 0;  // against the main thread's
};

Outcome RunThreadWithImportance(SInt32 importance) {
    Outcome outcome;
    // Linux keeps a nice value for each thread, so the change ends with this thread and the next
    // case starts afresh. The process id names the main thread, and joining makes the outcome
    // ready to read.
    std::thread([&] {
        outcome.error = SetCurrentThreadImportance(importance);
        outcome.niceChange = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) -
                             getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    }).join();
    return outcome;
}

TEST(ThreadPriority, LowersGentlyAndRaisesWhereAllowed) {
    // Nice values end at 19, so a start too close to that would cut the expected steps short.
    if (getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())) > 10)
        GTEST_SKIP() << "already running at a low priority";
    const bool mayRaise = geteuid() == 0;
    const struct {
        SInt32 importance;
        // Below 0, each started group of eight costs one step: -8 gives 1, -9 gives 2, -20 gives 3
        // and -31 gives 4.
        int niceChange;
    } cases[] = {{0, 0}, {-1, 1}, {-8, 1}, {-9, 2}, {-20, 3}, {-31, 4}, {2, mayRaise ? -2 : 0}};
    for (const auto& c : cases) {
        const Outcome outcome = RunThreadWithImportance(c.importance);
        EXPECT_EQ(outcome.error, 0) << c.importance;
        EXPECT_EQ(outcome.niceChange, c.niceChange) << c.importance;
    }
}

TEST(ThreadPriority, OrdinaryUserIsNeverRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Giving up root cannot be undone, so it happens in a child. Exit code 2 means that this
    // failed, 1 that the thread's outcome was wrong.
    EXPECT_EXIT(
        {
            constexpr uid_t kNobody = 65534;
            if (geteuid() == 0 && setuid(kNobody) != 0) std::exit(2);
            const Outcome outcome = RunThreadWithImportance(2);
            std::exit(outcome.error == 0 && outcome.niceChange == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Cairn
