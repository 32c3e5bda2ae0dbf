#pragma once

// Splits an HDV transport stream into its pictures (output 1) and its audio frames (output 2); output 0 passes the
// input on. Packets go one at a time into the transport-stream demuxer, whose pictures and audio frames wait on two
// lists (GroupLists) until the timing of their group is known, and then leave in decode order, one buffer per render.
//
// Each picture's headers are read first (ScanPicture) and acted on after. A sync gate holds everything back until an I
// picture with a sequence header, and then sound older than it; a discontinuity closes it again. What is dropped while
// it is closed goes into the LossTracker, which the next buffer of each kind tells, and the TimecodeTracker stamps
// each picture as it leaves.
//
//     intake      KEL_Unit_Demux_MPEG2.cpp         checks, feeding, start gates, discontinuity resets
//                 LossTracker.cpp                  what was lost while the stream waited, told by the next buffer
//     parsing     KEL_Unit_Demux_MPEG2_Parsing.cpp time stamps, what the picture headers say, decode-time checks
//                 PictureHeaders.cpp               reads the headers in front of a picture, changing nothing
//     lists       KEL_Unit_Demux_MPEG2_Lists.cpp   groups, merging by decode time, trick play
//                 GroupLists.cpp                   the two lists in decode order, what their pictures hold, the
//                                                  trick-play step a picture takes
//     timecode    KEL_Unit_Demux_MPEG2_Timecode.cpp VAUX packs matched to pictures, a group's packs given to its B
//                                                  pictures, each picture stamped as it leaves
//                 TimecodeSource.cpp               which HDV-1 pack or device time stamp a reference picture takes
//                 TimecodeTracker.cpp              counts each picture's timecode from the last that brought one
//     timing      KEL_Unit_Demux_MPEG2_Timing.cpp  24p cadence, durations and descriptions
//
// It runs on the thread that renders it and takes no lock. Payloads are never copied: each output buffer lends the
// demuxer's memory, which goes back to its pool on whichever thread releases the buffer last.

#include <array>
#include <deque>
#include <optional>

#include "Bundle/KELUPublic/OtherBases/KELUOneToManyBase.h"
#include "Bundle/Mpeg2Mux/FrameRateConverter.h"
#include "Bundle/Units/Demux/MPEG2/GroupLists.h"
#include "Bundle/Units/Demux/MPEG2/LossTracker.h"
#include "Bundle/Units/Demux/MPEG2/PESPacketInfo.h"
#include "Bundle/Units/Demux/MPEG2/PictureHeaders.h"
#include "Bundle/Units/Demux/MPEG2/TimecodeSource.h"
#include "Bundle/Units/Demux/MPEG2/TimecodeTracker.h"
#include "Platform/AVC/TSDemuxer.h"
#include "Platform/Host/Buffers.h"
#include "Platform/Host/PacketAttachments.h"

namespace KEL::Unit {

class KELUMPEG2Demux final : public KELUOneToManyBase, private VantaTSDemuxer::Client {
public:
    explicit KELUMPEG2Demux(ComponentInstance& instance);
    ~KELUMPEG2Demux() override;

    using PESPacketInfo = Unit::PESPacketInfo;

private:
    enum StreamType : UInt32 { kVideo = 0, kAudio = 1 };

    struct AvailableBufferInfo {
        Ref<OrbSampleBuffer> buffer;
        StreamType streamType;
    };

    static constexpr std::size_t kRecordCount = 250;
    // Bits that 1080 pseudo-progressive pictures change, from their extension's start code (ISO/IEC 13818-2, 6.2.2.3
    // and 6.2.3.1): progressive_sequence and top_field_first.
    static constexpr std::size_t kProgressiveSequenceByte = 5;
    static constexpr std::byte kProgressiveSequenceBit{0x08};
    static constexpr std::size_t kTopFieldFirstByte = 7;
    static constexpr std::byte kTopFieldFirstBit{0x80};

    // Lifecycle and properties.
    void SetInitialElementMediaTypes() override;
    void Initialize() override;
    void Cleanup() override;
    void Reset() override;
    PropertyInfo GetPropertyInfo(const PropertyAddress& address) override;
    void GetProperty(const PropertyAddress& address, PropertyResult result) override;
    CairnLostAtEnd GetLostAtEnd() const;
    void SetProperty(const PropertyAddress& address, PropertyValue value) override;
    void SetQueueLimit(UInt32 bus, const CairnUnitQueueLimit& suggested) override;
    void DoOneToMany(OrbSampleBuffer* input, UInt32 flags, std::span<const bool> wanted,
                     std::span<RenderedBusInfo> results, bool& pullAgain) override;
    void _Reset();
    void _Cleanup();
    void setupTSDemuxer();

    // Intake.
    void TakeIn(OrbSampleBuffer& input);
    void FeedPackets(OrbSampleBuffer& input, ByteSpan data);
    void OnPESPacket(VantaTSDemuxerPESPacket packet) override;
    void OnFault(VantaTSDemuxerMessage message) override;
    void OnHDV1PackData(const VantaTSDemuxerHDV1PackDataStruct& pack) override { hdv1_PackDataReceiveHandler(pack); }
    void OnHDV2VAUX(const VantaTSDemuxerHDV2VideoFramePackStruct& pack) override { hdv2_VAUXReceiveHandler(pack); }
    Status pesReceiveHandler(VantaTSDemuxerPESPacket& packet);
    void discontinuityReset(bool flush);
    void ReturnRecord(PESPacketInfo* record);
    void CountLost(const PESPacketInfo& record, UInt32 type);
    void NoteGiven(const PESPacketInfo& record);
    Status PassSoundUnderShownPictures(PESPacketInfo& record, VantaTSDemuxerPESPacket& packet);
    Ref<OrbBlockBuffer> LendPayload(Ref<OrbBlockBuffer> payload, bool isVideo) const;
    void flushAvailableBuffersQueue() { mOutputQueue.clear(); }

