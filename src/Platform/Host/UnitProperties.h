#pragma once

#include "Platform/Core/Types.h"

namespace Cairn {

// Each property with the type of its value. An object travels as a pointer: lent when it is set, and retained for the
// caller when it is read.
enum PropertyID : UInt32 {
    // Every unit
    kCairnUnitProperty_ClassInfo = 0,               // Dictionary*, the saved state
    kCairnUnitProperty_MakeConnection = 1,          // CairnUnitConnection
    kCairnUnitProperty_RenderEntry = 5,             // CairnRenderProc
    kCairnUnitProperty_CPULoad = 6,                 // float
    kCairnUnitProperty_BusMediaType = 10,           // FourCC
    kCairnUnitProperty_ElementCount = 11,           // UInt32
    kCairnUnitProperty_Latency = 12,                // double, seconds
    kCairnUnitProperty_UIComponentList = 18,        // ComponentDescription[]
    kCairnUnitProperty_TailTime = 20,               // double, seconds
    kCairnUnitProperty_LastRenderError = 22,        // Status; reading clears it
    kCairnUnitProperty_InputCallback = 23,          // CairnRenderCallback
    kCairnUnitProperty_FactoryPresets = 24,         // Array*
    kCairnUnitProperty_RenderQuality = 26,          // SInt32
    kCairnUnitProperty_CurrentPreset = 28,          // CairnUnitPreset, its name lent
    kCairnUnitProperty_ElementName = 30,            // String*
    kCairnUnitProperty_PresentPreset = 36,          // CairnUnitPreset
    kCairnUnitProperty_FormatDescription = 101,     // OrbFormatDescription*
    kCairnUnitProperty_DependentUnits = 304,        // Array* of CairnUnit
    kCairnUnitProperty_FrameDroppingAllowed = 306,  // UInt8
    kCairnUnitProperty_InputRetryLimit = 502,       // UInt32

    // Sources and sinks
    kCairnUnitProperty_Clock = 300,                  // OrbClock*
    kCairnUnitProperty_AvailableFormats = 301,       // Array* of OrbFormatDescription
    kCairnUnitProperty_DeviceID = 302,               // UInt32
    kCairnUnitProperty_RequestRenderCallback = 303,  // CairnRequestRenderCallback
    kCairnUnitProperty_OutputEnabled = 5900,         // UInt8
    kCairnUnitProperty_PullRequested = 5901,         // UInt8
    kCairnUnitProperty_ConsumerCallbacks = 5903,     // CairnConsumerCallbacks
    kCairnUnitProperty_RenderRequested = 6701,       // UInt8
    kCairnUnitProperty_ProducerCallbacks = 6720,     // CairnProducerCallbacks

    // Demultiplexers
    kCairnUnitProperty_ChannelMap = 6476,            // SInt32[]
    kCairnUnitProperty_DVMode = 6486,                // UInt8
    kCairnUnitProperty_DVSilencedSound = 6487,       // CairnDVSilencedSound, read only
    kCairnUnitProperty_LostAtEnd = 6488,             // CairnLostAtEnd, read only
    kCairnUnitProperty_UseDropFrameTimecode = 6770,  // UInt8
    kCairnUnitProperty_SuggestedQueueLimit = 7000,   // CairnUnitQueueLimit
    kCairnUnitProperty_QueueLimit = 7001,            // CairnUnitQueueLimit

    // File inputs
    kCairnUnitProperty_PlaySpeed = 507,          // SInt32
    kCairnUnitProperty_FilePath = 6780,          // String*
    kCairnUnitProperty_PacketSize = 6781,        // UInt32
    kCairnUnitProperty_BytesPerRead = 6782,      // UInt32
    kCairnUnitProperty_ByteStream = 6800,        // OrbByteStream*
    kCairnUnitProperty_BusCountChanged = 6801,   // only announced
    kCairnUnitProperty_TrackMediaTypes = 6802,   // FourCC[]
    kCairnUnitProperty_BusToTrackMap = 6803,     // UInt32[]
    kCairnUnitProperty_DamagedStretches = 6804,  // CairnDamagedStretch[], read only

    // The plug-in input
    kCairnUnitProperty_PlugInMediaSet = 6760,       // Array* of Array of Dictionary
    kCairnUnitProperty_PlugInClientFlag = 6763,     // UInt8
    kCairnUnitProperty_PlugInClientWord = 6765,     // UInt32
    kCairnUnitProperty_PlugInClientPairA = 6767,    // two SInt64
    kCairnUnitProperty_PlugInClientPairB = 6768,    // two SInt64
    kCairnUnitProperty_PlugInCallback = 6771,       // the client's callback record
    kCairnUnitProperty_PlugInCallbackError = 6772,  // Status

