// The local files behind an FFmpeg URL. Several of FFmpeg's protocols only wrap other URLs
// (a read-ahead buffer, a byte range, decryption, a chain of files, a list of files, a
// playlist, a copy to several places), so the name that a format context holds may end in a
// file that no plain comparison of names finds. Needs avformat and avutil loaded.
#pragma once

#include <string>
#include <vector>

struct TURLTargets {
  // The files the URL ends in, as FFmpeg's file protocol names them (relative names are
  // relative to the current folder).
  std::vector<std::string> files;
  // Folders any file of which the URL may read (a disc folder).
  std::vector<std::string> folders;
  // Why some of the URL's files cannot be told (a list that cannot be read, a playlist on a
  // server); empty when every file is known.
  std::string unknown;
};

// The files that AURL finally reads (AWrite false) or writes (AWrite true), following every
// wrapping protocol down to the protocols that reach a file. Network and other non-file
// endpoints add nothing: they are no local file. The program's own "unicode" names count as
// the file they name.
TURLTargets URLTargets(const std::string& AURL, bool AWrite);

// An absolute path with ".", ".." and the links of its existing part resolved.
std::string NormalFilePath(const std::string& APath);

// The first file of AWritten that is one of the files of ARead (the same inode, or the same
// normal path) or lies in one of its folders; empty when none is. Existing files that are no
// regular files (devices such as /dev/null) take any number of writers and readers and never
// meet.
std::string FirstSharedFile(const TURLTargets& AWritten, const TURLTargets& ARead);
