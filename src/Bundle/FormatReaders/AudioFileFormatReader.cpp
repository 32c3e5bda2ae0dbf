/*
 * Presents an audio file, read through a byte stream, as one track of packets that cursors step
 * over and turn into sample buffers. CreateFromStream must run first: it opens the file and sets
 * the format, timescale and packets per buffer that the other methods use. A cursor holds a
 * reference to the reader and a packet number, and leaves to the reader the mapping between
 * packets and frames, which is plain arithmetic unless FramesVary. The packet count is found on
 * first use and then kept.
 */
#include "Bundle/FormatReaders/AudioFileFormatReader.h"

#include <cstdio>

#include "Platform/Core/Bytes.h"
#include "Platform/Core/Preferences.h"

namespace KEL::FormatReaders {
namespace {

constexpr SInt64 kAMRHeaderSize = 6;  // "#!AMR\n"
// 20 ms at the 8 kHz of narrowband AMR.
constexpr UInt32 kAMRFramesPerFrame = 160;

// The text "TRUE" or "true", or a Boolean true; anything else is off. Read once.
bool EstimateDurationIsOn() {
    static const bool isOn = [] {
        const Value value = GetPreference("MediaCore.estimate_duration");
        if (const std::optional<std::string> text = value.AsString()) return *text == "TRUE" || *text == "true";
        return value.AsBoolean().value_or(false);
    }();
    return isOn;
}

}  // namespace

// Gives about half a second of packets: for PCM at 44100, with one frame in a packet, 22050. The
// result is 0 if the packet length is not fixed, and can be 0 for a packet longer than the half
// second; the cursor's CreateSampleBuffer then works out a number for the place it is at.
UInt32 AudioPacketsPerBuffer(SInt32 timescale, UInt32 framesPerPacket) {
    if (framesPerPacket == 0) return 0;
    UInt32 half = static_cast<UInt32>(timescale / 2);
    // A bitwise AND, which rounds up whenever the half second shares a bit with the packet.
    const UInt32 shared = half & framesPerPacket;
    if (shared != 0) half += framesPerPacket - shared;
    return half / framesPerPacket;
}

// One sample is one packet here, and decode order is presentation order, so a single packet number
// serves for both kinds of step and both time stamps.
class AudioFileFormatReader::Cursor final : public OrbSampleCursor {
public:
    Cursor(Ref<AudioFileFormatReader> reader, SInt64 packet) : mReader(std::move(reader)), mPacket(packet) {}

    bool Offers(OrbSampleCursorOperation operation) const override {
        return operation != OrbSampleCursorOperation::GetChunkDetails;
    }

    Ref<OrbSampleCursor> Copy() const override { return MakeRef<Cursor>(mReader, mPacket); }

    void StepInDecodeOrder(SInt32 steps) override {
        const SInt64 target = mPacket + steps;
        // The cursor is put on the last packet before the throw, so it still stands on a packet
        // when the caller catches the error. Of 10 packets, a step of 3 from packet 8 leaves it on
        // 9 and throws; a step of -20 stops at 0 without an error.
        if (steps > 0 && !mReader->PacketIsValid(target)) {
            mPacket = mReader->GetLastPacket();
            Throw(kOrbErr_NoMoreSamples);
        }
        mPacket = std::max<SInt64>(target, 0);
    }
    void StepInPresentationOrder(SInt32 steps) override { StepInDecodeOrder(steps); }

    SInt32 CompareInDecodeOrder(const OrbSampleCursor& other) const override {
        // The cast to a reference throws if the other cursor is of another class.
        const SInt64 that = dynamic_cast<const Cursor&>(other).mPacket;
        return mPacket < that ? -1 : mPacket > that ? 1 : 0;
    }

