// The files behind an input or an output whose format opens files itself. Besides the file its
// name ends in, FFmpeg 5.1's image reader reads every picture its pattern matches, the concat
// reader every entry of its list (lists within lists too), the HLS and DASH readers every
// playlist, variant and segment; the image writer, the segmenters, the tee, fifo, HLS, DASH,
// HDS, Smooth Streaming and WebM chunk writers write files the name only hints at. Every name
// such a format makes goes through the same protocols as a plain name (URLTargets.h), and a
// numbered or templated name stands for every file it may be. Needs avformat and avutil loaded.
#pragma once

#include <string>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/URLTargets.h"

// The files an opened input reads, with the options its format was opened with.
TURLTargets InputTargets(const AVFormatContext* AInput);

// The files that media opened by name (by a source filter) reads: as the demuxer named AFormat
// reads it, or as probing may take it when AFormat is empty. Its format options are not
// known here: the image reader's names are read as every pattern type takes them.
TURLTargets MediaTargets(const std::string& AURL, const std::string& AFormat);

// The files an output of AFormat named AURL (as handed to FFmpeg) may write when its muxer
// takes the options AOptions (the output's format options; nullptr for none).
TURLTargets OutputTargets(const AVOutputFormat* AFormat, const std::string& AURL,
                          const AVDictionary* AOptions);
