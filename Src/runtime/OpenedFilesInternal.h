// What the record of opened files keeps, shared by its two halves: the served files and their
// owners (OpenedFiles.cpp), and the notes the rule is asked against (OpenedFiles_Rule.cpp).
// Everything here is under gLock unless said otherwise.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Src/runtime/OpenedFiles.h"

namespace opened_files_detail {

struct TOwner;
struct TNote;

struct TInodeKey {
  dev_t Dev;
  ino_t Ino;
  auto operator<=>(const TInodeKey&) const = default;
};
inline TInodeKey KeyOf(const platform::TFileIdentity& id) { return {id.Dev, id.Ino}; }
// Ordered, so that a note keeps its place in an index however many notes come and go: a file
// that thousands of tasks read costs each of them a step, not a search.
using TNoteIndex = std::multimap<TInodeKey, TNote*>;

// The opaque of a served file's I/O context. FFmpeg's option search takes an I/O context's
// opaque for an object with an AVClass in its first field: the null there ends that search.
struct TServedFile {
  const void* NoClass = nullptr;
  std::mutex Lock;  // guards Fd and Pos
  std::string Path;
  std::string Shown;  // the name as the format gave it, for texts
  int ReopenFlags = 0;
  int Fd = -1;
  int64_t Pos = 0;
  platform::TFileIdentity Identity;
  bool Writes = false;
  const AVFormatContext* Context = nullptr;
  AVIOContext* IO = nullptr;
  TOwner* Owner = nullptr;        // under gLock
  TNote* WriteNote = nullptr;     // under gLock; the note that says the file is open to write
};

// One file an owner reads, will read, writes or wrote, by identity. Notes outlive the opens
// that made them: they go with their owner.
struct TNote {
  TOwner* Owner = nullptr;
  platform::TFileIdentity Identity;
  bool Writes = false;
  bool Named = false;  // read: named when the owner was configured, not seen opened
  int OpenWrites = 0;  // write: served I/O contexts that have it open now
  uint64_t Seq = 0;    // in the owner's order of notes
  TNoteIndex::iterator InRecord, InOwner;  // its places in the indexes
  // write: the context that has it open now (served files only), which may read it back
  const AVFormatContext* Context = nullptr;
};

struct TRecord {
  const void* Group = nullptr;  // null for an owner's record of its own
  TNoteIndex Reads, Writes;
};

struct TOwner {
  const void* Key = nullptr;
  std::shared_ptr<TRecord> Record;
  bool Running = false;
  std::vector<TServedFile*> Files;
  std::vector<std::unique_ptr<TNote>> Notes;
  TNoteIndex Own;  // the same notes by file
  uint64_t NextSeq = 0;
  std::vector<TCreatedFile> Created;
  std::string Refusal;
  std::string RunRefusal;  // the first refusal since the owner began to run
};

extern std::mutex gLock;
TOwner* FindOwner(const void* key);

// Keeps the refusal for the owner and logs it as the job's error; returns err.
int Refuse(TOwner* owner, const void* key, const std::string& text, int err);

// ---- the rule (OpenedFiles_Rule.cpp) ----

// The rule for an open of the file `id` by the owner's context `ctx`: 0, or the refusal's
// error with its text kept for the owner.
int RuleRefusal(TOwner* owner, const platform::TFileIdentity& id, bool write,
                const AVFormatContext* ctx, const std::string& shown);
// Notes that the owner's context opened the file `id` (ctx null: an open whose close is not
// seen); the note (a write's, which a served file counts itself open in), or null for a read.
TNote* NoteOpen(TOwner* owner, const platform::TFileIdentity& id, bool write,
                const AVFormatContext* ctx);
// Takes every note of the owner out of its record's index, or puts them all in.
void UnindexNotes(TOwner* owner);
void IndexNotes(TOwner* owner);

// An open of a name that FFmpeg's own protocols take to local files (a wrapper, or an option
// only its file protocol takes): the files are checked, the open made by AElsewhere, and the
// files noted. 0 when ATargets holds no local file.
int OpenThroughFFmpeg(const void* key, AVFormatContext* ctx, AVIOContext** pb, const char* url,
                      int flags, AVDictionary** options, const TURLTargets& targets,
                      TOpenElsewhere elsewhere);

}  // namespace opened_files_detail
