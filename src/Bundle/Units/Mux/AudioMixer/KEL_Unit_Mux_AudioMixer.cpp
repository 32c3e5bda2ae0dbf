#include "Bundle/Units/Mux/AudioMixer/KEL_Unit_Mux_AudioMixer.h"

#include "Bundle/Utility/CAException.h"
#include "Bundle/Utility/Logging.h"
#include "Platform/Host/Buffers.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Mux_AudioMixer.Debug"};

constexpr const char* kStateNames[] = {"KELUAudioMixerState_PreFilling", "KELUAudioMixerState_Mixing",
                                       "KELUAudioMixerState_OutputtingNoDataBuffer", "KELUAudioMixerState_AtEndOfData"};

// Float, big-endian, packed, one buffer a channel.
constexpr UInt32 kRequestedFlags =
    kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;

}  // namespace

std::string FourCCText(Status status) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((static_cast<UInt32>(status) >> (24 - 8 * i)) & 0xFF);
        text[i] = c >= 0x20 && c < 0x7F ? c : '?';
    }
    return text;
}

KELUAudioMixer::KELUAudioMixer(ComponentInstance& instance)
    : KELUManyToOneBase(instance, 1),
      mRequestedOutputFormat{0.0, kAudioFormatLinearPCM, kRequestedFlags, 4, 1, 4, 0, 32},
      mWriteDebugFiles(KELModuleDebugLevel("KEL_Unit_Mux_AudioMixer.DebugFiles", 1)) {
    mMixerInputs.reserve(4);
    mMixerInputs.push_back(std::make_unique<MixerInput>());
    mPartialRender = true;
    mGoesOnPastEndedInputs = true;
}

KELUAudioMixer::~KELUAudioMixer() {
    _Cleanup(false);
}

void KELUAudioMixer::SetInitialElementMediaTypes() {
    GetOutput(0).FixMediaType(kMediaType_Audio);
    for (UInt32 i = 0; i < GetInputCount(); ++i) GetInput(i).FixMediaType(kMediaType_Audio);
}

// The base first: it forgets which inputs have ended, and so the reset keeps none of their formats.
void KELUAudioMixer::Initialize() {
    KEL_LOG(sLog, 3, "%p", this);
    KELUManyToOneBase::Initialize();
    _Reset(true, false);
    mPendingDiscontinuityFlags = 0;
}

void KELUAudioMixer::Reset() {
    KELUManyToOneBase::Reset();
    _Reset(true, false);
}

void KELUAudioMixer::Cleanup() {
    KEL_LOG(sLog, 3, "%p", this);
    _Cleanup(false);
    mOutputDebugFile = nullptr;
    mInputDebugFiles.clear();
    KELUManyToOneBase::Cleanup();
}

void KELUAudioMixer::SetBusCount(Scope scope, UInt32 count) {
    Require(!IsInitialized(), kCairnErr_WrongState);
    Require(scope == Scope::Input, kCairnErr_InvalidScope);
    Require(count != 0, kCairnErr_InvalidValue);
    KELUManyToOneBase::SetBusCount(scope, count);
    while (mMixerInputs.size() < count) mMixerInputs.push_back(std::make_unique<MixerInput>());
    mMixerInputs.resize(count);

    const CAMutex::Locker lock(mMutex);
    mMixer = nullptr;
    mMixerReady = false;
}

void KELUAudioMixer::ChangeState(KELUAudioMixerState to, const char* when) {
    KEL_LOG(sLog, 1, "%p state machine change: %s -> %s (%s)", this, kStateNames[mState], kStateNames[to], when);
    mState = to;
}

void KELUAudioMixer::_Reset(bool resetSequence, bool keepFormats) {
    _Cleanup(keepFormats);
    if (resetSequence) mSequenceNumber = kNoSequenceNumber;
    ChangeState(KELUAudioMixerState_PreFilling, "in _Reset");
    mNextOutputTime = kOrbTimeInvalid;
}

void KELUAudioMixer::_Cleanup(bool keepFormats) {
    if (!keepFormats) {
        mMixer = nullptr;
        mMixerReady = false;
        mSampleTime = 0;
        mOutputDescription = nullptr;
        mOutputFormat = {};
        mOutputPlanes.clear();
        mPendingNoDataMarker = nullptr;
    }
    for (UInt32 i = 0; i < mMixerInputs.size(); ++i) {
        // An input that has ended gives nothing more to learn its format from, and its format keeps the output's.
        MixerInput& input = *mMixerInputs[i];
        input.Clear(keepFormats || input.IsAtEndOfData() || HasInputEnded(i));
    }
    mPrimaryInput = -1;
}

UInt64 KELUAudioMixer::NextSequenceNumber() {
    mSequenceNumber = mSequenceNumber == kNoSequenceNumber ? 0 : mSequenceNumber + 1;
    return mSequenceNumber;
}