    // The video-digitizer input
    kCairnUnitProperty_VDIGDeviceName = 6790,       // String*
    kCairnUnitProperty_VDIGDeviceList = 6791,       // Array* of String
    kCairnUnitProperty_VDIGDeviceListData = 6792,   // device records
    kCairnUnitProperty_SequenceGrabber = 6793,      // the grabber, lent
    kCairnUnitProperty_VDIGExcludedDevices = 6794,  // device records

    // Converters
    kCairnUnitProperty_AudioCompressionOptions = 200,           // Dictionary*
    kCairnUnitProperty_AC3StereoMode = 509,                     // UInt32
    kCairnUnitProperty_ImposedFrameDecodingLatency = 511,       // UInt32, frames
    kCairnUnitProperty_ICMDecompressionOptions = 6300,          // ICMDecompressionSessionOptions*
    kCairnUnitProperty_PixelBufferAttributes = 6301,            // Dictionary*
    kCairnUnitProperty_MaintainSourcePixelAspectRatio = 6302,   // UInt8
    kCairnUnitProperty_CodecType = 6400,                        // FourCC
    kCairnUnitProperty_ICMCompressionOptions = 6401,            // ICMCompressionSessionOptions*
    kCairnUnitProperty_Dimensions = 6402,                       // VideoDimensions
    kCairnUnitProperty_MaximumLatencyBeforeDropping = 6403,     // OrbTime
    kCairnUnitProperty_CoprocessingAllowedToDropFrames = 6404,  // UInt8
    kCairnUnitProperty_CoprocessingQueueSize = 6405,            // UInt32

    // File outputs
    kCairnUnitProperty_WriterThreadActive = 102,           // UInt8
    kCairnUnitProperty_RealTimeGraph = 506,                // UInt8
    kCairnUnitProperty_UnitIsWriting = 508,                // UInt8
    kCairnUnitProperty_FileWritingOptions = 6201,          // Dictionary*
    kCairnUnitProperty_FileWritingControlCallback = 6202,  // FileWritingControlCallback
    kCairnUnitProperty_ExcludedVolumes = 6203,             // Array*

    // Synchronizers
    kCairnUnitProperty_OutputCoordinator = 5906,           // CairnOutputCoordinator*
    kCairnUnitProperty_ClockSourceUnit = 7100,             // CairnUnit*
    kCairnUnitProperty_Timebase = 7101,                    // OrbTimebase*
    kCairnUnitProperty_IsTimebaseMaster = 7102,            // UInt8
    kCairnUnitProperty_SynchronizerDirection = 7104,       // UInt32
    kCairnUnitProperty_VideoSynchronizationMethod = 7140,  // UInt32
    kCairnUnitProperty_UseTimePitch = 7171,                // UInt8
    kCairnUnitProperty_SyncCorrectionAmount = "cora"_4cc,  // OrbTime

    // The video output
    kCairnUnitProperty_AllowedMaximumDecodeMode = 6000,         // UInt32
    kCairnUnitProperty_ClearVisualContextAtTime = 6005,         // OrbTime
    kCairnUnitProperty_ClearVisualContextOnNoDataProxy = 6006,  // UInt8
    kCairnUnitProperty_VisualContext = 6020,                    // QTVisualContext*
    kCairnUnitProperty_DisplayCallback = 6021,                  // a display procedure and its refCon
    kCairnUnitProperty_GraphicsWorld = 6022,                    // a bitmap and a rectangle in it
    kCairnUnitProperty_DeinterlaceFieldMode = 6023,             // UInt32
    kCairnUnitProperty_CodecAccuracy = 6024,                    // UInt32
    kCairnUnitProperty_TimebaseUsage = 6025,                    // UInt32

    // The audio output and the mixer
    kCairnUnitProperty_SyncCheckInterval = 510,    // OrbTime
    kCairnUnitProperty_MasterVolume = 6101,        // float
    kCairnUnitProperty_ChannelVolumes = 6102,      // float[]
    kCairnUnitProperty_LevelMetersEnabled = 6103,  // UInt8
    kCairnUnitProperty_PeakHoldLevels = 6104,      // float[], dB
    kCairnUnitProperty_AveragePowerLevels = 6105,  // float[], dB

    // Multiplexers
    kCairnUnitProperty_DVIsNTSC = 6500,                 // UInt8
    kCairnUnitProperty_DVAudioSampleRate = 6501,        // UInt32
    kCairnUnitProperty_MPEG2MuxOperationMode = 6502,    // UInt32
    kCairnUnitProperty_MPEG2MuxTargetFrameRate = 6503,  // UInt32
};

enum class Scope : UInt32 { Global = 0, Input = 1, Output = 2, Group = 3 };

struct PropertyAddress {
    constexpr PropertyAddress(UInt32 id = 0, Scope scope = Scope::Global, UInt32 element = 0)
        : id(id), scope(scope), element(element) {}

    UInt32 id;
    Scope scope;
    UInt32 element;
};

struct PropertyInfo {
    UInt32 size = 0;
    bool writable = false;
};

}  // namespace Cairn
