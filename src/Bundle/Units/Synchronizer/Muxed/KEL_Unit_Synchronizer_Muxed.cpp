/*
 * Keeps the timebase anchored to a muxed stream while its buffers pass through. Initialize insists
 * on the master role, and DoOneToOne then gives data buffers to the base class, which decides
 * whether a new anchor is due. With neither timebase nor clock the unit only passes buffers on.
 */
#include "Bundle/Units/Synchronizer/Base/KEL_Unit_Synchronizer_Base.h"
#include "Bundle/Utility/Logging.h"

namespace KEL::Unit {
namespace {

constinit LogModule sLog{"KEL_Unit_Synchronizer_Muxed.Debug"};

}  // namespace

// Drives the graph's timebase from a muxed DV or HDV stream, whose buffers it hands on unchanged.
class KELUMuxedSynchronizer final : public KELUSynchronizerBase {
public:
    using KELUSynchronizerBase::KELUSynchronizerBase;

private:
    void SetInitialElementMediaTypes() override {
        GetInput(0).FixMediaType(kMediaType_Muxed);
        GetOutput(0).FixMediaType(kMediaType_Muxed);
    }

    void Initialize() override {
        // Checked before the base class runs, so a wrong role fails before the clock is fetched.
        RequireMaster();
        KELUSynchronizerBase::Initialize();
    }

    void SetProperty(const PropertyAddress& address, PropertyValue value) override {
        KELUSynchronizerBase::SetProperty(address, value);
        PropertyChanged(address);
    }

    Ref<OrbSampleBuffer> DoOneToOne(OrbSampleBuffer* input, UInt32, UInt32&) override {
        if (!input) return nullptr;
        // Only the absence of both skips the anchoring. If just one of timebase and clock is
        // there, the call goes on and throws kCairnErr_WrongState below.
        if (!input->GetDataBuffer() || (!mTimebase && !mClock)) return Retain(input);

        const Status status = CatchStatus([&] {
            if (!mTimebase || !mClock) {
                KEL_LOG(sLog, 1, "invalid timebase/clock values:  %p and %p", mTimebase.Get(), mClock.Get());
                Throw(kCairnErr_WrongState);
            }
            RequireMaster();
            ResyncTimebaseIfNecessary(*input);
        });
        // Errors are caught only to be logged with this unit's address, then thrown again, so a
        // buffer whose anchoring failed is not handed on.
        if (status != kNoErr) {
            KEL_LOG(sLog, 1, "sync %p: error %d occured", this, status);
            Throw(status);
        }
        return Retain(input);
    }

    void RequireMaster() const {
        if (mIsTimebaseMaster) return;
        KEL_LOG(sLog, 1, "%s", "muxed synchronizers must be masters");
        Throw(kCairnErr_WrongState);
    }
};

KEL_UNIT_ENTRY(CairnUnitMuxedSynchronizerEntry, KELUMuxedSynchronizer)

}  // namespace KEL::Unit
