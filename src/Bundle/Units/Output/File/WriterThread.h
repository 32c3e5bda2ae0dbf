#pragma once

#include <condition_variable>
#include <mutex>

#include "Bundle/Utility/KELThread.h"

namespace KEL::Unit {

// The writer thread of a file output: its handle, its life and the hand-over at the end of the data.
//
//     Launch               (host thread) the writer becomes active and runs the entry
//     Wake                 (pulling thread) records are queued
//     ExpectEndOfData      (pulling thread) before the end-of-data record is queued; WaitForEndOfData after it
//     NoteEndOfDataHandled (writer) the end-of-data record is written
//     Deactivate, Finish   (writer) at its very end: property 102 clears first, then the thread lets go of the unit
//     Detach               (host thread) tells the writer to end once it has written what is queued; nobody joins it
//     WaitUntilGone        (host thread) until the last writer has let go, as Start and the clean-up need
//
// The waits block on a condition that the writer signals; the lock is a leaf, taken last and held only to change
// or read the state.
class WriterThread {
public:
    enum class Life {
        Absent,  // no thread holds the unit
        Active,  // property 102 is set
        Ending,  // property 102 is clear, and the thread is about to let go of the unit
    };
    // The to-do words; the thread library keeps the larger of a pending and a new one.
    enum ToDo : SInt32 {
        kToDo_Drain = 1,
        kToDo_Stop = 2,
    };

    // Throws when no thread can be started; the writer is then active, without a thread, until it is finished.
    void Launch(KELThread::Entry entry, SInt32 importance);
    void Wake() const { mThread.SetToDo(kToDo_Drain); }
    void Detach();
    bool HasThread() const { return static_cast<bool>(mThread); }

    Life GetLife() const;
    bool IsActive() const { return GetLife() == Life::Active; }
    // True when this cleared property 102.
    bool Deactivate();
    void Finish();
    void WaitUntilGone() const;

    void ExpectEndOfData();
    void NoteEndOfDataHandled();
    // Until the writer has written the end-of-data record, or no writer holds the unit any more.
    void WaitForEndOfData() const;

private:
    KELThread mThread;
    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    Life mLife = Life::Absent;
    bool mEndOfDataHandled = false;
};

}  // namespace KEL::Unit
