// The index of the tasks' files and the same-file rule's refusals (TaskFileIndex.h).
#include "Src/engine/TaskFileIndex.h"

#include <sys/stat.h>

#include <algorithm>

#include "Src/runtime/OpenedFiles.h"
#include "Src/runtime/URLTargets.h"
#include "platform/Format.h"

using platform::Format;

namespace {

bool Wide(const TURLTargets& t) { return !t.patterns.empty() || !t.folders.empty(); }

// Where a plainly named file is found: its normal path, and its device and inode when it
// exists (a hard link under another name is the same file). AKnown: the keys found for the
// same names before, whose normal paths are taken again (resolving a path asks the file
// system for every folder in it; the identity is asked again, since a file may have been made
// or replaced since).
std::vector<std::string> Keys(const TURLTargets& t, const std::vector<std::string>* AKnown) {
  std::vector<std::string> keys;
  if (AKnown)
    for (const std::string& key : *AKnown)
      if (key[0] == 'p') keys.push_back(key);
  for (const std::string& file : t.files) {
    if (file.empty()) continue;
    if (!AKnown) keys.push_back("p" + NormalFilePath(file));
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0)
      keys.push_back(Format("i%llu:%llu", static_cast<unsigned long long>(st.st_dev),
                            static_cast<unsigned long long>(st.st_ino)));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// ---- the refusals, each written once ----
constexpr char kOverwrite[] = "refusing to overwrite an input.";
constexpr char kReadWritten[] = "refusing to read a file that a task writes.";

std::string UntoldWriter(const TIndexedFile& w) {
  return Format("Output file \"%s\" may write files that cannot all be told (%s); %s",
                w.file.name.c_str(), w.file.targets.unknown.c_str(), kOverwrite);
}

std::string Who(bool own, int task) { return own ? "this task" : Format("task %d", task); }

// AWriter meets AReader, which reads the file it would write.
std::string WritesARead(const TIndexedFile& w, const TIndexedFile& r, bool own, int task) {
  if (own)
    return Format("Output file \"%s\" is the same file as input \"%s\"; %s", w.file.name.c_str(),
                  r.file.name.c_str(), kOverwrite);
  return Format("Output file \"%s\" is an input of task %d; %s", w.file.name.c_str(), task,
                kOverwrite);
}

// AWriter writes some file and AReader's files cannot all be told.
std::string MayWriteARead(const TIndexedFile& w, const TIndexedFile& r, bool own, int task) {
  const std::string reader = own ? Format("input \"%s\"", r.file.name.c_str())
                                 : Format("the input of task %d \"%s\"", task, r.file.name.c_str());
  return Format("Output file \"%s\" may be read by %s, whose files cannot all be told (%s); %s",
                w.file.name.c_str(), reader.c_str(), r.file.targets.unknown.c_str(), kOverwrite);
}

// Two writers of one file: whichever comes last leaves the other's file broken, while both
// report success.
std::string WrittenTwice(const TIndexedFile& w, const TIndexedFile& other, bool own, int task) {
  if (own) {
    // An output is named as the file, a named file by what names it.
    const TIndexedFile& file = other.source == TFileSource::fsOutput ? other : w;
    const TIndexedFile& by = &file == &w ? other : w;
    return Format("Output file \"%s\" is also written by %s; refusing to write one file twice.",
                  file.file.name.c_str(), WriterShown(by.file).c_str());
  }
  if (other.source == TFileSource::fsOutput)
    return Format("Output file \"%s\" is already the output of task %d.", w.file.name.c_str(),
                  task);
  return Format("Output file \"%s\" is also written by %s of task %d; refusing to write one file "
                "twice.", w.file.name.c_str(), WriterShown(other.file).c_str(), task);
}

std::string ReadsAWritten(const TIndexedFile& r, bool own, int task) {
  return Format("Input file \"%s\" is written by %s; %s", r.file.name.c_str(),
                Who(own, task).c_str(), kReadWritten);
}

std::string UntoldReader(const TIndexedFile& r, bool own, int task) {
  return Format("Input file \"%s\" may read what %s writes: its files cannot all be told (%s); %s",
                r.file.name.c_str(), Who(own, task).c_str(), r.file.targets.unknown.c_str(),
                kReadWritten);
}

}  // namespace

void TTaskFileIndex::Unlink(const void* AOwner) {
  auto it = FOwners.find(AOwner);
  if (it == FOwners.end()) return;
  auto drop = [AOwner](std::vector<TEntry>& list) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [AOwner](const TEntry& e) { return e.owner == AOwner; }),
               list.end());
  };
  for (const auto& keys : it->second.keys)
    for (const std::string& key : keys) {
      auto bucket = FByKey.find(key);
      if (bucket == FByKey.end()) continue;
      drop(bucket->second);
      if (bucket->second.empty()) FByKey.erase(bucket);
    }
  for (const TIndexedFile& f : it->second.files)
    if (Wide(f.file.targets)) {
      drop(FWide);
      break;
    }
  for (const TIndexedFile& f : it->second.files)
    if (f.use == TFileUse::fuRead && !f.file.targets.unknown.empty()) {
      drop(FUntold);
      break;
    }
  FOwners.erase(it);
}

