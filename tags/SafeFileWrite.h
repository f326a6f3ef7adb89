// Rewriting a user's file through a new copy beside it, for every save of the tag library that
// cannot work in place: the copy is filled, flushed, given the old file's owner where we may,
// and renamed over the original, so an interruption leaves one whole file or the other.
//
// The copy is named "." + the file's name + "." + 12 hex digits + ".tagsave" and its writer
// holds an exclusive flock(2) lock on it until the rename. A writer that was killed leaves its
// copy behind unlocked; the next rewrite of the same file removes such leftovers (and only
// those: a copy whose lock is held belongs to a live writer).
//
// The rename happens only while the name still stands for the file that was read (same device
// and inode): a file that another program put under the name, or removed, in the meantime is
// neither overwritten nor brought back.
//
// Threads: the functions may run on any thread; the test hook is global and for tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tags/TagStream.h"

namespace safefile {

// The file a name stands for through any symbolic links: a rewrite replaces that file, so the
// link survives.
std::string ResolveLinks(const std::string& FileName);

// Makes the rename of a file in that folder survive a crash.
void SyncFolderOf(const std::string& FileName);

// Whether RewriteBeside syncs the folder after the rename (on by default): only the new name's
// durability depends on it, never the old or the new content's integrity.
void SetSyncFolderAfterRename(bool Sync);

// Fill writes the new content into Out and returns 0 or its own error code. OwnerHandle is an
// open descriptor of Target, the file that was read: its owner goes to the copy, and its
// identity is what the name must still stand for at the rename. Returns 0, Fill's code, or
// WriteError when the copy cannot be made, flushed or put in place, or when the name no longer
// stands for that file; Target is untouched unless 0 is returned.
int RewriteBeside(const std::string& Target, int OwnerHandle, int WriteError,
                  const std::function<int(TFileStream& Out)>& Fill);

// Removes the unlocked leftovers of earlier rewrites of Target (see above); the number removed.
int RemoveDeadCopies(const std::string& Target);

// Copies Length bytes from Src at SrcPos to Dst at DstPos with positioned calls (the kernel's
// copy where it can); holes of a sparse source are skipped, so a destination written front to
// back keeps them as holes. False on a read or write error or a source shorter than asked.
bool CopyRange(int Src, int64_t SrcPos, int64_t Length, int Dst, int64_t DstPos);

// Called with the copy's name after it was filled and flushed, right before the identity check
// and the rename. Tests use it to pause a save or to change the file under it; empty by default.
void SetBeforeReplaceHook(std::function<void(const std::string& CopyName)> Hook);

}  // namespace safefile