    // Output.
    Status makePESPacketAvailable(PESPacketInfo& record);
    void makeNoDataMarkerBuffersAvailable(SInt32 reason);

    // Parsing.
    Status preProcessVideoFrame(VantaTSDemuxerPESPacket& packet, PESPacketInfo& record);
    void TakeStreamHeaders(const StreamHeaders& headers);
    Status preProcessAudioPacket(VantaTSDemuxerPESPacket& packet, PESPacketInfo& record);
    static void validateDTSUsingSampleRate(SInt64 dts, SInt64 previousDTS, SInt64 sampleCount, double sampleRate,
                                           double tsRate, SInt64 tolerance, UInt32& flags, bool* repeat);

    // Lists.
    void pushVideoFrameOnList(PESPacketInfo* record);
    void calculateNumberOfFramesInPreviousGroup(UInt32 nextPictureOffset);
    void processLists();
    void flushLists();
    void releaseBuffersOnLists();
    struct AudioReference;
    PESPacketInfo& TakeVideoOffList(const AudioReference& audio);

    // Timecode.
    void hdv1_PackDataReceiveHandler(const VantaTSDemuxerHDV1PackDataStruct& pack);
    void hdv2_VAUXReceiveHandler(const VantaTSDemuxerHDV2VideoFramePackStruct& vaux);
    void resetVAUXLists() { mPendingVAUX.clear(); }
    void matchVAUXDTSToVideoDTS();
    void addVAUXDataToBFrames(const PESPacketInfo& record);
    void addHDV1PackDataToBFrames(const PESPacketInfo& record);
    void TakeTimecodeSource(PESPacketInfo& record);
    void SetUpTimecode(const PESPacketInfo& record);
    void StampTimecode(PESPacketInfo& record);

    // Timing.
    void fixupGroupFor_3_2_Cadence(std::size_t first);
    void fixupVideoES(std::size_t first, UInt32 nextPictureOffset);
    void initializeVideoTimingInfo();
    void initializeAudioTimingInfo(double sampleRate);
    Status processVideoFrame(PESPacketInfo& record, Ref<OrbFormatDescription>& description);
    Status processAudioPacket(PESPacketInfo& record, Ref<OrbFormatDescription>& description);

    // How far the stream has come since it began or was last reset: nothing goes out before an I picture that has a
    // sequence header, and no sound older than that picture.
    enum class SyncGate : UInt8 {
        AwaitingFirstIPicture,  // flags that come before it are dropped
        AwaitingIPicture,       // after a reset, whose flags wait for it
        AwaitingSound,          // pictures pass; sound older than their first is dropped
        Open,
    };

    // What setupTSDemuxer puts back after every reset.
    struct StreamState {
        bool WaitingForIPicture() const {
            return gate == SyncGate::AwaitingFirstIPicture || gate == SyncGate::AwaitingIPicture;
        }

        SInt64 audioSamplesPerPacket = 0;
        UInt64 videoCounter = kNoSequenceNumber;
        UInt64 audioCounter = kNoSequenceNumber;
        SInt64 previousVideoDTS = -1;
        SInt64 mFirstVideoDTS = 0;
        SInt64 previousAudioDTS = -1;
        SInt64 videoDuration = 0;  // of one picture, in 1/180000 s
        double streamFrameRate = 0;
        UInt32 mIOrPToVAUXCounter = 0;
        UInt32 pendingFlags = 0;
        UInt32 pendingAudioFlags = 0;
        UInt32 videoPacketNumber = 0;
        UInt32 audioPacketNumber = 0;
        SInt32 pictureWidth = 0;
        SInt32 pictureHeight = 0;
        SInt32 frameRateCode = -1;
        bool trickPlay = false;
        SyncGate gate = SyncGate::AwaitingFirstIPicture;
        bool cadenceState = false;
        bool lastGroupConverted = false;
        std::optional<bool> lastGroupCadence;  // none before the stream's first group
        bool rateHalving720p = false;
        bool hostTimeSeen = false;
        bool mCheckForVAUX = true;
        bool closedGOP = false;
        bool endFlushed = false;
        // Of each kind, the buffers released while the stream waited for an I picture after it had begun, and the
        // sound left out before a new recording's first picture.
        LossTracker losses;
        bool pictureGivenSinceReset = false;
        OrbSampleTimingInfo audioTiming;
        OrbSampleTimingInfo videoTiming;
        TimecodeSource timecodeSource;
        TimecodeTracker timecode;
    };

    UInt8 mUseDropFrameTimecode = 0;
    bool mDescriptionsReady = false;
    bool mInitialized = false;
    std::unique_ptr<VantaTSDemuxer> mDemuxer;
    // Rewrites the headers of groups shown at another rate than they are coded; a new rate needs a new one.
    struct RateConversion {
        std::unique_ptr<FrameRateConverter> converter;
        SInt32 rate = 0;  // whole pictures a second of the converter, 0 for none
    };
    RateConversion mConversion;
    StreamState mStream;
    Ref<OrbFormatDescription> mCurrentVideoDescription;
    Ref<OrbFormatDescription> mMarkerVideoDescription;
    Ref<OrbFormatDescription> mAudioDescription;

    std::vector<PESPacketInfo> mRecords;
    std::deque<PESPacketInfo*> mRecordPool;
    GroupLists mLists;
    std::deque<VantaTSDemuxerHDV2VideoFramePackStruct> mPendingVAUX;  // at most four, oldest first
    std::deque<AvailableBufferInfo> mOutputQueue;
};

}  // namespace KEL::Unit
