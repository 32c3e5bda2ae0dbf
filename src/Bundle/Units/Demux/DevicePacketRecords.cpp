/*
 * Reads the per-packet records attached to a buffer once, in the constructor, and afterwards
 * answers by packet index. An absent or malformed attachment leaves the object empty; otherwise
 * the first record's flags alone decide which fields count for the whole buffer. The getters check
 * both that decision and the index, so a caller may ask for a packet past the end.
 * DistrustLengthsPast only withdraws trust, so it belongs before the first use of GetLength.
 */
#include "Bundle/Units/Demux/DevicePacketRecords.h"

#include <cstring>

namespace KEL::Unit {

DevicePacketRecords::DevicePacketRecords(const OrbSampleBuffer& buffer, std::size_t packets, Fields fields,
                                         LogModule& log) {
    using Flag = SkeinlinkPacketInformation::Flag;
    const Data* data = buffer.GetAttachment(kCairnSampleBufferAttachmentKey_SkeinlinkPacketInformation).As<Data>();
    if (!data) return;

    const ByteSpan bytes = data->GetBytes();
    constexpr std::size_t kRecordSize = sizeof(SkeinlinkPacketInformation);
    const std::size_t count = bytes.size() / kRecordSize;
    // Refuses an empty attachment and one that ends in a partial record: with records of n bytes,
    // 2n + 1 bytes give a count of 2, and 2n is not the size.
    if (count == 0 || count * kRecordSize != bytes.size()) {
        KEL_LOG(log, 1, "got error when trying to get length of packet info: %d", kCairnErr_BadSize);
        return;
    }
    if (count != packets) {
        KEL_LOG(log, 1, "invalid number of packet information structures:  %d, not %d", static_cast<int>(count),
                static_cast<int>(packets));
        return;
    }

    SkeinlinkPacketInformation first;
    // Copied out rather than read in place, since the attachment's bytes promise no alignment for
    // the struct.
    std::memcpy(static_cast<void*>(&first), bytes.data(), kRecordSize);
    // Without kRecordValid the record's other flags do not count, and every field ends up
    // untrusted.
    const UInt8 globalFlags = first.flags & Flag::kRecordValid ? first.flags : 0;
    mHostTimeTrusted = globalFlags & Flag::kHostTimeValid;
    if (!mHostTimeTrusted) KEL_LOG(log, 1, "global flags do not specify valid hosttime: 0x%2x", globalFlags);
    if (fields == Fields::HostTime) {
        if (!mHostTimeTrusted) return;
    } else {
        mLengthTrusted = globalFlags & Flag::kPacketLengthValid;
        if (!mLengthTrusted) KEL_LOG(log, 1, "global flags do not specify valid packet length: 0x%2x", globalFlags);
        mDVModeTrusted = globalFlags & Flag::kDVModeValid;
        if (!mDVModeTrusted) KEL_LOG(log, 1, "global flags do not specify valid DV mode: 0x%2x", globalFlags);
    }
    mRecords.resize(count);
    std::memcpy(static_cast<void*>(mRecords.data()), bytes.data(), bytes.size());
}

UInt64 DevicePacketRecords::GetHostTime(std::size_t packet) const {
    return mHostTimeTrusted && packet < mRecords.size() ? mRecords[packet].hostTime : kHostTimeNever;
}

std::optional<std::size_t> DevicePacketRecords::GetLength(std::size_t packet) const {
    if (!mLengthTrusted || packet >= mRecords.size()) return std::nullopt;
    return mRecords[packet].packetLength;
}

std::optional<UInt8> DevicePacketRecords::GetDVMode(std::size_t packet) const {
    if (!mDVModeTrusted || packet >= mRecords.size()) return std::nullopt;
    return mRecords[packet].dvMode;
}

void DevicePacketRecords::DistrustLengthsPast(std::size_t dataLength) {
    std::size_t total = 0;
    // The sum runs over all records, so one oversized length withdraws trust from every length.
    for (const SkeinlinkPacketInformation& record : mRecords) total += record.packetLength;
    if (total > dataLength) mLengthTrusted = false;
}

}  // namespace KEL::Unit
