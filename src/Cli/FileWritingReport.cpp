/*
 * Puts a file output's history and a demultiplexer's counts of lost or silenced sound into English
 * for the console. The Describe functions only build text, and those for losses, left-out buffers
 * and silence give an empty string when there is nothing to tell; the Report functions fetch the
 * data and print what is not empty. A history goes through DescribeFileWriting, which words its
 * stops in order and then the totals. Counts of losses are reshaped into tallies first, so that
 * DescribeLost words them all alike.
 */
#include "Cli/FileWritingReport.h"

#include <algorithm>
#include <cmath>

#include "Cli/Console.h"
#include "Platform/Host/Buffers.h"

namespace Cairn::Cli {
namespace {

// The order of the rows is the order of the words in the text, whatever the values of the flags.
constexpr struct {
    UInt32 flag;
    const char* words;
} kDiscontinuityWords[] = {
    {kDiscontinuity_Error, "a codec or the stream reported an error"},
    {kDiscontinuity_TimecodeJump, "the timecode jumped"},
    {kDiscontinuity_PacketError, "packets were damaged"},
    {kDiscontinuity_StreamBreak, "the stream broke off"},
    {kDiscontinuity_UnusableFormat, "the format could not be used"},
    {kDiscontinuity_Resynchronized, "the stream was synchronised again"},
    {kDiscontinuity_DataLost, "data was lost"},
    {kDiscontinuity_InputDropped, "input was dropped"},
    {kDiscontinuity_DecodeTimeJump, "the audio time jumped"},
    {kDiscontinuity_GOPMark, "a group of pictures began"},
    {kDiscontinuity_ForcedClientSync, "the stream was forced into step"},
    {kDiscontinuity_TrickPlay, "the deck was winding or pausing"},
    {kDiscontinuity_NoDataMarker, "the source had nothing to give"},
    {kDiscontinuity_FormatChanged, "the format changed"},
    {kDiscontinuity_TimebaseJumped, "the time base jumped"},
    {kDiscontinuity_Soft, "the source passed on a break"},
    {kDiscontinuity_SleepWake, "the machine slept"},
};

std::string CauseOf(const FileWritingEvent& event) {
    switch (event.cause) {
    case FileWritingEvent::Cause::Discontinuity: return DescribeDiscontinuity(event.discontinuityFlags);
    case FileWritingEvent::Cause::IncompatibleBuffer: return "the format changed";
    case FileWritingEvent::Cause::OutOfDiskSpace: return "the disk is full";
    case FileWritingEvent::Cause::MaximumFileSize: return "the file reached its largest size";
    case FileWritingEvent::Cause::MaximumDuration: return "the recording reached its longest duration";
    case FileWritingEvent::Cause::Requested: return "";
    }
    return "";
}

}  // namespace

std::string DescribeDiscontinuity(UInt32 flags) {
    std::string text;
    for (const auto& [flag, words] : kDiscontinuityWords) {
        if (!(flags & flag)) continue;
        if (!text.empty()) text += ", ";
        text += words;
        // A named bit is cleared, so that what is left after the loop is only the bits without a
        // row.
        flags &= ~flag;
    }
    // Flags of 0 come here too, so the text is never empty: 0 gives "a break of kind 0x0".
    // Leftover bits after named ones follow a comma.
    if (flags != 0 || text.empty()) {
        char unknown[48];
        std::snprintf(unknown, sizeof unknown, "%sa break of kind 0x%x", text.empty() ? "" : ", ", flags);
        text += unknown;
    }
    return text;
}

std::string DescribeWhen(const FileWritingEvent& event) {
    const OrbTime& at = event.time.IsNumeric() ? event.time : event.recorded;
    // The order of the arguments counts: against a NaN, std::max gives back its first one, so such
    // a time reads as 0, as a negative one does.
    const double seconds = std::max(0.0, at.GetSeconds());
    // Rounded once, before the split, so that a carry reaches every field: 59.9996 s becomes 60000
    // ms and reads "0:01:00.000", where rounding the seconds alone would give "0:00:60.000".
    const auto milliseconds = static_cast<long long>(std::llround(seconds * 1000));
    char text[64];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", milliseconds / 3600000, milliseconds / 60000 % 60,
                  milliseconds / 1000 % 60, milliseconds % 1000);
    std::string when = text;
    if (event.timecode && (event.timecode->mFlags & kSMPTETimeValid)) {
        const SMPTETime& code = *event.timecode;
        // Drop-frame timecode has a semicolon before its frames, by custom.
        const bool drop = code.mType == kSMPTETimeType30Drop || code.mType == kSMPTETimeType2997Drop ||
                          code.mType == kSMPTETimeType60Drop || code.mType == kSMPTETimeType5994Drop;
        std::snprintf(text, sizeof text, " (timecode %02d:%02d:%02d%c%02d)", code.mHours, code.mMinutes, code.mSeconds,
                      drop ? ';' : ':', code.mFrames);
        when += text;
    }
    return when;
}

