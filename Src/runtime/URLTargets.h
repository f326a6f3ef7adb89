// The local files behind an FFmpeg URL. Several of FFmpeg's protocols only wrap other URLs
// (a read-ahead buffer, a byte range, decryption, a chain of files, a list of files, a
// playlist, a copy to several places), so the name that a format context holds may end in a
// file that no plain comparison of names finds. Needs avformat and avutil loaded.
#pragma once

#include <string>
#include <vector>

#include "Src/runtime/NamePattern.h"

struct TURLTargets {
  // The files the URL ends in, as FFmpeg's file protocol names them (relative names are
  // relative to the current folder).
  std::vector<std::string> files;
  // Sets of files that a format names with one template (a numbered sequence, a glob).
  std::vector<TNamePattern> patterns;
  // Folders any file of which, at any depth, may be read (a disc folder) or written (a
  // streaming writer's folder).
  std::vector<std::string> folders;
  // Why some of the URL's files cannot be told (a list that cannot be read, a playlist on a
  // server); empty when every file is known.
  std::string unknown;

  bool empty() const { return files.empty() && patterns.empty() && folders.empty(); }
};

// The files that AURL finally reads (AWrite false) or writes (AWrite true), following every
// wrapping protocol down to the protocols that reach a file. Network and other non-file
// endpoints add nothing: they are no local file. The program's own "unicode" names, under
// whatever word ("unicode:utf8:/a.wav", "unicode:x:/a.wav"), count as the file they name. With a kind other than nkPlain the name is a template and each file it
// reaches is the set of names that kind makes of it.
TURLTargets URLTargets(const std::string& AURL, bool AWrite,
                       TNameKind AKind = TNameKind::nkPlain);

// For the formats that open files themselves (FormatTargets.h), which hand every name they
// make to the same protocols, and may read lists that name lists: ADepth counts the lists
// followed so far, and a name nested deeper than kMaxListDepth cannot be told.
constexpr int kMaxListDepth = 32;
void AddURLTargets(TURLTargets& AOut, const std::string& AURL, bool AWrite, TNameKind AKind,
                   int ADepth);
// The text of a list that FFmpeg reads through AURL (up to a zero byte, as FFmpeg's readers
// stop there) and the file it is in, when AURL ends in one local file; else false with
// AOut.unknown saying why. The list's own files are added to AOut either way.
bool ReadListText(TURLTargets& AOut, const std::string& AURL, int ADepth, std::string* AText,
                  std::string* APath);
// An HLS playlist read from AURL: the playlist, its variants' and renditions' playlists, and
// every segment, key and initialisation section they name.
void AddPlaylistTargets(TURLTargets& AOut, const std::string& AURL, int ADepth);
// ARef as FFmpeg takes it relative to a list in AListPath: a local name that is neither
// absolute nor a "file:" URL lies in the list's folder; every other URL stands as it is.
std::string RelativeToList(const std::string& ARef, const std::string& AListPath);

// FFmpeg's tokeniser (quotes, backslashes, surrounding blanks), as its list readers and option
// parsers take a name apart: the token from *APos on, up to one of ATerminators. Moves *APos
// past the token but not past the terminator.
std::string NextToken(const std::string& AText, size_t* APos, const char* ATerminators);

// An absolute path with ".", ".." and the links of its existing part resolved.
std::string NormalFilePath(const std::string& APath);

// The first file (or template, or folder) of AWritten that may be one of the files of ARead:
// the same inode, the same normal path, a name both sets of names hold, a file inside one of
// the other's folders; empty when none is. Existing files that are no regular files (devices
// such as /dev/null) take any number of writers and readers and never meet.
std::string FirstSharedFile(const TURLTargets& AWritten, const TURLTargets& ARead);
