/*
 * Carries out the starts, pauses, resumes and stops that a control callback decides on, and
 * measures the recording against its limits. TriggerFileWritingControlCallback puts a Trigger for
 * the buffer on a per-thread chain and runs the callback, whose calls on the token find it through
 * GetTrigger. A state change calls the unit's handler first and is recorded only when that
 * returns. Afterwards the buffer is counted in the history and, if it goes to an open file, added
 * to the progress. mProgressMutex guards the progress; the writing and paused flags are atomic.
 */
#include "Platform/Host/FileWritingControlToken.h"

#include <algorithm>

#include "Platform/Core/ScopeExit.h"
#include "Platform/Files/Volumes.h"
#include "Platform/Host/Buffers.h"

namespace Cairn {
namespace {

using Cause = FileWritingEvent::Cause;
using Kind = FileWritingEvent::Kind;
using Token = CairnFileWritingControlToken;

// The live tokens, by raw pointer and without a reference. Constructor and destructor add and
// remove them under the mutex, so a lookup has to hold it for as long as it uses a token.
struct Registry {
    std::mutex mutex;
    std::vector<Token*> tokens;
};

// Never destroyed: a unit may be closed while the process exits.
Registry& GetRegistry() {
    static auto* registry = new Registry;
    return *registry;
}

struct Destination {
    Volume volume;
    UInt64 reserve;

    bool IsFull() const {
        bool full = false;
        // A volume that cannot be asked counts as not full.
        CatchStatus([&] { full = volume.GetFreeBytes() < reserve; });
        return full;
    }
};

std::vector<Destination> DestinationsOf(const Dictionary& options) {
    std::vector<Destination> destinations;
    const auto add = [&](const Value& name) {
        const Path path = name.AsString().value_or("");
        if (path.empty() || GetFileKind(path) == FileKind::Special) return;
        CatchStatus([&] {
            // The file need not exist yet: weakly_canonical accepts missing parts, and the folder
            // that is to hold the file decides the volume. A path that fails here is skipped
            // alone.
            const Volume volume(std::filesystem::weakly_canonical(path).parent_path());
            destinations.push_back({volume, volume.GetFreeSpaceReserve()});
        });
    };

    add(options.Get(kCairnFileWritingOptionsKey_OutputFilePath));
    for (Key key :
         {kCairnFileWritingOptionsKey_OutputFilePathsForVideo, kCairnFileWritingOptionsKey_OutputFilePathsForAudio}) {
        if (const Array* paths = options.Get(key).As<Array>()) std::ranges::for_each(*paths, add);
    }
    return destinations;
}

std::optional<SInt64> SizeLimitOf(const Dictionary& options, const OrbSampleBuffer& buffer) {
    const OrbFormatDescription* format = buffer.GetFormatDescription();
    const bool isAudio = format && format->GetMediaType() == kMediaType_Audio;
    const Key ofKind =
        isAudio ? kCairnFileWritingOptionsKey_MaximumAudioFileSize : kCairnFileWritingOptionsKey_MaximumVideoFileSize;
    // The common limit applies only when the one for the kind is absent. Whatever is not audio, a
    // buffer without a format included, takes the video limit.
    return options.Get(options.Contains(ofKind) ? ofKind : kCairnFileWritingOptionsKey_MaximumFileSize).AsInteger();
}

OrbTime DurationOf(const OrbSampleBuffer& buffer) {
    const OrbTime duration = buffer.GetDuration();
    return duration.IsNumeric() ? duration : kOrbTimeZero;
}

}  // namespace

// One report of a buffer. It lives on the reporting thread's stack.
struct Token::Trigger {
    const Token* token;
    UInt32 bus;
    OrbSampleBuffer& buffer;
    bool hasData;
    bool incompatible;
    // The report that this one interrupts, when a callback reports a buffer in turn. It may belong
    // to another token.
    Trigger* outer;

    std::optional<Cause> limitReached;  // the first that the callback was told of
    bool passesLimit = false;           // the buffer itself does not fit, so a stop ends the file before it
    bool endedFile = false;             // the buffer went into a file that it stopped or paused

    static inline thread_local Trigger* sInnermost = nullptr;

    bool IsBreak() const { return incompatible || IsHardDiscontinuity(buffer.GetDiscontinuityFlags()); }