namespace {

std::string Some(UInt64 count, const char* one, const char* many, const OrbTime* duration) {
    std::string text = std::to_string(count) + " " + (count == 1 ? one : many);
    // A tally whose time is unknown or zero is told by its count alone, as are buffers of mixed
    // kinds, which pass a null duration.
    if (duration && duration->IsNumeric() && duration->value > 0) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, " (%.3f s)", duration->GetSeconds());
        text += seconds;
    }
    return text;
}

}  // namespace

std::string DescribeLost(const FileWritingTally& pictures, const FileWritingTally& sound) {
    std::string text;
    if (pictures.buffers > 0) text = Some(pictures.buffers, "picture", "pictures", &pictures.duration);
    if (sound.buffers > 0) {
        text += (text.empty() ? "" : " and ") + Some(sound.buffers, "sound buffer", "sound buffers", &sound.duration);
    }
    if (text.empty()) return "";
    // The verb follows the sum of both kinds: 1 picture alone "was" lost, 1 picture and 1 sound
    // buffer "were".
    return text + (pictures.buffers + sound.buffers == 1 ? " was" : " were") + " lost in the source";
}

std::string DescribeLeftOut(const FileWritingHistory::Totals& totals) {
    std::vector<std::string> parts;
    // The names refer into a temporary pair of copies, which the const reference keeps alive to
    // the end of the function.
    const auto& [pictures, sound] = std::pair(totals.picturesLeftOut, totals.soundLeftOut);
    if (pictures.buffers > 0) parts.push_back(Some(pictures.buffers, "picture", "pictures", &pictures.duration));
    if (sound.buffers > 0) parts.push_back(Some(sound.buffers, "sound buffer", "sound buffers", &sound.duration));
    // What the total counts beyond the two kinds: 10 left out with 4 pictures and 3 sound buffers
    // leaves 3 others. The std::min keeps the unsigned difference from wrapping when the kinds add
    // up to more than the total. Totals that give only `leftOut`, as FileOutputRun makes for a
    // limit, are told as plain "buffers".
    const UInt64 others = totals.leftOut - std::min(totals.leftOut, pictures.buffers + sound.buffers);
    if (others > 0) {
        parts.push_back(parts.empty() ? Some(others, "buffer", "buffers", nullptr)
                                      : Some(others, "other buffer", "other buffers", nullptr));
    }
    if (parts.empty()) return "";
    std::string text = parts[0];
    // Only the last part is joined by "and": "4 pictures, 3 sound buffers and 3 other buffers".
    for (std::size_t i = 1; i < parts.size(); ++i) text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
    const bool one = totals.leftOut == 1;
    return text + (one ? " was" : " were") + " read but not written";
}

std::vector<std::string> DescribeFileWriting(std::span<const FileWritingEvent> events,
                                             const FileWritingHistory::Totals& totals) {
    std::vector<std::string> warnings;
    for (const FileWritingEvent& event : events) {
        if (event.kind != FileWritingEvent::Kind::Stop || event.cause == FileWritingEvent::Cause::Requested) continue;
        const char* what = event.IsBreak() ? "a break" : "the file ended";
        const std::string lost = DescribeLost(event.picturesLost, event.soundLost);
        warnings.push_back(std::string(what) + " at " + DescribeWhen(event) + ": " + CauseOf(event) +
                           (lost.empty() ? "" : "; " + lost));
    }
    // Each stop above tells the loss noted on its own event; this is the loss that the totals
    // hold.
    if (std::string lost = DescribeLost(totals.picturesLost, totals.soundLost); !lost.empty()) {
        warnings.push_back(std::move(lost));
    }
    if (std::string leftOut = DescribeLeftOut(totals); !leftOut.empty()) warnings.push_back(std::move(leftOut));
    return warnings;
}