Ref<OrbSampleBuffer> KELUAudioMixer::DoManyToOne(std::span<InputState> inputs, UInt32, UInt32& ioFlags) {
    const CAMutex::Locker lock(mMutex);
    std::vector<Ref<OrbSampleBuffer>> entries;
    entries.reserve(inputs.size());
    for (const InputState& input : inputs) entries.push_back(input.buffer);

    Ref<OrbSampleBuffer> output;
    Status failure = kNoErr;
    try {
        while (RunState(entries, inputs, ioFlags, output)) {
        }
        // One input's end is not the mix's: that comes once every input has ended and all of it has been mixed.
        if (mState != KELUAudioMixerState_AtEndOfData && !AreAllInputsAtEnd()) ioFlags &= ~kEndOfStream;
        if (mWriteDebugFiles && output) WriteDebugOutput(*output);
        return output;
    } catch (const StatusError& error) {
        failure = error.GetStatus();
    } catch (const CAException& error) {
        failure = error.GetError();
    } catch (const std::bad_alloc&) {
        failure = kErr_OutOfMemory;
    }
    KEL_LOG_ERROR("%s, Error: %ld (%s)", "DoManyToOne() failed", static_cast<long>(failure),
                  FourCCText(failure).c_str());
    _Reset(false, false);
    mPendingDiscontinuityFlags |= kDiscontinuity_Error;
    for (InputState& input : inputs) input.release = true;
    Throw(failure);
}

// One pass of the loop; true to run it again.
bool KELUAudioMixer::RunState(std::vector<Ref<OrbSampleBuffer>>& entries, std::span<InputState> inputs, UInt32& ioFlags,
                              Ref<OrbSampleBuffer>& output) {
    if (mWriteDebugFiles) WriteDebugInputs(entries);

    switch (mState) {
    case KELUAudioMixerState_AtEndOfData: ioFlags = kEndOfStream; return false;

    case KELUAudioMixerState_OutputtingNoDataBuffer:
        if (ioFlags & kPullAgain) {
            output = std::move(mPendingNoDataMarker);
            ChangeState(KELUAudioMixerState_PreFilling, "for next round");
            // This call's buffers go through the next call instead of being lost; their inputs are not pulled
            // meanwhile.
            for (UInt32 i = 0; i < entries.size(); ++i) {
                if (entries[i]) inputs[i].release = false;
            }
            return false;
        }
        mPendingNoDataMarker = nullptr;
        ChangeState(KELUAudioMixerState_PreFilling, "immediately");
        return true;

    case KELUAudioMixerState_Mixing: {
        Status status = kNoErr;
        const EnqueueReport report = _EnqueueSourceData(entries, inputs, true, status);
        if (status != kNoErr) {
            KEL_LOG_ERROR("%s, Error: %ld (%s)", "_EnqueueSourceData() failed", static_cast<long>(status),
                          FourCCText(status).c_str());
            Throw(status);
        }
        if (report.allAtEndOfData) {
            ChangeState(KELUAudioMixerState_AtEndOfData, "immediately");
            return true;
        }
        if (!report.sawDiscontinuities && !report.sawNoDataBuffer && !report.sawFormatChange) {
            output = MixerStep("_Mix() failed", [&] { return _Mix(); });
            return false;
        }
        return Flush(report, entries, inputs, ioFlags, output);
    }

    case KELUAudioMixerState_PreFilling: {
        Status status = kNoErr;
        const EnqueueReport report = _EnqueueSourceData(entries, inputs, true, status);
        if (status != kNoErr) {
            KEL_LOG_ERROR("%s, Error: %ld (%s)", "_EnqueueSourceData() failed", static_cast<long>(status),
                          FourCCText(status).c_str());
            Throw(status);
        }
        if (report.sawDiscontinuities || report.sawNoDataBuffer || report.sawFormatChange || report.allAtEndOfData) {
            _Reset(false, false);
            if (!report.allAtEndOfData) return false;
            ChangeState(KELUAudioMixerState_AtEndOfData, "immediately");
            return true;
        }
        if (!report.allHaveFormat) return false;
        MixerStep("_AlignInputBufferQueuesForStartup() failed", [&] { _AlignInputBufferQueuesForStartup(); });
        if (!mMixerReady) MixerStep("_SetupAudioMixer() failed", [&] { _SetupAudioMixer(); });
        ChangeState(KELUAudioMixerState_Mixing, "immediately");
        return true;
    }
    }
    return false;
}