    // Returns true so that the limit methods can end with it. The first limit is kept: when size
    // and duration are both reached, the stop names the one that was asked about first.
    bool Reached(Cause limit) {
        if (!limitReached) limitReached = limit;
        return true;
    }

    Cause GetCauseOfStop() const {
        if (limitReached) return *limitReached;
        if (IsHardDiscontinuity(buffer.GetDiscontinuityFlags())) return Cause::Discontinuity;
        return incompatible ? Cause::IncompatibleBuffer : Cause::Requested;
    }
};

// How far the recording has come. A span is what is written between a start or a resume and a pause or a stop.
struct Token::Progress {
    Ref<Dictionary> options;
    std::vector<Destination> destinations;
    bool stoppedAtBreak = false;
    OrbTime earlierSpans = kOrbTimeZero;
    OrbTime spanStart;
    OrbTime span = kOrbTimeZero;

    OrbTime GetRecorded() const { return earlierSpans + span; }

    // The time of a buffer that follows a break says nothing about what came before it.
    OrbTime SpanThrough(const OrbSampleBuffer& buffer, bool followsBreak) const {
        // Normally the distance from the span's start plus the buffer's own length: a start at 10
        // s and a buffer of 1 s at 14 s give 5 s. After a break, or when the offset is not
        // numeric, the length is added to the span so far.
        const OrbTime offset = buffer.GetPresentationTimeStamp() - spanStart;
        return (offset.IsNumeric() && !followsBreak ? offset : span) + DurationOf(buffer);
    }

    void BeginSpan(const OrbSampleBuffer& first) {
        // The finished span joins the earlier ones before the new start is set, so the time
        // between the two is not counted.
        earlierSpans += std::exchange(span, kOrbTimeZero);
        spanStart = first.GetPresentationTimeStamp();
    }

