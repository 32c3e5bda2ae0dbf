#pragma once

// What a command tells the user about a file output's work: a warning for every break, with its time and cause, and
// the buffers that were read but not written, which are never left unsaid.

#include <span>
#include <string>
#include <vector>

#include "Platform/Host/FileWritingHistory.h"
#include "Platform/Host/Unit.h"

namespace Cairn::Cli {

// The causes of a discontinuity, in words: "data was lost, the format changed".
std::string DescribeDiscontinuity(UInt32 flags);

// "0:01:02.480", and the timecode when there is one: "0:01:02.480 (timecode 10:00:59;28)".
std::string DescribeWhen(const FileWritingEvent& event);

// What the source told it lost: "8 pictures (0.267 s) and 3 sound buffers (0.072 s) were lost in the source". Empty
// when it lost nothing.
std::string DescribeLost(const FileWritingTally& pictures, const FileWritingTally& sound);

// What was read but not written, by kind and with how long it lasts: "39 pictures (1.301 s) and 57 sound buffers
// (1.368 s) were read but not written". Empty when nothing was left out.
std::string DescribeLeftOut(const FileWritingHistory::Totals& totals);

// The warnings for a file output's history: one for each stop that broke the recording or that it did not ask for,
// and one for the buffers left out, if any were.
std::vector<std::string> DescribeFileWriting(std::span<const FileWritingEvent> events,
                                             const FileWritingHistory::Totals& totals);

// "the sound of 10 frames (0.334 s) is silence: the tape held none that could be read", or "... the tape marks it as
// played at a speed that gives none", or, for some of each, "... the tape held none that could be read for 8 (0.267
// s) and marks 2 (0.067 s) as played at a speed that gives none". Empty when there was none.
std::string DescribeSilencedSound(const CairnDVSilencedSound& silence);

// Warns of the sound that a demultiplexer gave as silence, when it tells of any.
void ReportSilencedSound(CairnUnit& demux);

// "3 pictures (0.120 s) were lost in the source at the end". Empty when nothing was.
std::string DescribeLostAtEnd(const CairnLostAtEnd& lost);

// Warns of what a demultiplexer dropped after a loss and could tell on no buffer, for the stream ended first.
void ReportLostAtEnd(CairnUnit& demux);

// Warns in one line of the sound that a demultiplexer lost, as `told` by its buffers and as it still held at the end:
// for a road whose output does not see its buffers.
void ReportSoundLost(CairnUnit& demux, const FileWritingTally& told);

// Gives each as a warning on the program's console.
void ReportFileWriting(const FileWritingHistory& history);

}  // namespace Cairn::Cli
