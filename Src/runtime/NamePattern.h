// Sets of file names that formats make from a template. FFmpeg's image reader and writer, its
// segmenting and streaming writers and its streaming readers name many files with one text: a
// numbered sequence ("img%03d.png"), a glob, a strftime name, a streaming template
// ("chunk-$Number%05d$.m4s"). A pattern holds every name such a text may stand for, as a row
// of items that each take one character out of a set or any run of them, so that two sets can
// be asked whether they share a name. A pattern may stand for more names than FFmpeg would
// make, never for fewer: a set that is too wide refuses an output for nothing, one that is too
// narrow would let a file be overwritten.
#pragma once

#include <bitset>
#include <string>
#include <vector>

enum class TNameKind {
  nkPlain,         // the name itself
  nkSequence,      // one "%d" or "%0Nd" number, "%%" a percent sign (the readers, the segmenters)
  nkSequenceMany,  // any number of them; a text it cannot number stands for itself (the
                   // image writer)
  nkGlob,          // a glob with braces, as glob(3) takes it
  nkGlobSequence,  // the image reader's default: a glob where "%*", "%?", "%[" ... are its
                   // characters, else a numbered sequence
  nkStrftime,      // strftime conversions (any text, also numbers made from them afterwards)
  nkStreamName,    // the HLS writer's "%d"/"%0Nd" numbers and "%v" variant names
  nkTemplate,      // DASH's "$Identifier$" and "$Identifier%0Nd$" fields, "$$" a dollar sign
};

struct TNamePattern {
  struct TItem {
    std::bitset<256> chars;
    bool repeat = false;  // any run of chars, the empty one too; else exactly one of them
  };
  std::vector<TItem> items;
  std::string text;  // as the format was given it
  TNameKind kind = TNameKind::nkPlain;

  bool Literal() const;  // stands for one name only
};

// The names AText stands for when a format reads or writes it as AKind.
TNamePattern MakeNamePattern(const std::string& AText, TNameKind AKind);

// The text that FFmpeg's image reader hands to glob(3) for AText read as AKind (GLOB_NOCHECK,
// GLOB_BRACE, GLOB_NOMAGIC), and so also the name glob(3) hands back, and the reader opens,
// when it matches no file: the glob as it stands, backslashes and all. "" for a kind or a text
// that globs nothing.
std::string UnmatchedGlobName(const std::string& AText, TNameKind AKind);

// Every name of A with its last character replaced by AChar (the image reader's ".y" names
// read their planes so); the empty name stays as it is.
TNamePattern WithLastCharAs(const TNamePattern& A, char AChar);

// AText written so that a template of AKind takes it as it is (a folder that a format puts
// before the names it makes): "$$" for "$" in a DASH template, "%%" for "%" in a numbered one.
// Only these two kinds escape; other kinds get AText back.
std::string LiteralInTemplate(const std::string& AText, TNameKind AKind);

// True when some name stands in both.
bool PatternsMeet(const TNamePattern& A, const TNamePattern& B);

// The longest folder at the start of the pattern that is a plain name (without the last "/"; "/"
// itself for the root, "" when the first component already varies), and the index of the first
// item after it and its "/".
struct TPatternFolder {
  std::string folder;
  size_t rest = 0;
  bool varies_below = false;  // a "/" comes after the first varying item
};
TPatternFolder PatternFolder(const TNamePattern& A);

// A's items from ARest on, behind AFolder and a "/".
TNamePattern Rebased(const TNamePattern& A, const std::string& AFolder, size_t ARest);
