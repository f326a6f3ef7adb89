// The record's notes of what its owners read and write, the rule every open is held to, and
// the opens that FFmpeg's own protocols make for the record (OpenedFiles.h).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Src/runtime/NamePattern.h"
#include "Src/runtime/OpenedFilesInternal.h"
#include "platform/Format.h"

namespace opened_files_detail {

namespace {

// How many entries a walk of a folder looks at, for a pattern whose folder varies or a folder
// that is read whole: beyond it the files the walk did not reach are left to the rule by names
// at configuration.
constexpr size_t kWalkLimit = 100000;

struct TReached {
  platform::TFileIdentity Identity;
};

class TWalk {
 public:
  explicit TWalk(std::vector<TReached>& out) : out_(out) {}

  // A regular file at `path`, following links; others take any number of readers and writers.
  void File(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const platform::TFileIdentity id = platform::IdentityOfTarget(path);
    if (id.Valid) out_.push_back({id});
  }

  // Every regular file below `folder` for which `take` says yes, at any depth when `deep`.
  template <class Take>
  void Folder(const std::string& folder, bool deep, const Take& take) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
      if (++seen_ > kWalkLimit) break;
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      const std::string path = folder.empty() ? name : folder == "/" ? "/" + std::string(name)
                                                                     : folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (deep) Folder(path, deep, take);
      } else if (take(path)) {
        File(path);
      }
    }
    ::closedir(dir);
  }

  // The existing files a pattern matches now.
  void Pattern(const TNamePattern& pattern) {
    const TPatternFolder where = PatternFolder(pattern);
    Folder(where.folder, where.varies_below, [&](const std::string& path) {
      return PatternsMeet(pattern, MakeNamePattern(path, TNameKind::nkPlain));
    });
  }

 private:
  std::vector<TReached>& out_;
  size_t seen_ = 0;
};

std::vector<TReached> Reached(const TURLTargets& targets) {
  std::vector<TReached> out;
  TWalk walk(out);
  for (const std::string& file : targets.files) walk.File(file);
  for (const TNamePattern& pattern : targets.patterns) walk.Pattern(pattern);
  for (const std::string& folder : targets.folders)
    walk.Folder(folder, true, [](const std::string&) { return true; });
  return out;
}

std::string Who(const TOwner* owner, const TNote* note, const char* others) {
  return note->Owner == owner ? "this task" : others;
}

TNoteIndex& RecordIndex(TOwner* owner, const TNote* note) {
  return note->Writes ? owner->Record->Writes : owner->Record->Reads;
}
void IndexInRecord(TOwner* owner, TNote* note) {
  note->InRecord = RecordIndex(owner, note).emplace(KeyOf(note->Identity), note);
}
void UnindexFromRecord(TOwner* owner, TNote* note) { RecordIndex(owner, note).erase(note->InRecord); }

// Takes the notes that `gone` picks out of the owner and its record.
template <class Gone>
void DropNotes(TOwner* owner, const Gone& gone) {
  for (const auto& note : owner->Notes)
    if (gone(note)) {
      UnindexFromRecord(owner, note.get());
      owner->Own.erase(note->InOwner);
    }
  auto& notes = owner->Notes;
  notes.erase(std::remove_if(notes.begin(), notes.end(), gone), notes.end());
}

// The owner's note of the file: a write by `ctx` (by any context when null), or a read (one
// seen opened only, when AOpened).
TNote* OwnNote(TOwner* owner, const platform::TFileIdentity& id, bool write,
               const AVFormatContext* ctx, bool AOpened = false) {
  auto [b, e] = owner->Own.equal_range(KeyOf(id));
  for (auto it = b; it != e; ++it) {
    TNote* n = it->second;
    if (n->Writes == write && (!ctx || n->Context == ctx) && !(AOpened && n->Named) &&
        n->Identity.SameFile(id))
      return n;
  }
  return nullptr;
}

TNote* AddNote(TOwner* owner, const platform::TFileIdentity& id, bool write, bool named,
               const AVFormatContext* ctx) {
  auto note = std::make_unique<TNote>();
  note->Owner = owner;
  note->Identity = id;
  note->Writes = write;
  note->Named = named;
  note->Context = ctx;
  note->Seq = owner->NextSeq++;
  TNote* added = note.get();
  owner->Notes.push_back(std::move(note));
  IndexInRecord(owner, added);
  added->InOwner = owner->Own.emplace(KeyOf(id), added);
  return added;
}

}  // namespace

int RuleRefusal(TOwner* owner, const platform::TFileIdentity& id, bool write,
                const AVFormatContext* ctx, const std::string& shown) {
  const void* key = owner->Key;
  const TRecord& record = *owner->Record;
  if (write) {
    auto [b, e] = record.Reads.equal_range(KeyOf(id));
    for (auto it = b; it != e; ++it)
      if (it->second->Identity.SameFile(id))
        return Refuse(owner, key,
                      platform::Format("Output file \"%s\" is read by %s; refusing to write a file "
                                       "that a task reads.",
                                       shown.c_str(), Who(owner, it->second, "another task").c_str()),
                      AVERROR(EPERM));
  }
  auto [b, e] = record.Writes.equal_range(KeyOf(id));
  for (auto it = b; it != e; ++it) {
    const TNote* n = it->second;
    if (!n->Identity.SameFile(id)) continue;
    if (write && n->Owner != owner)
      return Refuse(owner, key,
                    platform::Format("Output file \"%s\" is written by another task; refusing to "
                                     "write one file twice.", shown.c_str()),
                    AVERROR(EPERM));
    // A file another context writes now, or will write through the descriptor it holds.
    if (!write && n->Context != ctx && (n->Owner->Running || n->OpenWrites > 0))
      return Refuse(owner, key,
                    platform::Format("Input file \"%s\" is written by %s; refusing to read a file "
                                     "that a task writes.",
                                     shown.c_str(),
                                     Who(owner, n, n->Owner->Running ? "a running task" : "another task").c_str()),
                    AVERROR(EPERM));
  }
  return 0;
}

