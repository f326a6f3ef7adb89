// The one home of the same-file rule as names predict it: an index of every file that the
// tasks of a component (or one job on its own) read and write, inputs, outputs and the files
// that options and filters name, kept up to date as the tasks are configured and freed. The
// job's own check (a file against the job's other files) and the component's (against the
// other tasks' files) both ask it, and its refusal texts are written here once.
//
// The rule: no file is written by a task while a task reads it, and no file is written twice
// (within one task, two outputs are the muxers' affair, as in the command-line tool, and one
// option's or filter's own files are no clash with themselves). A reader whose files cannot
// all be told meets every writer that writes some file; a writer whose files cannot all be
// told is refused outright: guessing would either refuse for nothing or let an input be
// emptied before it is read.
//
// Cost: a file named plainly is found through its normal path and its device and inode, so a
// question costs the same whatever the number of tasks; only names that stand for many files
// (templates, globs, folders) and readers that cannot all be told are compared with every
// file. A name meets another as FirstSharedFile (URLTargets.h) says, asked only for the
// files the index finds under one of its keys.
//
// Threads: every call takes the index's lock; an owner is any pointer that tells the tasks
// apart (the job).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "Src/runtime/NamedFiles.h"
#include "platform/Sync.h"

enum class TFileUse { fuRead, fuWritten };
enum class TFileSource { fsInput, fsOutput, fsNamed };

struct TIndexedFile {
  TFileUse use = TFileUse::fuRead;
  TFileSource source = TFileSource::fsInput;
  TNamedFile file;  // an input's or an output's has no origin
};

// Which owners a question is about: the asking one, the others, or both.
enum class TFileScope { Own, Others, All };

class TTaskFileIndex {
 public:
  // How refusals number another owner (its task index); unset: 0. Its owner clears it
  // before it goes.
  void SetTaskIndex(std::function<int(const void* AOwner)> ATaskIndex);

  // Replaces what the index holds for AOwner; the files it reads are also set as the files
  // the record of opened files (OpenedFiles.h) holds for it to be read.
  void Set(const void* AOwner, std::vector<TIndexedFile> AFiles);
  void Remove(const void* AOwner);
  // The number of owners held.
  size_t Owners() const;

  // The refusal when AOwner would read or write AFile (which the index may already hold for
  // it: it never meets itself), against the files of AScope; "" when the rule allows it.
  std::string Refusal(const void* AOwner, const TIndexedFile& AFile, TFileScope AScope) const;
  // The first refusal of any file that the index holds for AOwner, against AScope: its
  // writers, and, against the other owners, its readers as well.
  std::string HeldRefusal(const void* AOwner, TFileScope AScope) const;

 private:
  struct TEntry {
    const void* owner;
    size_t index;  // in the owner's files
  };
  struct TOwner {
    std::vector<TIndexedFile> files;
    std::vector<std::vector<std::string>> keys;  // per file; empty for a wide one
  };
  std::string RefusalLocked(const void* AOwner, const TIndexedFile& AFile, TFileScope AScope,
                            const TIndexedFile* ASelf) const;
  // The files that may share a file with AFile: those under one of its keys and every wide
  // one, or every file when AFile is wide itself.
  std::vector<const TIndexedFile*> Candidates(const void* AOwner, const TIndexedFile& AFile,
                                              std::vector<const void*>* AOwners) const;
  void Unlink(const void* AOwner);
  const std::vector<std::string>* KnownKeys(const void* AOwner, const TURLTargets& ATargets) const;

  mutable platform::TCriticalSection FLock;
  std::function<int(const void* AOwner)> FTaskIndex;
  std::unordered_map<const void*, TOwner> FOwners;
  std::unordered_map<std::string, std::vector<TEntry>> FByKey;
  std::vector<TEntry> FWide;     // templates, globs, folders
  std::vector<TEntry> FUntold;   // readers whose files cannot all be told
};