// The keys of a file that the index holds for the owner already under the same names.
const std::vector<std::string>* TTaskFileIndex::KnownKeys(const void* AOwner,
                                                          const TURLTargets& ATargets) const {
  auto it = FOwners.find(AOwner);
  if (it == FOwners.end()) return nullptr;
  const TOwner& known = it->second;
  for (size_t i = 0; i < known.files.size(); ++i)
    if (!known.keys[i].empty() && known.files[i].file.targets.files == ATargets.files)
      return &known.keys[i];
  return nullptr;
}

void TTaskFileIndex::Set(const void* AOwner, std::vector<TIndexedFile> AFiles) {
  // The record of opened files holds every file named here for reading by identity until the
  // owner goes, so that a writer that reaches one later by a name made since is refused at its
  // open, before or after the owner has opened it.
  std::vector<const TURLTargets*> reads;
  for (const TIndexedFile& f : AFiles)
    if (f.use == TFileUse::fuRead) reads.push_back(&f.file.targets);
  SetFilesToRead(AOwner, reads);
  platform::TLock lock(FLock);
  TOwner owner;
  owner.keys.reserve(AFiles.size());
  for (const TIndexedFile& f : AFiles) {
    owner.keys.push_back(Wide(f.file.targets)
                             ? std::vector<std::string>{}
                             : Keys(f.file.targets, KnownKeys(AOwner, f.file.targets)));
  }
  owner.files = std::move(AFiles);
  Unlink(AOwner);
  for (size_t i = 0; i < owner.files.size(); ++i) {
    const TIndexedFile& f = owner.files[i];
    if (Wide(f.file.targets)) FWide.push_back({AOwner, i});
    if (f.use == TFileUse::fuRead && !f.file.targets.unknown.empty()) FUntold.push_back({AOwner, i});
    for (const std::string& key : owner.keys[i]) FByKey[key].push_back({AOwner, i});
  }
  FOwners.emplace(AOwner, std::move(owner));
}

void TTaskFileIndex::SetTaskIndex(std::function<int(const void* AOwner)> ATaskIndex) {
  platform::TLock lock(FLock);
  FTaskIndex = std::move(ATaskIndex);
}

void TTaskFileIndex::Remove(const void* AOwner) {
  platform::TLock lock(FLock);
  Unlink(AOwner);
}

size_t TTaskFileIndex::Owners() const {
  platform::TLock lock(FLock);
  return FOwners.size();
}

std::vector<const TIndexedFile*> TTaskFileIndex::Candidates(
    const void* AOwner, const TIndexedFile& AFile, std::vector<const void*>* AOwners) const {
  std::vector<const TIndexedFile*> out;
  if (Wide(AFile.file.targets)) {
    for (const auto& [owner, record] : FOwners)
      for (const TIndexedFile& f : record.files) {
        out.push_back(&f);
        AOwners->push_back(owner);
      }
    return out;
  }
  // A file found under several keys (its path and its identity) is one candidate; they are few.
  auto add = [&](const TEntry& e) {
    const TIndexedFile* f = &FOwners.at(e.owner).files[e.index];
    if (std::find(out.begin(), out.end(), f) != out.end()) return;
    out.push_back(f);
    AOwners->push_back(e.owner);
  };
  for (const std::string& key : Keys(AFile.file.targets, KnownKeys(AOwner, AFile.file.targets)))
    if (auto bucket = FByKey.find(key); bucket != FByKey.end())
      for (const TEntry& e : bucket->second) add(e);
  for (const TEntry& e : FWide) add(e);
  return out;
}