TNote* NoteOpen(TOwner* owner, const platform::TFileIdentity& id, bool write,
                const AVFormatContext* ctx) {
  if (!write) {
    // A muxer reading its own output back reads nothing another task could be refused.
    if (OwnNote(owner, id, true, nullptr) || OwnNote(owner, id, false, nullptr, true)) return nullptr;
    AddNote(owner, id, false, false, ctx);
    return nullptr;
  }
  if (TNote* known = OwnNote(owner, id, true, nullptr)) {
    if (known->OpenWrites == 0) known->Context = ctx;
    return known;
  }
  return AddNote(owner, id, true, false, ctx);
}

void UnindexNotes(TOwner* owner) {
  if (!owner->Record) return;
  for (const auto& note : owner->Notes) UnindexFromRecord(owner, note.get());
}

void IndexNotes(TOwner* owner) {
  for (const auto& note : owner->Notes) IndexInRecord(owner, note.get());
}

int OpenThroughFFmpeg(const void* key, AVFormatContext* ctx, AVIOContext** pb, const char* url,
                      int flags, AVDictionary** options, const TURLTargets& targets,
                      TOpenElsewhere elsewhere) {
  if (targets.empty() && targets.unknown.empty()) return 0;
  const bool write = (flags & AVIO_FLAG_WRITE) != 0;
  std::string untold = targets.unknown;
  // A name that a protocol opens is no template: a set of files to write cannot be one name's.
  if (untold.empty() && write && (!targets.patterns.empty() || !targets.folders.empty()))
    untold = "a set of files";
  if (!untold.empty()) {
    std::lock_guard<std::mutex> lock(gLock);
    return Refuse(FindOwner(key), key,
                  platform::Format("%s file \"%s\" reaches files that cannot be told (%s); refusing "
                                   "to %s it.",
                                   write ? "Output" : "Input", url, untold.c_str(),
                                   write ? "write" : "read"),
                  AVERROR(EPERM));
  }
  {
    const std::vector<TReached> before = Reached(targets);
    std::lock_guard<std::mutex> lock(gLock);
    TOwner* owner = FindOwner(key);
    if (!owner) return AVERROR(EPERM);
    for (const TReached& file : before)
      if (const int err = RuleRefusal(owner, file.Identity, write, ctx, url)) return err;
  }
  AVIOContext* opened = nullptr;
  const int ret = elsewhere ? elsewhere(ctx, &opened, url, flags, options)
                            : av::avio_open2(&opened, url, flags, &ctx->interrupt_callback, options);
  if (ret < 0) return ret;
  // A writer may have made its files only now; whatever the open reached is noted.
  const std::vector<TReached> after = Reached(targets);
  int refused = 0;
  {
    std::lock_guard<std::mutex> lock(gLock);
    TOwner* owner = FindOwner(key);
    if (!owner) refused = AVERROR(EPERM);
    for (const TReached& file : after)
      if (!refused && !(refused = RuleRefusal(owner, file.Identity, write, ctx, url)))
        NoteOpen(owner, file.Identity, write, nullptr);  // its close is not seen
  }
  if (refused) {
    av::avio_closep(&opened);
    return refused;
  }
  *pb = opened;
  return 1;
}

}  // namespace opened_files_detail

using namespace opened_files_detail;

void SetFilesToRead(const void* AOwner, const std::vector<const TURLTargets*>& ATargets) {
  {
    std::lock_guard<std::mutex> lock(gLock);
    if (!FindOwner(AOwner)) return;
  }
  std::vector<TReached> files;
  for (const TURLTargets* targets : ATargets) {
    std::vector<TReached> reached = Reached(*targets);
    files.insert(files.end(), reached.begin(), reached.end());
  }
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(AOwner);
  if (!owner) return;
  DropNotes(owner, [](const std::unique_ptr<TNote>& n) { return n->Named; });
  for (const TReached& file : files)
    if (!OwnNote(owner, file.Identity, false, nullptr)) AddNote(owner, file.Identity, false, true, nullptr);
}

uint64_t FileNotesMark(const void* AOwner) {
  std::lock_guard<std::mutex> lock(gLock);
  const TOwner* owner = FindOwner(AOwner);
  return owner ? owner->NextSeq : 0;
}

void ForgetFilesOpenedSince(const void* AOwner, uint64_t AMark) {
  std::lock_guard<std::mutex> lock(gLock);
  TOwner* owner = FindOwner(AOwner);
  if (!owner) return;
  auto gone = [AMark](const std::unique_ptr<TNote>& n) {
    return !n->Named && n->Seq >= AMark && n->OpenWrites == 0;
  };
  DropNotes(owner, gone);
}
