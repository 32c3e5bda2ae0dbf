/*
 * Builds a device with an optional input and output stream, registers them, and lets a test move
 * buffers and count starts by hand. A stream exists only if its capacity is not zero, so the loops
 * skip null, and GetInput and GetOutput need a stream that was asked for. Close unregisters the
 * streams before the device, the reverse of Create.
 */
#include "Support/TestDevices.h"

namespace Cairn::Testing {

Ref<TestDevice> TestDevice::Create(const Options& options) {
    Ref<TestDevice> device = Adopt(new TestDevice);
    const auto formats = [&] { return Array::Create({OrbFormatDescription::CreateMuxed(options.streamType)}); };
    if (options.inputCapacity) device->mInput = Adopt(new Stream(options.inputCapacity, false, formats()));
    if (options.outputCapacity) device->mOutput = Adopt(new Stream(options.outputCapacity, true, formats()));
    device->Register();
    for (Stream* stream : {device->mInput.Get(), device->mOutput.Get()}) {
        if (stream) stream->Register();
    }
    return device;
}

TestDevice::~TestDevice() = default;

void TestDevice::Close() {
    for (Stream* stream : {mInput.Get(), mOutput.Get()}) {
        if (stream) stream->Unregister();
    }
    Unregister();
}

// Needs an output stream. When Take gives null, the client is told nothing.
Ref<OrbSampleBuffer> TestDevice::TakeOne() {
    Ref<OrbSampleBuffer> buffer = mOutput->Take();
    if (buffer) mOutput->Taken(*buffer);
    return buffer;
}

std::vector<CairnDeviceStream*> TestDevice::GetStreams(UInt32 scope) const {
    // Any scope but input picks the output here, so the next line must turn the other scopes away.
    Stream* stream = scope == kCairnDevicePropertyScopeInput ? mInput.Get() : mOutput.Get();
    if (stream && (scope == kCairnDevicePropertyScopeInput || scope == kCairnDevicePropertyScopeOutput)) return {stream};
    return {};
}

void TestDevice::StartStream(CairnDeviceStream& stream) {
    ++static_cast<Stream&>(stream).starts;
}

void TestDevice::StopStream(CairnDeviceStream& stream) {
    ++static_cast<Stream&>(stream).stops;
}

}  // namespace Cairn::Testing