    OrbTime GetPresentationTimeStamp() const override {
        return OrbTime::Make(mReader->FrameOfPacket(mPacket), mReader->mTimescale);
    }
    OrbTime GetDecodeTimeStamp() const override { return GetPresentationTimeStamp(); }
    OrbTime GetDuration() const override {
        return OrbTime::Make(mReader->FramesInPacket(mPacket), mReader->mTimescale);
    }

    std::vector<OrbByteRange> GetSampleLocation() const override {
        const AudioStreamBasicDescription& format = mReader->mFormat;
        const SInt64 dataOffset = mReader->mFile->GetDataOffset();
        // Packets of one size are found by multiplying: with the data at byte 44 and 4 bytes a
        // packet, packet 100 is at 444. For other packets the file has to be asked.
        if (format.mBytesPerPacket != 0) {
            return {{dataOffset + mPacket * format.mBytesPerPacket, format.mBytesPerPacket}};
        }
        const std::vector<AudioStreamPacketDescription> packets = mReader->mFile->GetPacketDescriptions(mPacket, 1);
        Require(!packets.empty(), kOrbErr_NoMoreSamples);
        return {{dataOffset + packets[0].mStartOffset, packets[0].mDataByteSize}};
    }

    Ref<OrbSampleBuffer> CreateSampleBuffer(SInt32 maximumSampleCount, const OrbSampleCursor* end) const override {
        SInt64 maximum = maximumSampleCount;
        // The end cursor's own packet is left out. From packet 10 to an end at 15, a maximum of 0
        // becomes 5, and a maximum of 3 stays 3.
        if (end) {
            const SInt64 untilEnd = dynamic_cast<const Cursor&>(*end).mPacket - mPacket;
            if (maximum < 1 || maximum > untilEnd) maximum = untilEnd;
        }
        SInt64 perBuffer = mReader->mPacketsPerBuffer;
        if (perBuffer < 1) {
            // Packets that vary: those that begin within the next half second, and at least this one.
            const SInt64 frame = mReader->FrameOfPacket(mPacket) + mReader->mTimescale / 2;
            perBuffer = std::max<SInt64>(mReader->PacketOfFrame(frame) - mPacket, 1);
        }
        // A maximum of zero or less means that the caller set none. A larger one than the half
        // second's share is cut to that share, so a caller may get fewer packets than it asked for
        // and has to step by the number it got.
        const SInt64 count = (maximum <= 0 || maximum > perBuffer) ? perBuffer : maximum;
        return mReader->CreateSampleBuffer(mPacket, static_cast<UInt32>(count));
    }

    Value CopyProperty(Key key) const override {
        // The AMR fields are filled in only for AMR files, and either can be 0 even then; as both
        // are divisors below, a 0 must be turned away here.
        if (key != kOrbSampleCursorProperty_PlayableHorizon || mReader->mAMRFrameSize == 0 ||
            mReader->mAMRFramesPerPacket == 0) {
            Throw(kOrbErr_PropertyNotSupported);
        }
        // Works from the length that the stream reports at this call and not from the kept packet
        // count. A length of 3206 with 32-byte frames, one to a packet, gives 100 packets; a
        // stream that reports none counts as a bare header, with 0.
        const std::optional<SInt64> length = mReader->mStream->CopyProperty(kOrbByteStreamProperty_Length).AsInteger();
        const SInt64 packets =
            (length.value_or(kAMRHeaderSize) - kAMRHeaderSize) / mReader->mAMRFrameSize / mReader->mAMRFramesPerPacket;
        const SInt64 frames = (packets - mPacket + 1) * mReader->mAMRFramesPerPacket * kAMRFramesPerFrame;
        return OrbTime::Make(frames, mReader->mTimescale).CopyAsDictionary();
    }

    SInt64 GetPacket() const { return mPacket; }