std::string DescribeSilencedSound(const CairnDVSilencedSound& silence) {
    if (silence.frames == 0) return "";
    const auto format = [](const char* pattern, auto... values) {
        char text[256];
        std::snprintf(text, sizeof text, pattern, values...);
        return std::string(text);
    };
    const auto frames = static_cast<unsigned long long>(silence.frames);
    // Held to at most `frames`, so that the subtraction below cannot wrap and a larger count reads
    // as all of them. With 10 frames and 2 at such a speed, both causes are told, for 8 and for 2.
    const auto atSpeed = static_cast<unsigned long long>(std::min(silence.framesAtNoSoundSpeed, silence.frames));
    std::string text =
        format("the sound of %llu %s (%.3f s) is silence: ", frames, frames == 1 ? "frame" : "frames", silence.seconds);
    if (atSpeed == 0) return text + "the tape held none that could be read";
    if (atSpeed == frames) return text + "the tape marks it as played at a speed that gives none";
    return text + format(
                      "the tape held none that could be read for %llu (%.3f s) and marks %llu (%.3f s) as played "
                      "at a speed that gives none",
                      frames - atSpeed, std::max(0.0, silence.seconds - silence.secondsAtNoSoundSpeed), atSpeed,
                      silence.secondsAtNoSoundSpeed);
}

namespace {

// Gives a demultiplexer's plain seconds the form that DescribeLost takes, to the microsecond.
FileWritingTally TallyOf(UInt64 buffers, double seconds) {
    constexpr SInt32 kMicroseconds = 1000000;
    return {.buffers = buffers, .duration = OrbTime::MakeWithSeconds(seconds, kMicroseconds)};
}

}  // namespace

std::string DescribeLostAtEnd(const CairnLostAtEnd& lost) {
    const std::string text =
        DescribeLost(TallyOf(lost.pictures, lost.pictureSeconds), TallyOf(lost.sound, lost.soundSeconds));
    return text.empty() ? "" : text + " at the end";
}

namespace {

// Warns of what a demultiplexer's count of `Record` says; a unit without the count says nothing.
template <typename Record>
void WarnOfCount(CairnUnit& demux, UInt32 id, std::string (*describe)(const Record&)) {
    // Not set until the property is read, so it may be used only after the status check below.
    Record count;
    if (CatchStatus([&] { count = demux.GetProperty<Record>({id, Scope::Global, 0}); }) != kNoErr) return;
    if (std::string warning = describe(count); !warning.empty()) Console::Get().Warning(warning);
}

}  // namespace

void ReportLostAtEnd(CairnUnit& demux) {
    WarnOfCount(demux, kCairnUnitProperty_LostAtEnd, &DescribeLostAtEnd);
}

// Reads the same property as ReportLostAtEnd, so calling both for one unit would tell the sound
// held at the end twice. 2 buffers told and 1 still held make one warning of 3.
void ReportSoundLost(CairnUnit& demux, const FileWritingTally& told) {
    FileWritingTally sound = told;
    // The status is dropped: if the property cannot be read, the throw comes before the sums, and
    // `told` is reported as it is.
    CatchStatus([&] {
        const auto atEnd = demux.GetProperty<CairnLostAtEnd>({kCairnUnitProperty_LostAtEnd, Scope::Global, 0});
        const FileWritingTally held = TallyOf(atEnd.sound, atEnd.soundSeconds);
        sound.buffers += held.buffers;
        sound.duration += held.duration;
    });
    if (std::string warning = DescribeLost({}, sound); !warning.empty()) Console::Get().Warning(warning);
}

void ReportSilencedSound(CairnUnit& demux) {
    WarnOfCount(demux, kCairnUnitProperty_DVSilencedSound, &DescribeSilencedSound);
}

// Everything left out is a warning here; FileOutputRun's own report sets apart what came after the
// end that was asked for.
void ReportFileWriting(const FileWritingHistory& history) {
    const std::vector<FileWritingEvent> events = history.GetEvents();
    for (const std::string& warning : DescribeFileWriting(events, history.GetTotals())) Console::Get().Warning(warning);
}

}  // namespace Cairn::Cli
