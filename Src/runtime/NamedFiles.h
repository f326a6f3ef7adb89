// Files that a job opens by name besides its inputs and outputs: the statistics of -vstats,
// the two-pass logs, the attachments -dump_attachment extracts, and the files that filters
// read or write because an option names them (a source filter's media, subtitles, LUTs,
// command lists, fonts and models read; per-frame statistics, metadata dumps, motion results
// written). They join the sets of files that an output must not write and an input must not
// be written under (URLTargets.h). Plugin libraries (ladspa, lv2, frei0r) are code the user
// asked to load, not data the job reads, and are left out. Needs avformat, avfilter and avutil
// loaded.
#pragma once

#include <string>
#include <vector>

#include "Src/runtime/URLTargets.h"

struct TNamedFile {
  std::string name;    // as the option or filter gave it, for refusals
  std::string origin;  // what named it; a file read and written by one origin (a log that
                       // pass 1 and 2 share) is no clash with itself
  TURLTargets targets;
};

struct TNamedFiles {
  std::vector<TNamedFile> read, written;
  // Why some file cannot be told (a filter whose file a command may change while the job
  // runs); empty when every file is known.
  std::string unknown;
  std::string unknown_name;  // the filter that holds it, or the graph that cannot be read
  // The filters read so far, by name: each instance is an origin of its own.
  std::vector<std::string> filters;
};

// The files the filters of a graph description (as -vf, -af or -filter_complex take it) read
// and write, by their options as FFmpeg 5.1's filters parse them. Nothing is opened. A
// description that FFmpeg's parser gives up on part-way cannot be told: its earlier filters
// have opened their files by then.
void AddFilterGraphFiles(TNamedFiles& AOut, const std::string& AGraph);

// The two-pass log of output stream AStream: "<prefix>-<stream>.log", written in pass 1 and
// read in pass 2; libx264 also keeps its macroblock tree beside it and writes both through
// temporary files.
void AddPassLogFiles(TNamedFiles& AOut, const std::string& APrefix, int AStream, bool APass1,
                     bool APass2, bool AX264);

// Every filter option the table sorts: the files read or written, and the text options that
// read like files but are none (plugin paths, font and model names).
struct TSortedFilterOption {
  std::string filter, option;
  bool file;
};
std::vector<TSortedFilterOption> SortedFilterOptions();

// A file the job writes or reads with the C library (no protocol applies to the name).
TNamedFile PlainNamedFile(const std::string& AName, const std::string& AOrigin);
// How a refusal names a writer: an output by its name, a named file with what names it.
std::string WriterShown(const TNamedFile& AWriter);