    std::string CopyDebugDescription() const override {
        char text[96];
        std::snprintf(text, sizeof text, "<OrbFormatReader_AudioFile_SampleCursor %p>{ curPacketNum %lld }",
                      static_cast<const void*>(this), static_cast<long long>(mPacket));
        return text;
    }

private:
    Ref<AudioFileFormatReader> mReader;
    SInt64 mPacket;  // 64 bits: a long PCM file has more packets than 32 bits count
};

class AudioFileFormatReader::CursorService final : public OrbSampleCursorService {
public:
    explicit CursorService(Ref<AudioFileFormatReader> reader) : mReader(std::move(reader)) {}

    OrbCursorPlacement CreateCursorAtPresentationTimeStamp(OrbTime time) override {
        // Rounding down finds the packet that is sounding at that time: 0.1 s at 48000 is frame
        // 4800, which with 1024 frames a packet lies in packet 4.
        const OrbTime frame = time.ConvertScale(mReader->mTimescale, Rounding::TowardZero);
        // A time before the first sample finds the first packet.
        const SInt64 packet = mReader->PacketOfFrame(std::max<SInt64>(frame.value, 0));
        return {.cursor = MakeRef<Cursor>(mReader, std::max<SInt64>(packet, 0)),
                .timeIsBeforeFirstSample = time.value < 0,
                .timeIsAfterLastSample = !mReader->PacketIsValid(packet)};
    }
    OrbCursorPlacement CreateCursorNearPresentationTimeStamp(OrbTime time) override {
        return CreateCursorAtPresentationTimeStamp(time);
    }
    Ref<OrbSampleCursor> CreateCursorAtFirstSampleInDecodeOrder() override { return MakeRef<Cursor>(mReader, 0); }
    Ref<OrbSampleCursor> CreateCursorAtLastSampleInDecodeOrder() override {
        return MakeRef<Cursor>(mReader, mReader->GetLastPacket());
    }

