// Rewriting a user's file through a new copy beside it, for every save of the tag library that
// cannot work in place: the copy is filled, flushed, given the old file's owner where we may,
// and renamed over the original, so an interruption leaves one whole file or the other.
#pragma once

#include <functional>
#include <string>

#include "tags/TagStream.h"

namespace safefile {

// The file a name stands for through any symbolic links: a rewrite replaces that file, so the
// link survives.
std::string ResolveLinks(const std::string& FileName);

// Makes the rename of a file in that folder survive a crash.
void SyncFolderOf(const std::string& FileName);

// Fill writes the new content into Out and returns 0 or its own error code. The copy's owner is
// taken from OwnerHandle (an open descriptor of Target) or, when that is -1, from Target by
// name. Returns 0, Fill's code, or WriteError when the copy cannot be made, flushed or put in
// place; Target is untouched unless 0 is returned.
int RewriteBeside(const std::string& Target, int OwnerHandle, int WriteError,
                  const std::function<int(TFileStream& Out)>& Fill);

}  // namespace safefile
