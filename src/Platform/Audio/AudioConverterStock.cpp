/*
 * Holds finished output and gives it out oldest first, as PCM frames when the stock was made with
 * a form and as whole packets otherwise. PCM is used up by advancing one frame position common to
 * all buffers, and the bytes behind it are erased later; packets leave the queue as they are
 * copied.
 */
#include "Platform/Audio/AudioConverterStock.h"

#include <algorithm>
#include <cstring>

namespace Cairn::AudioConversion {
namespace {

// Frames read from the front are dropped once the stock runs dry, or once this many have piled up.
constexpr std::size_t kLargestReadPCM = 65'536;

}  // namespace

// The vectors exist from the start, since Count reads the first one even before anything is added.
OutputStock::OutputStock(const std::optional<PCMForm>& pcm) : mForm(pcm) {
    if (mForm) mPCM.resize(mForm->BufferCount());
}

UInt32 OutputStock::Count() const {
    if (!mForm) return UInt32(mPackets.size());
    // The first buffer speaks for all, so every buffer must grow by the same number of frames.
    // With 4-byte frames, 400 bytes and 30 frames read, 70 remain.
    return UInt32(mPCM[0].size() / mForm->BytesPerBufferFrame() - mPCMRead);
}

UInt32 OutputStock::TakeInto(AudioBufferList& output, UInt32 produced, UInt32 capacity,
                             std::span<AudioStreamPacketDescription> descriptions, std::size_t& byteOffset,
                             UInt32 framesPerPacket) {
    // Also keeps the unsigned `capacity - produced` from wrapping round.
    if (produced >= capacity) return 0;
    if (mForm) return TakePCMInto(output, produced, capacity - produced);

    UInt32 taken = 0;
    const MutableByteSpan bytes = output[0].mData;
    // A packet that does not fit stays at the front and ends the loop, so a smaller one behind it
    // never overtakes it.
    while (produced + taken < capacity && !mPackets.empty() &&
           mPackets.front().bytes.size() <= bytes.size() - byteOffset) {
        const EncodedPacket& packet = mPackets.front();
        std::memcpy(bytes.data() + byteOffset, packet.bytes.data(), packet.bytes.size());
        if (!descriptions.empty()) {
            descriptions[produced + taken] = {
                .mStartOffset = SInt64(byteOffset),
                .mVariableFramesInPacket = packet.frames == framesPerPacket ? 0 : packet.frames,
                .mDataByteSize = UInt32(packet.bytes.size())};
        }
        byteOffset += packet.bytes.size();
        mPackets.pop_front();
        ++taken;
    }
    return taken;
}

UInt32 OutputStock::TakePCMInto(AudioBufferList& output, UInt32 produced, UInt32 wanted) {
    const std::size_t frameBytes = mForm->BytesPerBufferFrame();
    const UInt32 taken = std::min(wanted, Count());
    if (taken == 0) return 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        std::memcpy(output[i].mData.data() + produced * frameBytes, mPCM[i].data() + mPCMRead * frameBytes,
                    taken * frameBytes);
    }
    mPCMRead += taken;
    // Erasing shifts all that remains to the front, so small reads only move the position. The
    // position returns to 0 together with the erasure, or Count would subtract those frames twice.
    if (Count() == 0 || mPCMRead >= kLargestReadPCM) {
        for (std::vector<std::byte>& buffer : mPCM)
            buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(mPCMRead * frameBytes));
        mPCMRead = 0;
    }
    return taken;
}

// Empties each vector but keeps their number, so the stock can be filled again.
void OutputStock::Clear() {
    for (std::vector<std::byte>& buffer : mPCM) buffer.clear();
    mPCMRead = 0;
    mPackets.clear();
}

}  // namespace Cairn::AudioConversion
