#pragma once

// The records that a device hangs on a buffer of muxed source packets, one for each packet in their order, as both
// demultiplexers read them. The first record's flags say which fields hold for the whole buffer; a malformed or
// mismatched array costs only its records, with a log line, and never the buffer.

#include <vector>

#include "Bundle/Utility/Logging.h"
#include "Platform/Core/HostTime.h"
#include "Platform/Host/PacketAttachments.h"
#include "Platform/MediaCore/SampleBuffer.h"

namespace KEL::Unit {

class DevicePacketRecords {
public:
    enum class Fields {
        HostTime,   // the transport-stream demultiplexer's: without trusted host times it keeps no records
        AllOfThem,  // host time, length and DV mode, each as far as it is trusted
    };

    // `packets` is the number of source packets in the buffer's data. Untrusted fields are logged once each, in the
    // unit's own module.
    DevicePacketRecords(const OrbSampleBuffer& buffer, std::size_t packets, Fields fields, LogModule& log);

    bool IsEmpty() const { return mRecords.empty(); }
    // kHostTimeNever unless the host times are trusted.
    UInt64 GetHostTime(std::size_t packet) const;
    // Empty unless the lengths are trusted.
    std::optional<std::size_t> GetLength(std::size_t packet) const;
    // Empty unless the DV modes are trusted.
    std::optional<UInt8> GetDVMode(std::size_t packet) const;
    // Lengths that, added up, run past the data are not believed.
    void DistrustLengthsPast(std::size_t dataLength);

private:
    std::vector<SkeinlinkPacketInformation> mRecords;
    bool mHostTimeTrusted = false;
    bool mLengthTrusted = false;
    bool mDVModeTrusted = false;
};

}  // namespace KEL::Unit
