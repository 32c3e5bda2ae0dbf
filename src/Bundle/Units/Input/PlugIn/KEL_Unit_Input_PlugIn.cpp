/*
 * Turns the host's property, lifecycle and render calls into selectors sent through the client's
 * callback. The media set and the client's settings are stored and sent by Initialize; the client
 * word and the two pairs also go out as they are set, once there is a callback. RenderBus fetches
 * one media specifier, has an audio and a video buffer built from it, and holds the video back for
 * the following call when both came. Sequence numbers, formats, the held buffer and the
 * end-of-data state start over together in _Reset. Initialize, Reset, Start, Stop and rendering
 * throw without a callback, while Cleanup and the destructor do without one.
 */
#include "Bundle/Units/Input/PlugIn/KEL_Unit_Input_PlugIn.h"

#include "Bundle/Units/Input/PlugIn/PlugInLog.h"

namespace KEL::Unit {
namespace {

// A copy two levels deep: the arrays of the set, each holding copies of its dictionaries. Null when nothing is left.
Ref<Array> CopyMediaDictionaries(const Array* dictionaries) {
    if (!dictionaries) return nullptr;
    const Ref<Array> copy = Array::Create();
    for (const Value& element : *dictionaries) {
        // Elements that are not dictionaries are dropped without an error.
        if (const Dictionary* dictionary = element.As<Dictionary>()) copy->Append(dictionary->Copy());
    }
    return copy->GetCount() == 0 ? nullptr : copy;
}

// An element that is no array gives null just like an array without a dictionary, and both are
// left out. A set such as [[], [7]] therefore becomes null, which Initialize refuses as a missing
// media set.
Ref<Array> CopyMediaSet(const Array* set) {
    if (!set) return nullptr;
    const Ref<Array> copy = Array::Create();
    for (const Value& element : *set) {
        if (Ref<Array> dictionaries = CopyMediaDictionaries(element.As<Array>())) copy->Append(std::move(dictionaries));
    }
    return copy->GetCount() == 0 ? nullptr : copy;
}

}  // namespace

KELUPlugInInput::KELUPlugInInput(ComponentInstance& instance) : KELUInputBase(instance, 1) {}

// Statuses are ignored here, since a destructor must not throw. _Reset comes first so that the
// pending video buffer is let go before the client is told to clean up, and Replaced comes last,
// as the final call to this client.
KELUPlugInInput::~KELUPlugInInput() {
    _Reset();
    if (mCallbacks.callback) CallClient(kCairnPlugInSelector_Cleanup);
    FreeAudioArrays();
    if (mCallbacks.callback) CallClient(kCairnPlugInSelector_Replaced);
}

// Does not test for a callback: a caller must have checked mCallbacks.callback first.
Status KELUPlugInInput::CallClient(CairnPlugInSelector selector, void* in, void* out) const {
    return mCallbacks.callback(selector, in, out, mCallbacks.refCon, mCallbacks.refCon2);
}

// Without a callback the value passes unoffered, and Initialize sends it later. The client gets a
// pointer to the caller's own copy, so SetProperty stores whatever the client leaves in it. On a
// refusal the throw comes before the store, and the old setting stays.
void KELUPlugInInput::OfferToClient(CairnPlugInSelector selector, void* value) const {
    if (mCallbacks.callback && CallClient(selector, value) != kNoErr) Throw(kCairnErr_InvalidValue);
}

void KELUPlugInInput::FreeAudioArrays() {
    mAudioPacketSizes = {};
    mAudioTimingInfos = {};
}

// Clears the state of the stream but keeps the callbacks, the media set, the client's settings and
// mLastCallbackError. With both format descriptions gone, the builders toss media until the client
// sends its descriptions again, so a client must repeat them after a reset.
void KELUPlugInInput::_Reset() {
    mAudioSequenceNumber = mVideoSequenceNumber = kNoSequenceNumber;
    mAudioDiscontinuityFlags = mVideoDiscontinuityFlags = 0;
    mAudioStreamDescription.mSampleRate = 0;
    mAudioFormatDescription = nullptr;
    mVideoFormatDescription = nullptr;
    mPendingVideoBuffer = nullptr;
    mEndOfStreamDelivered = false;
    mEndOfData = false;
}

// Properties
// -----------------------------------------------------------------------------------------------------------

PropertyInfo KELUPlugInInput::GetPropertyInfo(const PropertyAddress& address) {
    const auto globalOrOutput = [&] {
        RequireScope(address, Scope::Global, Scope::Output);
        RequireElement(address);
    };
    const auto global = [&] {
        RequireScope(address, Scope::Global);
        RequireElement(address);
    };
    switch (address.id) {
    case kCairnUnitProperty_PlugInMediaSet: globalOrOutput(); return Writable<Array*>(!mInitialized);
    case kCairnUnitProperty_PlugInClientFlag:
    case kCairnUnitProperty_UseDropFrameTimecode: globalOrOutput(); return Writable<UInt8>(!mInitialized);
    case kCairnUnitProperty_PlugInClientWord: global(); return Writable<UInt32>(!mInitialized);
    // The pairs have no mInitialized condition, because SetProperty takes them at any time.
    case kCairnUnitProperty_PlugInClientPairA:
    case kCairnUnitProperty_PlugInClientPairB: globalOrOutput(); return Writable<CairnPlugInClientPair>();
    case kCairnUnitProperty_PlugInCallback: global(); return Writable<CairnPlugInCallbacks>(!mInitialized);
    case kCairnUnitProperty_PlugInCallbackError: global(); return ReadOnly<Status>();
    default: return KELUInputBase::GetPropertyInfo(address);
    }
}

void KELUPlugInInput::GetProperty(const PropertyAddress& address, PropertyResult result) {
    switch (address.id) {
    // Hands out a copy, so that a reader who alters the arrays or dictionaries does not alter the
    // unit's own set.
    case kCairnUnitProperty_PlugInMediaSet: return result.Set(CopyMediaSet(mMediaSet.Get()));
    case kCairnUnitProperty_PlugInClientFlag: return result.Set(mClientFlag);
    case kCairnUnitProperty_UseDropFrameTimecode: return result.Set(mUseDropFrameTimecode);
    case kCairnUnitProperty_PlugInClientWord: return result.Set(mClientWord);
    case kCairnUnitProperty_PlugInClientPairA: return result.Set(mClientPairA);
    case kCairnUnitProperty_PlugInClientPairB: return result.Set(mClientPairB);
    case kCairnUnitProperty_PlugInCallback: return result.Set(mCallbacks);
    case kCairnUnitProperty_PlugInCallbackError: return result.Set(mLastCallbackError);
    default: return KELUInputBase::GetProperty(address, result);
    }
}

void KELUPlugInInput::SetProperty(const PropertyAddress& address, PropertyValue value) {
    const auto globalOrOutput = [&] {
        RequireScope(address, Scope::Global, Scope::Output);
        RequireElement(address);
    };
    const auto global = [&] {
        RequireScope(address, Scope::Global);
        RequireElement(address);
    };
    switch (address.id) {
    case kCairnUnitProperty_PlugInMediaSet:
        Require(!mInitialized, kCairnErr_NotWritable);
        globalOrOutput();
        // Copied, so later changes by the caller have no effect. A set that holds no dictionary at
        // all is stored as null.
        mMediaSet = CopyMediaSet(value.As<Array*>());
        return PropertyChanged(address);
    case kCairnUnitProperty_PlugInClientFlag:
    case kCairnUnitProperty_UseDropFrameTimecode: {
        Require(!mInitialized, kCairnErr_NotWritable);
        globalOrOutput();
        const auto flag = value.As<UInt8>();
        (address.id == kCairnUnitProperty_PlugInClientFlag ? mClientFlag : mUseDropFrameTimecode) = flag;
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_PlugInClientWord: {
        // Taken after Initialize too, as clients expect.
        global();
        auto word = value.As<UInt32>();
        OfferToClient(kCairnPlugInSelector_ClientWord, &word);
        mClientWord = word;
        return PropertyChanged({address.id, Scope::Global, 0});
    }
    case kCairnUnitProperty_PlugInClientPairA:
    case kCairnUnitProperty_PlugInClientPairB: {
        globalOrOutput();
        auto pair = value.As<CairnPlugInClientPair>();
        // A second member of zero is replaced before the client sees the pair: {5, 0} is offered
        // and stored as {0, 1}.
        if (pair.second == 0) pair = {0, 1};
        const bool isA = address.id == kCairnUnitProperty_PlugInClientPairA;
        OfferToClient(isA ? kCairnPlugInSelector_ClientPairA : kCairnPlugInSelector_ClientPairB, &pair);
        (isA ? mClientPairA : mClientPairB) = pair;
        return PropertyChanged(address);
    }
    case kCairnUnitProperty_PlugInCallback: {
        Require(!mInitialized, kCairnErr_NotWritable);
        global();
        const auto callbacks = value.As<CairnPlugInCallbacks>();
        // Setting what is already set must not send Replaced to a client that stays in place, nor
        // notify listeners.
        if (callbacks.callback == mCallbacks.callback && callbacks.refCon == mCallbacks.refCon &&
            callbacks.refCon2 == mCallbacks.refCon2) {
            return;
        }
        // Sent while mCallbacks still holds the old client; after the assignment it would reach
        // the new one.
        if (mCallbacks.callback) CallClient(kCairnPlugInSelector_Replaced);
        mCallbacks = callbacks;
        return PropertyChanged({address.id, Scope::Global, 0});
    }
    case kCairnUnitProperty_PlugInCallbackError: Throw(kCairnErr_NotWritable);
    default: return KELUInputBase::SetProperty(address, value);
    }
}

// Lifecycle
// -----------------------------------------------------------------------------------------------------------

void KELUPlugInInput::Initialize() {
    if (mInitialized) return;
    Require(mCallbacks.callback && mMediaSet, kCairnErr_ObjectMissing);
    _Reset();
    // RenderBus reports an error only when it differs from this one, so clearing it lets the same
    // error be reported again in a new run. Reset does not clear it.
    mLastCallbackError = kNoErr;
    Check(CallClient(kCairnPlugInSelector_MediaSet, mMediaSet.Get()));
    Check(CallClient(kCairnPlugInSelector_ClientFlag, &mClientFlag));
    Check(CallClient(kCairnPlugInSelector_ClientWord, &mClientWord));
    Check(CallClient(kCairnPlugInSelector_ClientPairA, &mClientPairA));
    Check(CallClient(kCairnPlugInSelector_ClientPairB, &mClientPairB));
    Check(CallClient(kCairnPlugInSelector_Initialize));
    KELUInputBase::Initialize();
    mInitialized = true;
}

void KELUPlugInInput::Reset() {
    Require(mCallbacks.callback != nullptr, kCairnErr_InvalidValue);
    // Done before the client is asked, so the stream state is gone even when the client fails the
    // selector.
    _Reset();
    Check(CallClient(kCairnPlugInSelector_Reset));
    KELUInputBase::Reset();
}

void KELUPlugInInput::Start() {
    Require(mCallbacks.callback != nullptr, kCairnErr_NotConfigured);
    mAudioDiscontinuityFlags = mVideoDiscontinuityFlags = 0;
    KELUInputBase::Start();
    // The base is already running by now, so a client that refuses to start needs the base stopped
    // again before the status is thrown.
    if (const Status status = CallClient(kCairnPlugInSelector_Start)) {
        KELUInputBase::Stop();
        Throw(status);
    }
}

void KELUPlugInInput::Stop() {
    Require(mCallbacks.callback != nullptr, kCairnErr_NotConfigured);
    Check(CallClient(kCairnPlugInSelector_Stop));
    KELUInputBase::Stop();
}

// Tolerates a missing callback and ignores the client's status, so the unit always gets to the end
// of its own teardown. Clearing mInitialized makes the media set and the callbacks writable again.
void KELUPlugInInput::Cleanup() {
    _Reset();
    if (mCallbacks.callback) CallClient(kCairnPlugInSelector_Cleanup);
    FreeAudioArrays();
    mInitialized = false;
    KELUInputBase::Cleanup();
}

Readiness KELUPlugInInput::CanRenderNow() {
    Require(mCallbacks.callback != nullptr, kCairnErr_InvalidValue);
    // The client is not asked here: whether it has media shows only when RenderBus calls it.
    return {.canRender = true, .retryHint = 0};
}

// Rendering
// -----------------------------------------------------------------------------------------------------------

Ref<OrbSampleBuffer> KELUPlugInInput::RenderBus(UInt32, UInt32, UInt32& ioFlags) {
    ioFlags = 0;
    mRenderRequested = false;
    Require(mCallbacks.callback != nullptr, kCairnErr_Uninitialized);
    // Comes before the end-of-data test, or the last video frame would be lost. If the final media
    // bring audio, video and mEndOfData, the first render returns the audio, the second the video,
    // and the third null with kEndOfStream.
    if (mPendingVideoBuffer) return std::move(mPendingVideoBuffer);

    mEndOfStreamDelivered = mEndOfData;
    if (mEndOfData) {
        KEL_LOG(sPlugInLog, 1, "fully at end-of-data");
        ioFlags = kEndOfStream;
        return nullptr;
    }

    // Zeroed, so that whatever the client leaves unfilled reads as absent.
    CairnPlugInMediaSpecifier media{};
    if (const Status status = CallClient(kCairnPlugInSelector_NextMedia, nullptr, &media)) {
        KEL_LOG(sPlugInLog, 1, "callback returned error %d, forcing end-of-data", static_cast<int>(status));
        // This render returns null without the end-of-stream flag; the next one finds mEndOfData
        // set and raises it.
        mEndOfData = true;
        if (status != mLastCallbackError) {
            mLastCallbackError = status;
            PropertyChanged({kCairnUnitProperty_PlugInCallbackError, Scope::Global, 0});
        }
        return nullptr;
    }
    if (media.mVideoFrame && media.mVideoFrameSize) {
        KEL_LOG(sPlugInLog, 2, "%p\t%p\tpts\t%lld\t%d\t\tdts=\t%lld\t%d\t\tdur\t%lld\t%d", static_cast<void*>(this),
                media.mVideoFrame, static_cast<long long>(media.mVideoPresentationTime), media.mVideoTimeScale,
                static_cast<long long>(media.mVideoDecodeTime), media.mVideoTimeScale,
                static_cast<long long>(media.mVideoDuration), media.mVideoTimeScale);
    }
    // Only noted here: media that arrive together with the end signal are still built and
    // delivered.
    if (media.mEndOfData) {
        KEL_LOG(sPlugInLog, 1, "end of data signalled by plug-in");
        mEndOfData = true;
    }

    Ref<OrbSampleBuffer> audio;
    Ref<OrbSampleBuffer> video;
    // Both run, so that each gives the client's memory back even when the other fails.
    const Status audioStatus = CatchStatus([&] { audio = BuildAudioBuffer(media); });
    const Status videoStatus = CatchStatus([&] { video = BuildVideoBuffer(media); });
    // When both fail, the audio status is the one thrown. When one fails, the buffer built by the
    // other is dropped with the throw.
    if (audioStatus != kNoErr || videoStatus != kNoErr) {
        KEL_LOG(sPlugInLog, 1, "building audio or video buffer errored (%d)",
                static_cast<int>(audioStatus != kNoErr ? audioStatus : videoStatus));
        Throw(audioStatus != kNoErr ? audioStatus : videoStatus);
    }
    // Without audio the video goes out at once. With neither, the result is null and no flag is
    // set, which does not end the stream.
    if (audio) {
        mPendingVideoBuffer = std::move(video);
        return audio;
    }
    return video;
}

KEL_UNIT_ENTRY(CairnUnitPlugInInputEntry, KELUPlugInInput)

}  // namespace KEL::Unit
