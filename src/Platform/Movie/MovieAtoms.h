#pragma once

// A movie as its 'moov' atom, and back. Media data stays where the sample references put it; a data reference to
// the movie's own file is stored as a reference to itself, any other as an alias record.
//
// The atoms: mvhd, then a trak for each track with tkhd, tapt (when worked out), edts/elst, tref and mdia with mdhd,
// hdlr and minf (vmhd, smhd or gmhd with gmin and, for timecode, tmcd/tcmi), a data handler's hdlr, dinf/dref and
// stbl: stsd, stts, ctts (signed, with cslg) when a sample's display time differs from its decode time, stss unless
// every sample is a sync sample, stps and sdtp when a sample carries those flags, stsc, stsz, and stco, or co64 when
// a chunk lies at 4 GiB or beyond. A chunk is a run of samples that lie one after the other under one description.

#include "Platform/Movie/Movie.h"

namespace Cairn {

std::vector<std::byte> PutMovieIntoAtom(const Movie& movie, const Path& moviePath);

// kMovieErr_BadMovieAtom for an atom that is cut short or whose tables disagree.
Ref<Movie> NewMovieFromAtom(ByteSpan atom, const Path& moviePath);

}  // namespace Cairn