    std::string CopyDebugDescription() const override {
        char text[96];
        std::snprintf(text, sizeof text, "<OrbFormatReader_AudioFile_CursorService %p>{ samplerate %d }",
                      static_cast<const void*>(this), static_cast<int>(mReader->mTimescale));
        return text;
    }

private:
    Ref<AudioFileFormatReader> mReader;
};

AudioFileFormatReader::AudioFileFormatReader(OrbByteStream& stream) : mStream(Retain(&stream)) {}

std::string AudioFileFormatReader::CopyDebugDescription() const {
    return "\tOrbAudioFileFormatReader: stream<" + mStream->CopyDebugDescription() + ">";
}

Ref<OrbFormatReader> AudioFileFormatReader::CreateFromStream(OrbByteStream& stream) {
    const Ref<AudioFileFormatReader> reader = Adopt(new AudioFileFormatReader(stream));
    // The callbacks outlive this call inside mFile, so they hold a reference of their own and not
    // the caller's.
    const Ref<OrbByteStream> source = Retain(&stream);
    reader->mFile = AudioFileReader::OpenWithCallbacks(
        {.read =
             [source](SInt64 position, MutableByteSpan buffer) {
                 std::size_t got = 0;
                 // The end of the stream becomes a short or zero count, which is how the callback
                 // reports it. Any other failure is thrown on, or a broken read would pass for the
                 // end of the file.
                 const Status status = CatchStatus([&] { got = source->Read(position, buffer); });
                 if (status != kNoErr && status != kOrbErr_EndOfStream) Throw(status);
                 return got;
             },
         .getSize = [source] { return source->CopyProperty(kOrbByteStreamProperty_Length).AsInteger().value_or(0); }});
    reader->mFormat = reader->mFile->GetDataFormat();
    // The rate becomes the timescale of all times given out, so zero or less is refused before it
    // is used. The cast drops a fraction: 11025.5 becomes 11025.
    Require(reader->mFormat.mSampleRate > 0, kErr_Param);
    reader->mTimescale = static_cast<SInt32>(reader->mFormat.mSampleRate);
    reader->mPacketsPerBuffer = AudioPacketsPerBuffer(reader->mTimescale, reader->mFormat.mFramesPerPacket);
    reader->mDescription = OrbFormatDescription::CreateAudio(reader->mFormat, reader->mFile->GetChannelLayout(),
                                                             reader->mFile->GetMagicCookie());
    if (reader->mFormat.mFormatID == kAudioFormatAMR) {
        std::byte header[1];
        std::size_t got = 0;
        CatchStatus([&] { got = stream.Read(kAMRHeaderSize, header); });
        // Bits 3 to 6 of the first frame's header byte are its type, which picks the size: 0x3C
        // shifted by 3 is 7, entry 7. That one frame stands for the whole file, and 32 is assumed
        // if the byte cannot be read.
        reader->mAMRFrameSize = got == 1 ? kAmrFrameSizes[(ToUInt8(header[0]) >> 3) & 15] : 32;
        reader->mAMRFramesPerPacket = reader->mFormat.mFramesPerPacket / kAMRFramesPerFrame;
    }
    return reader;
}

OrbTrackInfo AudioFileFormatReader::GetTrackInfo(SInt32 index) const {
    Require(index == 0, kOrbErr_TrackNotFound);
    return {kTrackID, kMediaType_Audio};
}

Value AudioFileFormatReader::CopyTrackProperty(OrbTrackID track, Key key) {
    Require(track == kTrackID, kOrbErr_TrackNotFound);
    if (key == kOrbTrackProperty_FormatDescription) return mDescription;
    if (key == kOrbTrackProperty_Timescale) return mTimescale;
    Throw(kOrbErr_PropertyNotSupported);
}

Ref<OrbSampleCursorService> AudioFileFormatReader::CopySampleCursorServiceForTrack(OrbTrackID) {
    // The service takes a reference, and so does each cursor it makes, so the reader lives as long
    // as any of them.
    return MakeRef<CursorService>(Retain(this));
}

Value AudioFileFormatReader::CopyProperty(Key key) {
    if (key != kOrbFormatReaderProperty_Duration) Throw(kOrbErr_PropertyNotSupported);
    return OrbTime::Make(GetFrameCount(), mTimescale).CopyAsDictionary();
}

bool AudioFileFormatReader::Equals(const Object& other) const {
    const auto* reader = dynamic_cast<const AudioFileFormatReader*>(&other);
    return reader && reader->mStream == mStream;
}

SInt64 AudioFileFormatReader::GetPacketCount() {
    if (mPacketCount) return *mPacketCount;
    if (mFormat.mFormatID != kAudioFormatAMR) std::fputs("bzzt: we need the packet and frame count already\n", stderr);
    // An estimate is made only where packets differ in size but have a fixed number of frames, as
    // a duration can then be turned into packets.
    if (EstimateDurationIsOn() && mFormat.mBytesPerPacket == 0 && mFormat.mFramesPerPacket != 0) {
        const double framesPerPacket = mFormat.mFramesPerPacket;
        if (const std::optional<double> seconds = mFile->GetEstimatedDuration()) {
            // Adding framesPerPacket - 1 rounds up, so that a last packet in part still counts: 10
            // s at 44100 with 1152 frames a packet is 382.8 packets, and gives 383.
            const auto packets =
                static_cast<SInt64>((mFormat.mSampleRate * *seconds + (framesPerPacket - 1)) / framesPerPacket);
            // An estimate that comes to no packets is dropped, and the file's own count is used.
            if (packets > 0) {
                mPacketCountIsEstimate = true;
                return *(mPacketCount = packets);
            }
        }
    }
    return *(mPacketCount = mFile->GetPacketCount());
}

bool AudioFileFormatReader::PacketIsValid(SInt64 packet) {
    if (packet < 0) return false;
    // Must come before the flag is tested, because the first count is what sets
    // mPacketCountIsEstimate.
    const SInt64 count = GetPacketCount();
    // An estimate may be short or long: the packets themselves tell.
    if (mPacketCountIsEstimate) return !mFile->GetPacketDescriptions(packet, 1).empty();
    return packet < count;
}

SInt64 AudioFileFormatReader::GetFrameCount() {
    const SInt64 packets = GetPacketCount();
    // A PCM packet is one frame.
    if (mFormat.IsPCM()) return packets;
    // An estimated count may not name a real last packet, so its description is not looked up; all
    // packets are taken as full.
    if (mPacketCountIsEstimate) return packets * mFormat.mFramesPerPacket;
    if (packets == 0) return 0;
    const std::vector<AudioStreamPacketDescription> last = mFile->GetPacketDescriptions(packets - 1, 1);
    // The last packet's own length wins over the format's, as it may be shorter: one that starts
    // at frame 405504 and has 1000 frames makes 406504 in all.
    const UInt32 lastFrames = !last.empty() && last[0].mVariableFramesInPacket != 0 ? last[0].mVariableFramesInPacket
                                                                                    : mFormat.mFramesPerPacket;
    return FrameOfPacket(packets - 1) + lastFrames;
}

SInt64 AudioFileFormatReader::FrameOfPacket(SInt64 packet) const {
    return FramesVary() ? mFile->GetFrameOfPacket(packet) : packet * mFormat.mFramesPerPacket;
}

UInt32 AudioFileFormatReader::FramesInPacket(SInt64 packet) const {
    if (!FramesVary()) return mFormat.mFramesPerPacket;
    const std::vector<AudioStreamPacketDescription> described = mFile->GetPacketDescriptions(packet, 1);
    // A packet without a frame count of its own would get a duration of zero, so it is an error.
    Require(!described.empty() && described[0].mVariableFramesInPacket != 0, kErr_Param);
    return described[0].mVariableFramesInPacket;
}

SInt64 AudioFileFormatReader::PacketOfFrame(SInt64 frame) {
    // A frame past the end finds the packet after the last, which is no packet.
    if (FramesVary()) return mFile->GetPacketOfFrame(frame).mPacket;
    const SInt64 packet = frame / mFormat.mFramesPerPacket;
    // With a fixed length, a frame past the end is brought back to the last packet, unlike above.
    // At 1024 frames a packet, frame 2500 is in packet 2.
    if (PacketIsValid(packet)) return packet;
    return GetLastPacket();
}

// Settles how many packets there are to read, reads them into one block, then describes them: a
// single size or timing entry where that value is fixed, an entry for each packet where it varies.
// Failing to get even one packet throws.
Ref<OrbSampleBuffer> AudioFileFormatReader::CreateSampleBuffer(SInt64 packet, UInt32 count) {
    const bool constantSize = mFormat.mBytesPerPacket != 0;
    std::vector<AudioStreamPacketDescription> descriptions;
    std::size_t total = 0;
    if (!constantSize || FramesVary()) {
        descriptions = mFile->GetPacketDescriptions(packet, count);
        // The file may describe fewer packets than were asked for, near its end for instance, so
        // the count follows the descriptions.
        count = static_cast<UInt32>(descriptions.size());
    }
    if (constantSize) {
        // 23 packets wanted at packet 90 of 100 become 10. The max turns a start past the end into
        // 0 packets, which the check below refuses.
        const SInt64 left = std::max<SInt64>(GetPacketCount() - packet, 0);
        count = static_cast<UInt32>(std::min<SInt64>(count, left));
        total = std::size_t{count} * mFormat.mBytesPerPacket;
    } else {
        for (const AudioStreamPacketDescription& d : descriptions) total += d.mDataByteSize;
    }
    Require(count > 0, kOrbErr_NoMoreSamples);

    const Ref<OrbBlockBuffer> block = OrbBlockBuffer::Create(total);
    const UInt32 read = mFile->ReadPackets(packet, count, block->GetDataPointer());
    Require(read > 0, kOrbErr_NoMoreSamples);
    // What was not read is left out, so that no buffer holds bytes that were never written.
    std::size_t length = total;
    if (read < count) {
        count = read;
        // Timing and sizes are built from the descriptions further down, so these must shrink with
        // the count.
        descriptions.resize(std::min<std::size_t>(descriptions.size(), read));
        length = constantSize ? std::size_t{read} * mFormat.mBytesPerPacket : 0;
        for (const AudioStreamPacketDescription& d : descriptions) length += d.mDataByteSize;
    }
    const Ref<OrbBlockBuffer> data =
        length == total ? block : OrbBlockBuffer::CreateWithBufferReference(*block, 0, length);
    std::vector<OrbSampleTimingInfo> timing;
    SInt64 frame = FrameOfPacket(packet);
    if (FramesVary()) {
        for (const AudioStreamPacketDescription& d : descriptions) {
            // A length of 0 would give this packet and the next the same time stamp.
            Require(d.mVariableFramesInPacket != 0, kErr_Param);
            timing.push_back({.duration = OrbTime::Make(d.mVariableFramesInPacket, mTimescale),
                              .presentationTimeStamp = OrbTime::Make(frame, mTimescale)});
            // Each packet starts where the one before it ended, so the file is asked for the first
            // start only.
            frame += d.mVariableFramesInPacket;
        }
    } else {
        timing.push_back({.duration = OrbTime::Make(mFormat.mFramesPerPacket, mTimescale),
                          .presentationTimeStamp = OrbTime::Make(frame, mTimescale)});
    }
    std::vector<std::size_t> sizes;
    if (constantSize) {
        sizes.push_back(mFormat.mBytesPerPacket);
    } else {
        for (const AudioStreamPacketDescription& d : descriptions) sizes.push_back(d.mDataByteSize);
    }
    const Ref<OrbSampleBuffer> buffer = OrbSampleBuffer::Create(
        {.data = data, .format = mDescription, .numSamples = count, .timing = timing, .sizes = sizes});
    // By now count is the number of packets read, so the trim is measured against the buffer's
    // real end.
    MarkTrimmedFrames(*buffer, FrameOfPacket(packet), FrameOfPacket(packet) + FramesOfPackets(packet, count));
    return buffer;
}

SInt64 AudioFileFormatReader::FramesOfPackets(SInt64 packet, UInt32 count) const {
    if (!FramesVary()) return SInt64{count} * mFormat.mFramesPerPacket;
    // The difference of two start frames is the sum of the lengths between them, without reading
    // the descriptions again.
    return mFile->GetFrameOfPacket(packet + count) - mFile->GetFrameOfPacket(packet);
}

// Notes how many frames of the buffer lie outside the valid sound, before its start or after its
// end. With 2112 priming and 44100 valid frames the sound ends at 46212: a buffer of frames 0 to
// 23552 gets 2112 at its start, and one of 45056 to 47104 gets 892 at its end.
void AudioFileFormatReader::MarkTrimmedFrames(OrbSampleBuffer& buffer, SInt64 first, SInt64 end) {
    if (mFormat.IsPCM()) return;
    const std::optional<AudioFilePacketTableInfo> table = mFile->GetPacketTableInfo();
    if (!table) return;
    const SInt64 soundStart = table->primingFrames;
    const SInt64 soundEnd = soundStart + table->validFrames;
    const SInt64 frames = end - first;
    const SInt64 atStart = std::clamp<SInt64>(soundStart - first, 0, frames);
    // The limit is what the start has left over, so no frame is trimmed twice and the two together
    // never exceed the buffer.
    const SInt64 atEnd = std::clamp<SInt64>(end - soundEnd, 0, frames - atStart);
    if (atStart > 0) buffer.SetAttachment(kOrbSampleBufferAttachmentKey_TrimFramesAtStart, atStart);
    if (atEnd > 0) buffer.SetAttachment(kOrbSampleBufferAttachmentKey_TrimFramesAtEnd, atEnd);
}

}  // namespace KEL::FormatReaders
