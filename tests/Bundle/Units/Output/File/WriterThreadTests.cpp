/*
 * Checks how long a writer thread lives and how another thread waits for it to handle the end of
 * the data. Writer supplies the thread's body: it sleeps until signalled, drains its to-do bits,
 * and finishes after a stop. The tests wake or detach it from outside and then wait for its answer
 * or its exit.
 */
#include "Bundle/Units/Output/File/WriterThread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace KEL::Unit {
namespace {

// A writer as a file output runs it: it drains for every wake until it is told to stop, then ends its life.
struct Writer {
    explicit Writer(bool notesEndOfData) : notesEndOfData(notesEndOfData) {
        thread.Launch(
            [this](KELThread::Worker& worker) {
                for (bool stop = false; !stop && worker.WaitSignal() != KELThread::WaitResult::Killed;) {
                    // SetToDo(0) returns the pending bits and clears them. Asking again after each
                    // drain catches bits set meanwhile, so a stop ends the outer loop only once
                    // nothing is pending.
                    for (SInt32 toDo = worker.SetToDo(0); toDo != 0; toDo = worker.SetToDo(0)) {
                        ++drains;
                        if (this->notesEndOfData) thread.NoteEndOfDataHandled();
                        stop |= (toDo & WriterThread::kToDo_Stop) != 0;
                    }
                }
                // The result is stored before Finish, because a test reads it as soon as
                // WaitUntilGone returns.
                clearedProperty = thread.Deactivate();
                thread.Finish();
            },
            0);
    }

    const bool notesEndOfData;
    std::atomic<int> drains = 0;
    std::atomic<bool> clearedProperty = false;
    // Declared last, so it is destroyed first, while the counters that its body writes still
    // exist.
    WriterThread thread;
};

TEST(WriterThread, LivesFromLaunchUntilItLetsGoAfterATellingToEnd) {
    Writer writer(false);
    EXPECT_TRUE(writer.thread.HasThread());
    EXPECT_TRUE(writer.thread.IsActive());

    writer.thread.Detach();
    EXPECT_FALSE(writer.thread.HasThread());
    writer.thread.WaitUntilGone();

    EXPECT_EQ(writer.thread.GetLife(), WriterThread::Life::Absent);
    EXPECT_TRUE(writer.clearedProperty) << "property 102 clears once, on the writer";
    // The writer has already deactivated itself, so a second call has nothing to clear and returns
    // false.
    EXPECT_FALSE(writer.thread.Deactivate());
    EXPECT_GE(writer.drains, 1);
}

TEST(WriterThread, TheEndOfTheDataIsAwaitedUntilTheWriterHasHandledItOrHasGone) {
    {
        WriterThread none;
        none.ExpectEndOfData();
        none.WaitForEndOfData();  // without a writer, nothing is awaited
    }
    {
        Writer writer(true);
        // The expectation is set before the wake; in the other order the writer could handle the
        // end before anyone had asked for it.
        writer.thread.ExpectEndOfData();
        writer.thread.Wake();
        writer.thread.WaitForEndOfData();
        EXPECT_GE(writer.drains, 1) << "the wait returned before the writer drained";
        EXPECT_TRUE(writer.thread.IsActive());

        writer.thread.ExpectEndOfData();  // a second end of the data waits anew
        writer.thread.Wake();
        writer.thread.WaitForEndOfData();
        EXPECT_GE(writer.drains, 2);
        writer.thread.Detach();
        writer.thread.WaitUntilGone();
    }
    {
        Writer writer(false);  // it never writes the record, and goes
        writer.thread.ExpectEndOfData();
        writer.thread.Detach();
        // This writer never notes the end, so only its exit can release the wait.
        writer.thread.WaitForEndOfData();
        EXPECT_EQ(writer.thread.GetLife(), WriterThread::Life::Absent);
    }
}

}  // namespace
}  // namespace KEL::Unit
