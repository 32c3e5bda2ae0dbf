#include "Bundle/Units/Output/File/WriterThread.h"

namespace KEL::Unit {

void WriterThread::Launch(KELThread::Entry entry, SInt32 importance) {
    {
        const std::lock_guard lock(mMutex);
        mLife = Life::Active;
    }
    mThread = KELThread::Create(std::move(entry), importance);
}

void WriterThread::Detach() {
    if (!mThread) return;
    mThread.SetToDo(kToDo_Stop);
    mThread.Detach();
}

WriterThread::Life WriterThread::GetLife() const {
    const std::lock_guard lock(mMutex);
    return mLife;
}

bool WriterThread::Deactivate() {
    const std::lock_guard lock(mMutex);
    if (mLife != Life::Active) return false;
    mLife = Life::Ending;
    return true;
}

void WriterThread::Finish() {
    const std::lock_guard lock(mMutex);
    mLife = Life::Absent;
    mChanged.notify_all();
}

void WriterThread::WaitUntilGone() const {
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [&] { return mLife == Life::Absent; });
}

void WriterThread::ExpectEndOfData() {
    const std::lock_guard lock(mMutex);
    mEndOfDataHandled = false;
}

void WriterThread::NoteEndOfDataHandled() {
    const std::lock_guard lock(mMutex);
    mEndOfDataHandled = true;
    mChanged.notify_all();
}

void WriterThread::WaitForEndOfData() const {
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [&] { return mEndOfDataHandled || mLife == Life::Absent; });
}

}  // namespace KEL::Unit