std::string TTaskFileIndex::Refusal(const void* AOwner, const TIndexedFile& AFile,
                                    TFileScope AScope) const {
  platform::TLock lock(FLock);
  return RefusalLocked(AOwner, AFile, AScope, nullptr);
}

std::string TTaskFileIndex::RefusalLocked(const void* AOwner, const TIndexedFile& AFile,
                                          TFileScope AScope, const TIndexedFile* ASelf) const {
  const bool writes = AFile.use == TFileUse::fuWritten;
  const TURLTargets& mine = AFile.file.targets;
  if (writes && !mine.unknown.empty()) return UntoldWriter(AFile);
  auto inScope = [&](const void* owner) {
    return AScope == TFileScope::All || (owner == AOwner) == (AScope == TFileScope::Own);
  };
  auto number = [&](const void* owner) { return owner == AOwner || !FTaskIndex ? 0 : FTaskIndex(owner); };
  // One option's or filter's own files (a log that pass 1 writes and pass 2 reads) are no
  // clash with themselves.
  auto sameOrigin = [&](const void* owner, const TIndexedFile& other) {
    return owner == AOwner && !AFile.file.origin.empty() && other.file.origin == AFile.file.origin;
  };

  if (!mine.empty()) {
    std::vector<const void*> owners;
    const std::vector<const TIndexedFile*> found = Candidates(AOwner, AFile, &owners);
    for (size_t i = 0; i < found.size(); ++i) {
      const TIndexedFile& other = *found[i];
      const void* owner = owners[i];
      const bool own = owner == AOwner;
      if (&other == ASelf || !inScope(owner) || sameOrigin(owner, other)) continue;
      if (writes) {
        if (other.use == TFileUse::fuWritten && own && AFile.source == TFileSource::fsOutput &&
            other.source == TFileSource::fsOutput)
          continue;  // the muxers' affair, as in the tool
        if (FirstSharedFile(mine, other.file.targets).empty()) continue;
        return other.use == TFileUse::fuRead ? WritesARead(AFile, other, own, number(owner))
                                             : WrittenTwice(AFile, other, own, number(owner));
      }
      if (other.use == TFileUse::fuWritten && !FirstSharedFile(other.file.targets, mine).empty())
        return ReadsAWritten(AFile, own, number(owner));
    }
  }

  if (writes) {
    if (mine.empty()) return "";
    for (const TEntry& e : FUntold) {
      const TIndexedFile& r = FOwners.at(e.owner).files[e.index];
      if (&r == ASelf || !inScope(e.owner) || sameOrigin(e.owner, r)) continue;
      return MayWriteARead(AFile, r, e.owner == AOwner, number(e.owner));
    }
    return "";
  }
  // A reader that cannot all be told meets every writer of some file.
  if (!mine.unknown.empty())
    for (const auto& [owner, record] : FOwners) {
      if (!inScope(owner)) continue;
      for (const TIndexedFile& w : record.files)
        if (&w != ASelf && w.use == TFileUse::fuWritten && !w.file.targets.empty() &&
            !sameOrigin(owner, w))
          return UntoldReader(AFile, owner == AOwner, number(owner));
    }
  return "";
}

std::string TTaskFileIndex::HeldRefusal(const void* AOwner, TFileScope AScope) const {
  platform::TLock lock(FLock);
  auto it = FOwners.find(AOwner);
  if (it == FOwners.end()) return "";
  // Within one task every pair with a writer is met from the writer's side.
  for (const TIndexedFile& f : it->second.files)
    if (f.use == TFileUse::fuWritten)
      if (std::string refused = RefusalLocked(AOwner, f, AScope, &f); !refused.empty())
        return refused;
  if (AScope == TFileScope::Own) return "";
  for (const TIndexedFile& f : it->second.files)
    if (f.use == TFileUse::fuRead)
      if (std::string refused = RefusalLocked(AOwner, f, AScope, &f); !refused.empty())
        return refused;
  return "";
}
