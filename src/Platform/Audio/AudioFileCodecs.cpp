/*
 * Translates between the formats of audio files and libav's codec numbers, in both directions, by
 * searching two constant tables. PCM is matched on the details of its samples, compressed formats
 * on their format ID. The first matching row wins, so the order of rows decides the answer where
 * several share a codec. A search without a match answers AV_CODEC_ID_NONE, an empty form or 0.
 */
#include "Platform/Audio/AudioFileCodecs.h"

#include <algorithm>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace Cairn::AudioFiles {
namespace {

struct PCMCodec {
    PCMForm form;
    AVCodecID codec;
};

// Each form gives bits, float, big-endian and signed, in that order. The 8-bit codecs have a row
// for either byte order because SameForm compares it even for single bytes.
constexpr PCMCodec kPCMCodecs[] = {
    {{8, false, false, false}, AV_CODEC_ID_PCM_U8},    {{8, false, false, true}, AV_CODEC_ID_PCM_S8},
    {{8, false, true, false}, AV_CODEC_ID_PCM_U8},     {{8, false, true, true}, AV_CODEC_ID_PCM_S8},
    {{16, false, false, true}, AV_CODEC_ID_PCM_S16LE}, {{16, false, true, true}, AV_CODEC_ID_PCM_S16BE},
    {{24, false, false, true}, AV_CODEC_ID_PCM_S24LE}, {{24, false, true, true}, AV_CODEC_ID_PCM_S24BE},
    {{32, false, false, true}, AV_CODEC_ID_PCM_S32LE}, {{32, false, true, true}, AV_CODEC_ID_PCM_S32BE},
    {{32, true, false, true}, AV_CODEC_ID_PCM_F32LE},  {{32, true, true, true}, AV_CODEC_ID_PCM_F32BE},
    {{64, true, false, true}, AV_CODEC_ID_PCM_F64LE},  {{64, true, true, true}, AV_CODEC_ID_PCM_F64BE},
};

struct CompressedCodec {
    FourCC formatID;
    AVCodecID codec;
};

// MP2 stands in two rows: both IDs lead to it, and FormatIDOf answers the earlier,
// kAudioFormatMPEGLayer2.
constexpr CompressedCodec kCompressedCodecs[] = {
    {kAudioFormatMPEGLayer2, AV_CODEC_ID_MP2}, {kAudioFormatMPEG, AV_CODEC_ID_MP2},
    {kAudioFormatMPEGLayer3, AV_CODEC_ID_MP3}, {kAudioFormatAAC, AV_CODEC_ID_AAC},
    {kAudioFormatAC3, AV_CODEC_ID_AC3},        {kAudioFormatALAC, AV_CODEC_ID_ALAC},
    {kAudioFormatAMR, AV_CODEC_ID_AMR_NB},     {"flac"_4cc, AV_CODEC_ID_FLAC},
};

// Float samples are signed whatever their flags say: native float carries no signed-integer flag.
bool SameForm(const PCMForm& a, const PCMForm& b) {
    return a.bits == b.bits && a.isFloat == b.isFloat && a.isBigEndian == b.isBigEndian &&
           (a.isFloat || a.isSigned == b.isSigned);
}

}  // namespace

// Unsigned samples have rows only at 8 bits, so an unsigned 16-bit form gives AV_CODEC_ID_NONE.
int CodecForPCM(const PCMForm& form) {
    const auto found = std::ranges::find_if(kPCMCodecs, [&](const PCMCodec& c) { return SameForm(c.form, form); });
    return found == std::end(kPCMCodecs) ? AV_CODEC_ID_NONE : found->codec;
}

// For the 8-bit codecs this finds the little-endian row, so a big-endian 8-bit form does not come
// back as it went in.
std::optional<PCMForm> PCMFormOf(int codec) {
    const auto found = std::ranges::find(kPCMCodecs, static_cast<AVCodecID>(codec), &PCMCodec::codec);
    return found == std::end(kPCMCodecs) ? std::nullopt : std::optional(found->form);
}

int CodecForCompressed(FourCC formatID) {
    const auto found = std::ranges::find(kCompressedCodecs, formatID, &CompressedCodec::formatID);
    return found == std::end(kCompressedCodecs) ? AV_CODEC_ID_NONE : found->codec;
}

FourCC FormatIDOf(int codec) {
    if (PCMFormOf(codec)) return kAudioFormatLinearPCM;
    // This codec and the next are named in this direction only: they have no row in the table, so
    // CodecForCompressed does not lead back to them.
    if (codec == AV_CODEC_ID_MP1) return "mpg1"_4cc;
    if (codec == AV_CODEC_ID_AMR_WB) return "sawb"_4cc;
    const auto found = std::ranges::find(kCompressedCodecs, static_cast<AVCodecID>(codec), &CompressedCodec::codec);
    return found == std::end(kCompressedCodecs) ? 0 : found->formatID;
}

}  // namespace Cairn::AudioFiles
