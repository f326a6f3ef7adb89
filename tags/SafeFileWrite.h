// Rewriting a user's file through a new copy beside it, for every save of the tag library that
// cannot work in place: the copy is filled, flushed, given the old file's owner where we may,
// and renamed over the original, so an interruption leaves one whole file or the other.
//
// The copy is named "." + the file's name + "." + 12 hex digits + ".tagsave" and its writer
// holds an exclusive flock(2) lock on it until the rename. A writer that was killed leaves its
// copy behind unlocked; rewrites of the same file remove such leftovers (and only those: a copy
// whose lock is held belongs to a live writer). The digits a file's copy tries first are fixed
// by the file's name, so the next rewrite of that file meets its killed predecessor's copy when
// it creates its own. Copies under other digits are found by reading the folder, which a process
// does once per folder (a save of many files in one folder must not read it once per file); each
// later rewrite of a file removes what that reading found of its copies.
//
// The rename happens only while the name still stands for the file that was read (same device
// and inode) and that file still has the size and modification time it had when the copy began:
// a file that another program put under the name, or removed, in the meantime is neither
// overwritten nor brought back, and bytes another program wrote into it (appended, say) are not
// lost; the rewrite fails instead and leaves the file as it now is.
//
// Threads: the functions may run on any thread; the test hook is global and for tests only.
#pragma once

#include <sys/stat.h>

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

// Whether RewriteBeside syncs the copy's data before the rename (on by default). Turning it off
// lets a crash leave a renamed copy without its content: for measuring what the sync costs only.
void SetDataSyncBeforeRename(bool Sync);

// Fill writes the new content into Out and returns 0 or its own error code. OwnerHandle is an
// open descriptor of Target, the file that was read: its owner goes to the copy, and its
// identity, size and modification time are what the name must still stand for at the rename.
// Original, when given, is OwnerHandle's status as the caller took it before reading what the
// copy is made of (else it is taken on entry). Returns 0, Fill's code, or WriteError when the
// copy cannot be made, flushed or put in place, or when the file changed or the name no longer
// stands for it; Target is untouched unless 0 is returned.
int RewriteBeside(const std::string& Target, int OwnerHandle, int WriteError,
                  const std::function<int(TFileStream& Out)>& Fill,
                  const struct stat* Original = nullptr);

// Removes the unlocked leftovers of earlier rewrites of Target that this process's reading of
// the folder found (see above; the folder is read on the first call for it); the number removed.
int RemoveDeadCopies(const std::string& Target);

// Copies Length bytes from Src at SrcPos to Dst at DstPos with positioned calls (the kernel's
// copy where it can); holes of a sparse source are skipped, so a destination written front to
// back keeps them as holes. False on a read or write error or a source shorter than asked.
bool CopyRange(int Src, int64_t SrcPos, int64_t Length, int Dst, int64_t DstPos);

// Called with the copy's name after it was filled and flushed, right before the identity check
// and the rename. Tests use it to pause a save or to change the file under it; empty by default.
void SetBeforeReplaceHook(std::function<void(const std::string& CopyName)> Hook);

}  // namespace safefile
