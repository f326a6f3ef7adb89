// The files that media jobs open through their format contexts' io_open hook, seen at the
// moment of each open, and the program's own service of ordinary local files to those jobs.
//
// An owner is a job: the opaque of the interrupt callbacks that its format contexts carry
// (FFmpeg copies those callbacks into the contexts that a format makes for itself: segments,
// tee outputs, concat entries, playlists), so the hook finds the owner of every open it sees.
// The concat reader's entries carry the callbacks but not the hook: FFmpeg opens them through
// its own file protocol; they are known as the files named when the owner was configured.
// Owners share a record: a component's tasks share one, a job on its own has its own.
//
// The record notes, by identity, every file an owner reads or will read (each file its
// configuration names, SetFilesToRead, and each file it opens for reading) and every file it
// writes or wrote, and keeps each note for as long as the owner is attached, whether the file
// is open or not. At every open of a local file, whatever name reaches it:
//   - a file that any owner of the record reads or will read is refused to writers;
//   - a file that another owner writes or wrote is refused to writers;
//   - a file that a running owner writes or wrote, or that another owner has open to write, is
//     refused to readers, other than the format context that writes it (a muxer reading its
//     own output back);
//   - a refusal fails the open with AVERROR(EPERM) and keeps a text for the owner
//     (TakeFileRefusal) that names the file and the reason.
// Names reach files in three ways, all held to the rule: the hook serves each ordinary local
// file itself (a plain name, a "file:" name or a name of the program's own "unicode"
// protocol, under any word, of a regular file or a new one); an open that only FFmpeg's file
// protocol can make ("follow") or a wrapping protocol ("async:", "cache:", "crypto:",
// "subfile:", "concat:" ...) is made by FFmpeg once the files it reaches are checked, and
// those files are noted; a name whose files cannot be told is refused as such. Devices,
// pipes and folders take any number of readers and writers.
// A served file holds its descriptor only while its owner needs it: ParkOwnedFiles closes the
// descriptors of an owner that is not running, and the next access reopens the file at the
// same offset, after checking that the name still names the very same file (device, inode,
// generation, birth time); a file removed or put in its place fails the access with a clear
// refusal, and nothing is ever written into a file that replaced the owner's.
// Files that the hook created for an owner (they did not exist before the open) are listed for
// the owner until taken (TakeCreatedFiles), so that a run that did not finish removes them by
// identity, never a file that was there before or that took their place.
//
// Threads: every call may come from any thread. The record's lock is never held while a file
// is read or written; each served file has its own lock for its descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/URLTargets.h"
#include "platform/FileIdentity.h"

// Registers AOwner with a record of its own; again for an owner already known, nothing.
void AttachFileOwner(const void* AOwner);
// Moves AOwner (attached first when unknown) into the record that AGroup names, created on
// first use and freed with its last owner. What the owner noted of its files moves with it.
void ShareFileRecord(const void* AOwner, const void* AGroup);
// Forgets AOwner and every note of its files. Files it still has open stay open and served,
// owned by nobody.
void DetachFileOwner(const void* AOwner);
bool FileOwnerAttached(const void* AOwner);

// A running owner's files stay open; ParkOwnedFiles does nothing for it. Beginning to run
// forgets the run's first refusal (RunFileRefusal).
void SetFileOwnerRunning(const void* AOwner, bool ARunning);

// The files that the owner's configuration names for reading, each set as URLTargets tells
// it: every file, every existing file that a pattern matches now, every file in a folder.
// They are noted by identity as read by the owner in place of the ones set before; the files
// it has opened stay noted whatever is set. Nothing for an owner not attached.
void SetFilesToRead(const void* AOwner, const std::vector<const TURLTargets*>& ATargets);
// Closes the descriptors of the owner's served files; each reopens on its next access.
void ParkOwnedFiles(const void* AOwner);
// Closes every served file the owner still has open, once the contexts that opened them are
// all freed: a muxer freed before its trailer (a segment writer's current segment, for
// example) frees its context without closing the file. How many there were.
int CloseLeftOwnedFiles(const void* AOwner);
// How many of the owner's served files hold a descriptor now.
int OwnedDescriptors(const void* AOwner);

// Where the owner's notes of the files it opened stand; ForgetFilesOpenedSince takes back
// the notes made after AMark (other than those of files still open): a configuring step that
// failed, an input the owner did not take, leaves nothing noted.
uint64_t FileNotesMark(const void* AOwner);
void ForgetFilesOpenedSince(const void* AOwner, uint64_t AMark);

// The text of the last open or reopen refused for the owner, cleared by the call.
std::string TakeFileRefusal(const void* AOwner);
// The text of the first open or reopen refused since the owner began to run; "" when none.
std::string RunFileRefusal(const void* AOwner);

struct TCreatedFile {
  std::string Path;  // absolute
  platform::TFileIdentity Identity;
  const AVFormatContext* Context = nullptr;  // the context whose hook opened it
};
// The files created for the owner since the last call, which forgets them.
std::vector<TCreatedFile> TakeCreatedFiles(const void* AOwner);
// Removes AFile when its name still names the very file created and it is a regular file
// (and, when AOnlyWhenEmpty, still empty), or the file a name ending in ".tmp" was renamed to
// without it, as FFmpeg's formats write playlists and manifests. True when it was removed.
bool RemoveCreatedFile(const TCreatedFile& AFile, bool AOnlyWhenEmpty);

// ---- for the io_open/io_close2 hooks ----

// How an open that FFmpeg's own protocols make is made: the format context's own io_open.
using TOpenElsewhere = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);
// Opens AURL for the context when its owner is attached and the name reaches a local file:
// an ordinary local file it serves itself (IsOwnedFileIO), taking "truncate", "blocksize" and
// "seekable" out of *AOptions; any other it checks, opens through AElsewhere (avio_open2 with
// the context's interrupt callback when null) and notes. 1 with *APB open, a negative error
// when the open failed or was refused, 0 when the name is not the record's (no owner, or a
// device, pipe, folder, network or other name that reaches no local file): the caller opens
// it as before, its options untouched.
int OpenOwnedFile(AVFormatContext* AContext, AVIOContext** APB, const char* AURL, int AFlags,
                  AVDictionary** AOptions, TOpenElsewhere AElsewhere = nullptr);
bool IsOwnedFileIO(const AVIOContext* APB);
// Flushes and closes a served file's I/O context; *APB becomes null.
int CloseOwnedFileIO(AVIOContext** APB);