bool KELUAudioMixer::Flush(const EnqueueReport& report, std::vector<Ref<OrbSampleBuffer>>& entries,
                           std::span<InputState> inputs, UInt32& ioFlags, Ref<OrbSampleBuffer>& output) {
    KEL_LOG(sLog, 1, "%p calling _Flush because sawDiscontinuities = %d, sawNoDataBuffer = %d, sawFormatChange = %d",
            this, report.sawDiscontinuities, report.sawNoDataBuffer, report.sawFormatChange);
    const Ref<OrbFormatDescription> description = mOutputDescription;
    const bool keepFormats = report.sawDiscontinuities && !report.sawNoDataBuffer && !report.sawFormatChange;
    Ref<OrbSampleBuffer> flushed = _Mix();
    _Reset(false, keepFormats);

    if (report.sawDiscontinuities || report.sawFormatChange) {
        Status ignored = kNoErr;
        _EnqueueSourceData(entries, inputs, false, ignored);
        if (!flushed) return true;
    }

    if (!report.sawNoDataBuffer) {
        output = std::move(flushed);
        return false;
    }

    Ref<OrbSampleBuffer> marker;
    const Status status = CatchStatus([&] {
        marker = CairnSampleBufferCreateNoDataMarker(report.noDataReason, description.Get(), NextSequenceNumber(),
                                                     mPendingDiscontinuityFlags);
    });
    if (status != kNoErr) {
        KEL_LOG_ERROR("%s, Error: %ld (%s)", "CairnSampleBufferCreateNoDataMarker() failed", static_cast<long>(status),
                      FourCCText(status).c_str());
        Throw(status);
    }
    mPendingDiscontinuityFlags = 0;
    if (flushed) {
        mPendingNoDataMarker = std::move(marker);
        KEL_LOG(sLog, 1, "%p state machine change: %s -> %s (next round - marking pull again)", this,
                kStateNames[KELUAudioMixerState_Mixing], kStateNames[KELUAudioMixerState_OutputtingNoDataBuffer]);
        mState = KELUAudioMixerState_OutputtingNoDataBuffer;
        ioFlags = kPullAgain;
        output = std::move(flushed);
    } else {
        KEL_LOG(sLog, 1, "%p state machine change: %s -> %s (next round - outputting no data marker)", this,
                kStateNames[KELUAudioMixerState_Mixing], kStateNames[KELUAudioMixerState_PreFilling]);
        output = std::move(marker);
    }
    return false;
}

void KELUAudioMixer::WriteDebugInputs(const std::vector<Ref<OrbSampleBuffer>>& entries) {
    if (mInputDebugFiles.size() < entries.size()) mInputDebugFiles.resize(entries.size());
    for (UInt32 i = 0; i < entries.size(); ++i) {
        if (!entries[i] || !entries[i]->GetFormatDescription()) continue;
        if (!mInputDebugFiles[i]) {
            char path[128];
            std::snprintf(path, sizeof path, "/tmp/KEL_Unit_Mux_AudioMixer_[Input%02u_%p].caf", i,
                          static_cast<void*>(this));
            const Status status = CatchStatus([&] {
                mInputDebugFiles[i] =
                    Helpers::Audio::CairnCAFFile::CreateNew(path, *entries[i]->GetFormatDescription());
            });
            if (status != kNoErr) {
                KEL_LOG_ERROR("%s, Error: %ld (%s)", "Debug input file creation failed", static_cast<long>(status),
                              FourCCText(status).c_str());
                Throw(status);
            }
        }
        const Status status = CatchStatus([&] { mInputDebugFiles[i]->WriteSBufAsync(*entries[i]); });
        if (status != kNoErr) {
            KEL_LOG_ERROR("%s, Error: %ld (%s)", "Debug input file writing failed", static_cast<long>(status),
                          FourCCText(status).c_str());
            Throw(status);
        }
    }
}

void KELUAudioMixer::WriteDebugOutput(const OrbSampleBuffer& output) {
    if (!output.GetFormatDescription()) return;
    if (!mOutputDebugFile) {
        char path[128];
        std::snprintf(path, sizeof path, "/tmp/KEL_Unit_Mux_AudioMixer_[Output_%p].caf", static_cast<void*>(this));
        const Status status = CatchStatus(
            [&] { mOutputDebugFile = Helpers::Audio::CairnCAFFile::CreateNew(path, *output.GetFormatDescription()); });
        if (status != kNoErr) {
            KEL_LOG_ERROR("%s, Error: %ld (%s)", "Debug output file creation failed", static_cast<long>(status),
                          FourCCText(status).c_str());
            Throw(status);
        }
    }
    const Status status = CatchStatus([&] { mOutputDebugFile->WriteSBufAsync(output); });
    if (status != kNoErr) {
        KEL_LOG_ERROR("%s, Error: %ld (%s)", "Debug output file writing failed", static_cast<long>(status),
                      FourCCText(status).c_str());
        Throw(status);
    }
}

KEL_UNIT_ENTRY(CairnUnitAudioMixerEntry, KELUAudioMixer)

}  // namespace KEL::Unit
