/*
 * Makes and reads sample buffers, and drives units either inside a small graph or one call at a
 * time. RunThrough builds a whole graph around one unit, while ScriptedInput and
 * AnnouncementCounter hook into a unit through a callback that carries their own address. Those
 * two must therefore stay in place for as long as the unit may call them.
 */
#include <gtest/gtest.h>

#include "Support/Units.h"

namespace Cairn::Testing {

Ref<OrbSampleBuffer> MakeBuffer(ByteSpan bytes, Ref<OrbFormatDescription> format, UInt64 sequenceNumber,
                                const OrbSampleTimingInfo& timing) {
    return OrbSampleBuffer::Create({.data = OrbBlockBuffer::CreateWithCopy(bytes),
                                    .format = std::move(format),
                                    .numSamples = 1,
                                    .timing = One(timing),
                                    .sizes = One(bytes.size()),
                                    .sequenceNumber = sequenceNumber});
}

// The chunk size must not be 0, or the loop would never advance. Ten bytes in chunks of 4 give
// buffers of 4, 4 and 2 bytes, numbered 0, 1 and 2; no bytes give no buffers.
Buffers MakeChunks(ByteSpan bytes, std::size_t chunkSize, const Ref<OrbFormatDescription>& format) {
    Buffers chunks;
    for (std::size_t at = 0; at < bytes.size(); at += chunkSize) {
        chunks.push_back(MakeBuffer(bytes.subspan(at, std::min(chunkSize, bytes.size() - at)), format, chunks.size()));
    }
    return chunks;
}

Bytes BytesOf(const OrbSampleBuffer& buffer) {
    const OrbBlockBuffer* data = buffer.GetDataBuffer();
    Bytes bytes(data ? data->GetDataLength() : 0);
    // The length is 0 when there is no data buffer, so this test also guards the null pointer.
    if (!bytes.empty()) data->CopyDataBytes(0, bytes);
    return bytes;
}

Bytes BytesOf(const Buffers& buffers) {
    Bytes bytes;
    for (const auto& buffer : buffers) Append(bytes, BytesOf(*buffer));
    return bytes;
}

Buffers RunThrough(UnitKind kind, Buffers input, const std::function<void(CairnUnit&)>& configure, UInt32 bus) {
    Graph graph;
    CairnUnit& unit = graph.Add(kind);
    if (configure) configure(unit);
    graph.Connect(graph.Make<ListProducer>(std::move(input)).GetOutput(), unit);
    const auto& output = graph.Make<Collector>(Port{unit, bus});
    graph.Run();
    // Copies the list of references, so the buffers outlive the local graph.
    return output.buffers;
}

ScriptedInput::ScriptedInput(CairnUnit& unit, UInt32 input) {
    unit.SetProperty({kCairnUnitProperty_InputCallback, Scope::Input, input}, CairnRenderCallback{Render, this});
}

Status ScriptedInput::Render(void* refCon, UInt32, UInt32, UInt32* ioFlags, OrbSampleBuffer** buffer) {
    auto& input = *static_cast<ScriptedInput*>(refCon);
    ++input.mPullCount;

    // Used only once the script is empty: no buffer, no error, and the end flag if End was called.
    // Calling End early thus cuts off nothing already pushed.
    Answer answer{.flags = input.mEnded ? kEndOfStream : 0u};
    if (!input.mScript.empty()) {
        answer = std::move(input.mScript.front());
        input.mScript.pop_front();
    }
    *ioFlags = answer.flags;
    *buffer = answer.buffer.Detach();
    return answer.status;
}

AnnouncementCounter::AnnouncementCounter(CairnUnit& unit, UInt32 id) : mUnit(Retain(&unit)), mID(id) {
    unit.AddPropertyListener(id, Count, this);
}

AnnouncementCounter::~AnnouncementCounter() {
    // Removal names the property and the function but not the object, which is why two counters
    // must not share a unit and property. A destructor is noexcept, so an exception leaving it
    // would end the program.
    CatchStatus([&] { mUnit->RemovePropertyListener(mID, Count); });
}

void AnnouncementCounter::Count(void* refCon, CairnUnit*, UInt32, Scope, UInt32) {
    ++static_cast<AnnouncementCounter*>(refCon)->mCount;
}

void ExpectAnnouncements(UnitKind kind, const std::vector<AnnouncementCase>& cases) {
    for (const AnnouncementCase& c : cases) {
        const Ref<CairnUnit> unit = OpenUnit(kind);
        c.before(*unit);
        int heard = 0;
        {
            // Created after the set-up, so announcements made by `before` are not counted, and
            // gone before the unit closes.
            const AnnouncementCounter counter(*unit, c.id);
            c.set(*unit);
            heard = counter.GetCount();
        }
        EXPECT_EQ(heard, c.heard) << c.what;
        unit->Close();
    }
}

}  // namespace Cairn::Testing