    // The maximum keeps the span from shrinking when a buffer ends earlier than one already added,
    // as can happen with pictures in decode order.
    void Add(const OrbSampleBuffer& buffer) { span = std::max(span, SpanThrough(buffer, false)); }
};

Ref<Token> Token::Create(const CairnUnit* unit, Handlers& handlers) {
    return Adopt(new Token(unit, handlers));
}

Token::CairnFileWritingControlToken(const CairnUnit* unit, Handlers& handlers)
    : mUnit(unit),
      mHandlers(handlers),
      mHistory(MakeRef<FileWritingHistory>()),
      mProgress(std::make_unique<Progress>()) {
    const std::lock_guard lock(GetRegistry().mutex);
    GetRegistry().tokens.push_back(this);
}

CairnFileWritingControlToken::~CairnFileWritingControlToken() {
    const std::lock_guard lock(GetRegistry().mutex);
    std::erase(GetRegistry().tokens, this);
}

Ref<FileWritingHistory> Token::CopyHistoryOfUnit(const CairnUnit& unit) {
    const std::lock_guard lock(GetRegistry().mutex);
    const auto found = std::ranges::find(GetRegistry().tokens, &unit, &Token::mUnit);
    // The reference is taken under the lock, and keeps the history alive even when the token goes
    // away right after.
    return found == GetRegistry().tokens.end() ? nullptr : (*found)->mHistory;
}

void Token::TriggerFileWritingControlCallback(UInt32 bus, OrbSampleBuffer& buffer, bool hasData, bool incompatible,
                                              FileWritingControlCallback callback) {
    Require(callback.proc, kErr_Param);
    Trigger trigger{this, bus, buffer, hasData, incompatible, Trigger::sInnermost};
    Trigger::sInnermost = &trigger;
    // The trigger lives in this stack frame, so it must leave the chain on every way out.
    const ScopeExit leave([&] { Trigger::sInnermost = trigger.outer; });

    // The callback has no result: a start that failed in it is in the history, and the report itself succeeded.
    CatchStatus([&] { callback.proc(callback.refCon, bus, this); });

    if (!buffer.GetDataBuffer()) return;
    // Read after the callback, because its decision applies to this very buffer: a start makes it
    // the file's first, and a stop before it leaves it out. A buffer that ended its file finds no
    // open file here, so endedFile counts it as written; the stop or pause has already added it to
    // the progress.
    const bool goesToOpenFile = mWriting && !mPaused;
    mHistory->Count(buffer, goesToOpenFile || trigger.endedFile);
    if (goesToOpenFile) {
        const std::lock_guard lock(mProgressMutex);
        mProgress->Add(buffer);
    }
}

void Token::CountBufferWithoutCallback(const OrbSampleBuffer& buffer) {
    mHistory->Count(buffer, mWriting && !mPaused);
}

void Token::CountBufferLeftOut(const OrbSampleBuffer& buffer) {
    mHistory->Count(buffer, false);
}

void Token::CountBufferWrittenAfterAll(const OrbSampleBuffer& buffer) {
    mHistory->Recount(buffer);
}

void Token::CountBufferHiddenAfterAll(const OrbSampleBuffer& buffer) {
    mHistory->Recount(buffer, /*isLost=*/true);
}

void Token::StartWriting(Dictionary& options) {
    Require(UnitCanStartWriting(), kCairnErr_WrongState);
    const Trigger& trigger = *GetTrigger();
    // When the handler fails, the token stays as it was. The status is kept in the history because
    // TriggerFileWritingControlCallback swallows what the callback throws.
    if (const Status failure = CatchStatus([&] { mHandlers.StartWriting(trigger.buffer, trigger.bus, options); })) {
        mHistory->mLastStartFailure = failure;
        Throw(failure);
    }

    {
        const std::lock_guard lock(mProgressMutex);
        // The same options object after a stop at a break means the same recording, and its
        // duration runs on. Otherwise the progress begins at zero. It is the object that is
        // compared, not its contents.
        const bool continuesRecording = mProgress->stoppedAtBreak && mProgress->options.Get() == &options;
        if (!continuesRecording) *mProgress = {Retain(&options)};
        mProgress->destinations = DestinationsOf(options);
        mProgress->BeginSpan(trigger.buffer);
    }
    mPaused = false;
    // Set after the progress, since the limit methods dereference its options once mWriting is
    // true.
    mWriting = true;
    AddEvent(Kind::Start, Cause::Requested);
}

void Token::StopWriting(const Array* paths, UInt32 flags) {
    if (!mWriting) return;
    Trigger* trigger = GetTrigger();
    OrbSampleBuffer* buffer = trigger && !mPaused && !trigger->passesLimit ? &trigger->buffer : nullptr;
    // Without a buffer to end after, the flag must go: the code below relies on it to dereference
    // both trigger and buffer.
    if (!buffer) flags &= ~kFileWritingFlag_AfterBuffer;

    mHandlers.StopWriting(buffer, GetBus(), paths, flags);
    // If another stop got through while the handler ran, it has recorded the event already.
    if (!mWriting.exchange(false)) return;
    mPaused = false;

    if (flags & kFileWritingFlag_AfterBuffer) {
        trigger->endedFile = true;
        const std::lock_guard lock(mProgressMutex);
        // The last buffer has to be added before AddEvent reads the recorded time.
        mProgress->Add(*buffer);
    }
    AddEvent(Kind::Stop, trigger ? trigger->GetCauseOfStop() : Cause::Requested);
}

void Token::PauseWriting(UInt32 flags) {
    Trigger* trigger = GetTrigger();
    Require(trigger && mWriting && !mPaused && mHandlers.SupportsPauseAndResume(), kCairnErr_WrongState);
    mHandlers.PauseWriting(trigger->buffer, trigger->bus, flags);
    mPaused = true;

    // Without the flag the buffer stays out of the file: endedFile remains false, and the token is
    // paused by the time the report counts it.
    if (flags & kFileWritingFlag_AfterBuffer) {
        trigger->endedFile = true;
        const std::lock_guard lock(mProgressMutex);
        mProgress->Add(trigger->buffer);
    }
}

void Token::ResumeWriting() {
    const Trigger* trigger = GetTrigger();
    Require(trigger && trigger->hasData && mPaused, kCairnErr_WrongState);
    mHandlers.ResumeWriting(trigger->buffer, trigger->bus);
    mPaused = false;

    const std::lock_guard lock(mProgressMutex);
    mProgress->BeginSpan(trigger->buffer);
}

bool Token::UnitCanStartWriting() const {
    const Trigger* trigger = GetTrigger();
    return trigger && trigger->hasData && !mWriting;
}

bool Token::MaximumFileSizeHasBeenReached() {
    Trigger* trigger = GetTrigger();
    if (!trigger || !mWriting || mPaused) return false;

    std::unique_lock lock(mProgressMutex);
    const std::optional<SInt64> limit = SizeLimitOf(*mProgress->options, trigger->buffer);
    // Let go before the estimate is asked for, since that calls the unit's handler.
    lock.unlock();

    if (!limit) return false;
    const OrbBlockBuffer* data = trigger->buffer.GetDataBuffer();
    const SInt64 oneMore = data ? data->GetDataLength() : 0;
    const SInt64 withThis = GetCompletedFileSizeEstimate();
    // With a limit of 1000, 100 bytes of data and an estimate of 950, one more buffer would make
    // 1050: the limit is reached, but this buffer still fits. With an estimate of 1020 it does
    // not, and passesLimit makes a stop end the file before it.
    if (withThis + oneMore <= *limit) return false;
    trigger->passesLimit = trigger->passesLimit || withThis > *limit;
    return trigger->Reached(Cause::MaximumFileSize);
}

bool Token::MaximumRecordDurationHasBeenReached() {
    Trigger* trigger = GetTrigger();
    if (!trigger || !mWriting || mPaused) return false;

    const std::lock_guard lock(mProgressMutex);
    const OrbTime limit = OrbTime::MakeFromDictionary(
        mProgress->options->Get(kCairnFileWritingOptionsKey_MaximumRecordDuration).As<Dictionary>());
    if (!limit.IsNumeric()) return false;

    const OrbTime recorded = mProgress->earlierSpans + mProgress->SpanThrough(trigger->buffer, trigger->IsBreak());
    if (recorded + DurationOf(trigger->buffer) <= limit) return false;
    trigger->passesLimit = trigger->passesLimit || recorded > limit;
    return trigger->Reached(Cause::MaximumDuration);
}

bool Token::CurrentVolumeIsOutOfDiskSpace() {
    const std::lock_guard lock(mProgressMutex);
    if (!mWriting || std::ranges::none_of(mProgress->destinations, &Destination::IsFull)) return false;
    if (Trigger* trigger = GetTrigger()) trigger->Reached(Cause::OutOfDiskSpace);
    return true;
}

OrbSampleBuffer* Token::GetSampleBuffer() const {
    const Trigger* trigger = GetTrigger();
    return trigger ? &trigger->buffer : nullptr;
}

bool Token::BufferIsIncompatibleWithCurrentFile() const {
    const Trigger* trigger = GetTrigger();
    return trigger && trigger->incompatible;
}

UInt32 Token::GetDiscontinuityFlags() const {
    const OrbSampleBuffer* buffer = GetSampleBuffer();
    return buffer ? buffer->GetDiscontinuityFlags() : 0;
}

SInt64 Token::GetFileSize() {
    SInt64 size = 0;
    CatchStatus([&] { size = mHandlers.GetFileSize(GetBus()); });
    return size;
}

SInt64 Token::GetCompletedFileSizeEstimate() {
    SInt64 size = 0;
    // A failed estimate counts as 0, so the size check then rests on this buffer's data length
    // alone.
    CatchStatus([&] { size = mHandlers.GetCompletedFileSizeEstimate(GetSampleBuffer(), GetBus()); });
    return size;
}

OrbTime Token::GetFileDuration() {
    OrbTime duration;
    CatchStatus([&] { duration = mHandlers.GetFileDuration(GetBus()); });
    return duration;
}

Token::Trigger* Token::GetTrigger() const {
    // The search goes outwards from the innermost report, so a token whose callback is reporting
    // to another token still finds its own buffer.
    Trigger* trigger = Trigger::sInnermost;
    while (trigger && trigger->token != this) trigger = trigger->outer;
    return trigger;
}

UInt32 Token::GetBus() const {
    const Trigger* trigger = GetTrigger();
    return trigger ? trigger->bus : 0;
}

void Token::AddEvent(Kind kind, Cause cause) {
    FileWritingEvent event{kind, cause};
    if (const OrbSampleBuffer* buffer = GetSampleBuffer()) {
        event.time = buffer->GetPresentationTimeStamp();
        event.timecode = GetAttachedSMPTETime(*buffer);
        event.discontinuityFlags = buffer->GetDiscontinuityFlags();
    }

    // Held until the history has the event, so that the recorded time and stoppedAtBreak match it.
    // The history's own mutex is taken inside this one; the reverse order could deadlock.
    const std::lock_guard lock(mProgressMutex);
    event.recorded = mProgress->GetRecorded();
    mProgress->stoppedAtBreak = event.IsBreak();
    mHistory->Add(event);
}

}  // namespace Cairn
