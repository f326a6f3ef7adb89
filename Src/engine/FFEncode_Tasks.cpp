// The task component's records, the task, the task list, and the calls that create,
// configure, inspect and remove tasks (all on the caller's thread).
#include <malloc.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Src/engine/FFEncode.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "Src/runtime/FormatTargets.h"
#include "Src/runtime/OpenedFiles.h"
#include "Src/runtime/URLTargets.h"
#include "Src/runtime/UnicodeProtocol.h"
#include "platform/Format.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Replaces every occurrence of `from` (compared without regard to ASCII case) by `to`.
std::string ReplaceAllNoCase(const std::string& text, const std::string& from,
                             const std::string& to) {
  const std::string lowText = Lower(text);
  const std::string lowFrom = Lower(from);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t hit = lowText.find(lowFrom, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string TrimBlanks(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The option table knows the component's own switches only in this spelling, and takes
// them without effect: the output record's flags do the work.
constexpr struct {
  const char* lower;
  const char* spelled;
} kOwnSwitches[] = {
    {" -audioinputhook ", " -AudioInputHook "},   {" -audiooutputhook ", " -AudioOutputHook "},
    {" -videoinputhook ", " -VideoInputHook "},   {" -videooutputhook ", " -VideoOutputHook "},
    {" -frameinputhook ", " -FrameInputHook "},   {" -frameoutputhook ", " -FrameOutputHook "},
    {" -join ", " -Join "},
};

// Runs a per-file option parse around `open`, releasing the context whatever happens.
template <class Open>
int WithOptionsContext(TFFmpeg* task, Open open) {
  TOptionsContext o;
  task->init_options(&o);
  try {
    const int ret = open(&o);
    task->uninit_options(&o);
    return ret;
  } catch (...) {
    task->uninit_options(&o);
    throw;
  }
}

// The key a task's files have in the file index: its job.
const void* Owner(const TFFmpeg* ATask) { return static_cast<const TCustomFFmpegOpt*>(ATask); }

// A task that has its output waits for its turn holding little (the job's Park): a
// configuring call takes it up again first (TakeUp, which may raise FFmpegException) and
// lets it wait again when it ends, whatever happened. Its decoders then read the stream
// information that the waiting task keeps. A caller that looks at each input before it is
// probed (OnBeforeFindStreamInfo) may change how it is read, which a second probe would not
// repeat: such a component's tasks keep their inputs open as they wait.
class TWaitingTask {
 public:
  TWaitingTask(const TCustomEncoder& AOwner, TFFmpeg* ATask) : FOwner(AOwner), FTask(ATask) {}
  ~TWaitingTask() {
    // A task made ready ahead of its run (InitTask) holds what the run needs from then on.
    if (FTask->Foutput_files.empty() || FTask->TranscodeTried() || FOwner.OnBeforeFindStreamInfo)
      return;
    try {
      FTask->Park();
      FTask->UpdateDecoders();
    } catch (const std::exception& e) {
      FFLogger().Log(FTask, llError, e.what());
    }
  }
  TWaitingTask(const TWaitingTask&) = delete;
  TWaitingTask& operator=(const TWaitingTask&) = delete;
  void TakeUp() {
    if (FTask->Parked()) FTask->Unpark();
  }

 private:
  const TCustomEncoder& FOwner;
  TFFmpeg* FTask;
};

}  // namespace

void InitInputOptions(PInputOptions AOptions) { *AOptions = TInputOptions{}; }
void InitOutputOptions(POutputOptions AOptions) { *AOptions = TOutputOptions{}; }

// ---------------------------------------------------------------------------------------
// TFFmpeg

TFFmpeg::~TFFmpeg() {
  // The worker must be gone before the decoders that read its inputs and the links it
  // calls are dropped.
  Stop(true);
  Unlink();
  FDecoders.clear();
  FInputInformation.clear();
  FInputOptions.clear();
  FOutputOptions.clear();
  FFileIndex->Remove(static_cast<const TCustomFFmpegOpt*>(this));
}

void TFFmpeg::Unlink() {
  FOnTerminate = nullptr;
  FOnProgress = nullptr;
  FOnInputAudioHook = nullptr;
  FOnOutputAudioHook = nullptr;
  FOnInputVideoHook = nullptr;
  FOnOutputVideoHook = nullptr;
  FOnInputFrameHook = nullptr;
  FOnOutputFrameHook = nullptr;
  FOnPreviewBitmap = nullptr;
  FOnBeforeFindStreamInfo = nullptr;
  FCheckOutputFile = nullptr;
  FCheckInputFile = nullptr;
  FParent = nullptr;
}

TFFDecoder* TFFmpeg::Decoder(int AIndex) {
  if (AIndex < 0) return nullptr;
  if (static_cast<size_t>(AIndex) >= FDecoders.size()) FDecoders.resize(AIndex + 1);
  if (!FDecoders[AIndex]) {
    // Made when first asked for: a batch's tasks are mostly never asked.
    FDecoders[AIndex] = std::make_unique<TFFDecoder>();
    FDecoders[AIndex]->SetFileHandle(InputInformation(AIndex));
  }
  return FDecoders[AIndex].get();
}

AVFormatContext* TFFmpeg::InputInformation(int AIndex) const {
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FInputInformation.size()) return nullptr;
  return FInputInformation[AIndex].get();
}

void TFFmpeg::UpdateDecoders() {
  // The records and the files they read belong to the run once it starts and are freed when
  // it ends, on its worker; the shells the task shares here outlive them. A decoder never
  // reads a record's own context, which a run would free under it.
  KeepShells();
  if (FInputInformation.size() < Finput_files.size()) FInputInformation.resize(Finput_files.size());
  for (size_t i = 0; i < Finput_files.size(); ++i) FInputInformation[i] = Finput_files[i]->shell;
  for (size_t i = 0; i < FDecoders.size(); ++i)
    if (FDecoders[i]) FDecoders[i]->SetFileHandle(InputInformation(static_cast<int>(i)));
}

TInputOptions& TFFmpeg::InputOptionsAt(int AIndex) {
  if (static_cast<size_t>(AIndex) >= FInputOptions.size()) FInputOptions.resize(AIndex + 1);
  return FInputOptions[AIndex];
}

TOutputOptions& TFFmpeg::OutputOptionsAt(int AIndex) {
  if (static_cast<size_t>(AIndex) >= FOutputOptions.size()) FOutputOptions.resize(AIndex + 1);
  return FOutputOptions[AIndex];
}

// ---------------------------------------------------------------------------------------
// TFFmpegList

void TFFmpegList::CheckIndex(int AIndex) const {
  if (AIndex < 0 || AIndex >= static_cast<int>(FList.size()))
    throw std::out_of_range(platform::Format("List index out of bounds (%d)", AIndex));
}

int TFFmpegList::Add(std::shared_ptr<TFFmpeg> ATask) {
  platform::TLock lock(FLock);
  FList.push_back(std::move(ATask));
  return static_cast<int>(FList.size()) - 1;
}

void TFFmpegList::Clear() {
  std::vector<std::shared_ptr<TFFmpeg>> doomed;
  {
    platform::TLock lock(FLock);
    doomed.swap(FList);
  }
  // Each task stops and waits for its worker here, outside the lock.
  for (auto& task : doomed) task.reset();
}

void TFFmpegList::Delete(int AIndex) {
  std::shared_ptr<TFFmpeg> doomed;
  {
    platform::TLock lock(FLock);
    CheckIndex(AIndex);
    doomed = std::move(FList[AIndex]);
    FList.erase(FList.begin() + AIndex);
  }
}

void TFFmpegList::Exchange(int AIndex1, int AIndex2) {
  platform::TLock lock(FLock);
  CheckIndex(AIndex1);
  CheckIndex(AIndex2);
  std::swap(FList[AIndex1], FList[AIndex2]);
}

TFFmpeg* TFFmpegList::Get(int AIndex) const {
  platform::TLock lock(FLock);
  CheckIndex(AIndex);
  return FList[AIndex].get();
}

std::shared_ptr<TFFmpeg> TFFmpegList::Shared(int AIndex) const {
  platform::TLock lock(FLock);
  CheckIndex(AIndex);
  return FList[AIndex];
}

int TFFmpegList::IndexOf(const TFFmpeg* ATask) const {
  if (!ATask) return -1;
  platform::TLock lock(FLock);
  for (size_t i = 0; i < FList.size(); ++i)
    if (FList[i].get() == ATask) return static_cast<int>(i);
  return -1;
}

int TFFmpegList::Count() const {
  platform::TLock lock(FLock);
  return static_cast<int>(FList.size());
}

int TFFmpegList::LiveCount() const {
  platform::TLock lock(FLock);
  int n = 0;
  for (const auto& task : FList) n += task ? 1 : 0;
  return n;
}

std::shared_ptr<TFFmpeg> TFFmpegList::Take(int AIndex) {
  platform::TLock lock(FLock);
  if (AIndex < 0 || AIndex >= static_cast<int>(FList.size())) return nullptr;
  return std::move(FList[AIndex]);
}

std::vector<std::shared_ptr<TFFmpeg>> TFFmpegList::Snapshot() const {
  platform::TLock lock(FLock);
  return FList;
}

// Broadcasts act outside the lock: stopping waits for workers that look up their index.
void TFFmpegList::ForEach(const std::function<void(TFFmpeg*)>& fn) const {
  for (const auto& task : Snapshot())
    if (task) fn(task.get());
}

void TFFmpegList::PauseAll() { ForEach([](TFFmpeg* t) { t->Pause(); }); }
void TFFmpegList::ResumeAll() { ForEach([](TFFmpeg* t) { t->Resume(); }); }
void TFFmpegList::StopAll(bool AWaitForStop) {
  ForEach([AWaitForStop](TFFmpeg* t) { t->StopConvert(AWaitForStop); });
}
void TFFmpegList::BreakAll() { ForEach([](TFFmpeg* t) { t->Stop(false); }); }
// A job's waiting stop returns once its worker is past its last library call; on a job that
// has ended it stops nothing.
void TFFmpegList::WaitForWorkers() { ForEach([](TFFmpeg* t) { t->Stop(true); }); }

static void SetPostHookBit(TFFmpeg* t, unsigned bit, bool on) {
  t->SetPostHooks(on ? (t->FPostHooks | bit) : (t->FPostHooks & ~bit));
}

void TFFmpegList::SetPreview(bool AValue) {
  ForEach([AValue](TFFmpeg* t) { SetPostHookBit(t, 1u << phPreview, AValue); });
}
void TFFmpegList::SetPreviewBitmap(bool AValue) {
  ForEach([AValue](TFFmpeg* t) { SetPostHookBit(t, 1u << phBitmap, AValue); });
}
void TFFmpegList::SetPreviewInterval(int64_t AValueUs) {
  ForEach([AValueUs](TFFmpeg* t) { t->FPreviewInterval = AValueUs; });
}
void TFFmpegList::SetReportInterval(int64_t AValueUs) {
  ForEach([AValueUs](TFFmpeg* t) { t->FReportInterval = AValueUs; });
}
void TFFmpegList::SetReadTimeout(int AValueMs) {
  ForEach([AValueMs](TFFmpeg* t) { t->FReadTimeout = AValueMs; });
}
void TFFmpegList::SetWriteTimeout(int AValueMs) {
  ForEach([AValueMs](TFFmpeg* t) { t->FWriteTimeout = AValueMs; });
}

// ---------------------------------------------------------------------------------------
// TCustomEncoder: libraries, properties, checks

bool TCustomEncoder::AVLibLoaded() const { return FFLoader.Loaded(EncoderLibraries); }

bool TCustomEncoder::LoadAVLib(const std::string& APath) {
  FFLoader.SetLibraryPath(APath);
  if (!FFLoader.Load(EncoderLibraries)) {
    FLastErrMsg = FFLoader.LastErrMsg();
    return false;
  }
  // The own decoder keeps option dictionaries that need the loaded libraries.
  FDecoder->LoadAVLib(APath);
  return true;
}

void TCustomEncoder::UnloadAVLib() {
  // The component's own tasks and decoders go first; anybody else's refuse the unload.
  std::vector<const void*> own{this, FDecoder.get()};
  for (int i = 0; i < TasksCount(); ++i)
    if (TFFmpeg* task = FFFmpegList.Get(i))
      for (const auto& decoder : task->AllDecoders()) own.push_back(decoder.get());
  FFLoader.Unload(EncoderLibraries, own, [this] {
    ClearTasks();
    FDecoder->CloseFile();
  });
}

void TCustomEncoder::CheckLoaded() const {
  if (!AVLibLoaded()) throw std::runtime_error("FFmpeg libraries not loaded.");
}

void TCustomEncoder::CheckWorking(const char* AOperation) const {
  if (FWorking) throw std::runtime_error(platform::Format("Cannot %s while working.", AOperation));
}

TFFmpeg* TCustomEncoder::TaskOrReleased(int ATaskIndex) {
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  if (!task) FLastErrMsg = platform::Format("The task #%d had been released.", ATaskIndex);
  return task;
}

void TCustomEncoder::SetPreview(bool AValue) {
  FFFmpegList.SetPreview(AValue);
  FPreview = AValue;
}

void TCustomEncoder::SetPreviewBitmap(bool AValue) {
  FFFmpegList.SetPreviewBitmap(AValue);
  FPreviewBitmap = AValue;
}

void TCustomEncoder::SetPreviewInterval(int AValue) {
  FPreviewInterval = AValue < 11 ? 10 : AValue;
  FFFmpegList.SetPreviewInterval(int64_t(FPreviewInterval) * 1000);
}

void TCustomEncoder::SetProgressInterval(int AValue) {
  FProgressInterval = AValue < 11 ? 10 : AValue;
  FFFmpegList.SetReportInterval(int64_t(FProgressInterval) * 1000);
}

void TCustomEncoder::SetReadTimeout(int Value) {
  TFFBaseComponent::SetReadTimeout(Value);
  FFFmpegList.SetReadTimeout(Value);
}

void TCustomEncoder::SetWriteTimeout(int Value) {
  TFFBaseComponent::SetWriteTimeout(Value);
  FFFmpegList.SetWriteTimeout(Value);
}

// ---------------------------------------------------------------------------------------
// Adding and configuring tasks

void TCustomEncoder::CopySettings(TFFmpeg* ATask) {
  ATask->InitOptionDef();  // a waiting task let its table go
  ATask->FLastErrMsg.clear();
  ATask->HaltOnInvalidOption = FHaltOnInvalidOption;
  ATask->FReadTimeout = ReadTimeout();
  ATask->FWriteTimeout = WriteTimeout();
}

void TCustomEncoder::PrepareTask(TFFmpeg* ATask) {
  ATask->FPreviewInterval = int64_t(FPreviewInterval) * 1000;
  ATask->FReportInterval = int64_t(FProgressInterval) * 1000;
  ATask->InitOptionDef();
  ATask->FOnBeforeFindStreamInfo = [this](TCustomFFmpegOpt* Sender, AVFormatContext* ctx) {
    if (!OnBeforeFindStreamInfo || FDestroying) return;
    platform::TLock lock(FFindStreamLock);
    auto* task = static_cast<TCustomFFmpeg*>(Sender);
    RunHandler([&] { OnBeforeFindStreamInfo(task, ctx); }, FTriggerEventInMainThread);
  };
  ATask->FOnPreviewBitmap = [this](TCustomFFmpeg* Sender, platform::TBitmap* ABitmap,
                                   int AFrameNumber, int64_t APTS) {
    DoPreviewBitmap(Sender, ABitmap, AFrameNumber, APTS);
  };
  ATask->FParent = this;
  FFileIndex.Index->SetTaskIndex([this](const void* AOwner) {
    return FFFmpegList.IndexOf(static_cast<const TFFmpeg*>(static_cast<const TCustomFFmpegOpt*>(AOwner)));
  });
  ATask->FFileIndex = FFileIndex.Index;
  // The record of opened files: the component's tasks write no file one of them reads, nor
  // read one that a running one writes, seen at each open.
  ATask->ShareOpenedFiles(this);
  ATask->FCheckOutputFile = [this, ATask](const AVFormatContext* AOutput) {
    return OutputRefusal(ATask, AOutput);
  };
  ATask->FCheckInputFile = [this, ATask](const AVFormatContext* AInput) {
    return InputRefusal(ATask, AInput);
  };
  ATask->FCheckNamedFiles = [this, ATask](const TNamedFile* AExtra, bool AExtraIsRead) {
    return NamedFilesRefusal(ATask, AExtra, AExtraIsRead);
  };
  SetPostHookBit(ATask, 1u << phPreview, FPreview);
  SetPostHookBit(ATask, 1u << phBitmap, FPreviewBitmap);
  CopySettings(ATask);
}

int TCustomEncoder::OpenInput(TFFmpeg* ATask, int AInputIndex, const std::string& AFileName,
                              PInputOptions AOptions) {
  std::string options, presets;
  if (!AOptions) {
    ATask->InputOptionsAt(AInputIndex) = TInputOptions{};
  } else {
    if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
    ATask->InputOptionsAt(AInputIndex) = *AOptions;
    options = AOptions->Options;
    presets = AOptions->Presets;
  }
  // An input the task does not take leaves no read of its own in the record of opened files.
  struct TTakeBack {
    const void* owner;
    uint64_t mark;
    bool taken = false;
    ~TTakeBack() { if (!taken) ForgetFilesOpenedSince(owner, mark); }
  } takeBack{ATask->FileOwnerKey(), FileNotesMark(ATask->FileOwnerKey())};
  const int ret = WithOptionsContext(ATask, [&](TOptionsContext* o) {
    return ATask->open_input_file(o, options, AFileName, presets);
  });
  takeBack.taken = ret >= 0;
  return ret;
}

int TCustomEncoder::AddTask(const std::string& AFileName, PInputOptions AOptions) {
  CheckLoaded();
  CheckWorking("AddTask");
  // A task holds library objects from here until it is freed; an unload decided meanwhile
  // admits it no more.
  if (!FFLoader.AcquireHold(this)) throw std::runtime_error("FFmpeg libraries not loaded.");
  std::shared_ptr<TFFmpeg> task;
  try {
    task.reset(new TFFmpeg, [owner = static_cast<const void*>(this)](TFFmpeg* t) {
      delete t;  // its objects are freed through the libraries first
      FFLoader.ReleaseHold(owner);
    });
  } catch (...) {
    FFLoader.ReleaseHold(this);
    throw;
  }
  try {
    PrepareTask(task.get());
    const int ret = OpenInput(task.get(), 0, AFileName, AOptions);
    if (ret < 0) {
      FLastErrMsg = task->FLastErrMsg;
      return ret;
    }
    task->IndexFiles();
    task->UpdateDecoders();
    task->FOnProgress = [this](TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber,
                               int AFPS, float AQuality, float ABitRate, int64_t ACurrentSize,
                               int64_t ACurrentDuration, int64_t ATotalDuration) {
      DoProgress(Sender, AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate, ACurrentSize,
                 ACurrentDuration, ATotalDuration);
    };
    task->FOnTerminate = [this](TCustomFFmpeg* Sender) { DoTerminate(Sender); };
    return FFFmpegList.Add(std::move(task));
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    return -1;
  }
}

int TCustomEncoder::AddTask(const std::string& AFileName, const std::string& AOptions,
                            const std::string& APresets) {
  TInputOptions io;
  InitInputOptions(&io);
  io.FileName = AFileName;
  io.Options = AOptions;
  io.Presets = APresets;
  return AddTask(AFileName, &io);
}

int TCustomEncoder::AddInput(int ATaskIndex, const std::string& AFileName,
                             PInputOptions AOptions) {
  CheckLoaded();
  CheckWorking("AddInput");
  TFFmpeg* task = TaskOrReleased(ATaskIndex);
  if (!task) return -1;
  const int slot = task->InputCount();
  TWaitingTask waiting(*this, task);
  try {
    CopySettings(task);
    waiting.TakeUp();
    const int ret = OpenInput(task, slot, AFileName, AOptions);
    task->IndexFiles();  // as the input's open left the task, taken or not
    if (ret >= 0) {
      task->UpdateDecoders();
    } else {
      task->InputOptionsAt(slot) = TInputOptions{};
      FLastErrMsg = task->FLastErrMsg;
    }
    return ret;
  } catch (const std::exception& e) {
    task->InputOptionsAt(slot) = TInputOptions{};
    task->IndexFiles();
    FLastErrMsg = e.what();
    return -1;
  }
}

int TCustomEncoder::AddInput(int ATaskIndex, const std::string& AFileName,
                             const std::string& AOptions, const std::string& APresets) {
  TInputOptions io;
  InitInputOptions(&io);
  io.FileName = AFileName;
  io.Options = AOptions;
  io.Presets = APresets;
  return AddInput(ATaskIndex, AFileName, &io);
}

void TCustomEncoder::LinkHooks(TFFmpeg* ATask, const TOutputOptions& AOptions) {
  if (AOptions.AudioInputHook)
    ATask->FOnInputAudioHook = [this](TCustomFFmpeg* Sender, int64_t APTS, AVFrame* AFrame,
                                      int ASize, int ARate, int AChannels, AVSampleFormat AFmt) {
      if (!OnAudioInputHook || FDestroying) return;
      platform::TLock lock(FAudioHookLock);
      OnAudioInputHook(this, GetTaskIndex(static_cast<TFFmpeg*>(Sender)), APTS, AFrame, ASize,
                       ARate, AChannels, AFmt);
    };
  if (AOptions.AudioOutputHook)
    ATask->FOnOutputAudioHook = [this](TCustomFFmpeg* Sender, int64_t APTS, AVFrame* AFrame,
                                       int ASize, int ARate, int AChannels, AVSampleFormat AFmt) {
      if (!OnAudioOutputHook || FDestroying) return;
      platform::TLock lock(FAudioHookLock);
      OnAudioOutputHook(this, GetTaskIndex(static_cast<TFFmpeg*>(Sender)), APTS, AFrame, ASize,
                        ARate, AChannels, AFmt);
    };
  using namespace std::placeholders;
  if (AOptions.VideoInputHook)
    ATask->FOnInputVideoHook = std::bind(&TCustomEncoder::DoVideoInputHook, this, _1, _2, _3,
                                         _4, _5, _6);
  if (AOptions.VideoOutputHook)
    ATask->FOnOutputVideoHook = std::bind(&TCustomEncoder::DoVideoOutputHook, this, _1, _2, _3,
                                          _4, _5, _6);
  if (AOptions.FrameInputHook)
    ATask->FOnInputFrameHook = std::bind(&TCustomEncoder::DoFrameInputHook, this, _1, _2, _3,
                                         _4, _5, _6, _7);
  if (AOptions.FrameOutputHook)
    ATask->FOnOutputFrameHook = std::bind(&TCustomEncoder::DoFrameOutputHook, this, _1, _2, _3,
                                          _4, _5, _6, _7);
}

// Two tasks writing one file would both report success over a file that holds one of the
// outputs or a splice of both, and -y does not make that any better. Writing over an input
// (the task's own or another task's) empties it before it has been read, while the task
// still reports success. The job's own check runs before the output's streams are known and
// this one after, so both hold whatever either misses.
std::string TCustomEncoder::OutputRefusal(const TFFmpeg* ATask,
                                          const AVFormatContext* AOutput) const {
  const TOutputFile* mine = nullptr;
  for (const auto& of : ATask->Foutput_files)
    if (of->ctx == AOutput) mine = of.get();
  if (!mine || !AOutput->oformat || !AOutput->url) return "";
  const TIndexedFile output{TFileUse::fuWritten, TFileSource::fsOutput,
                            {FileNameFromFFmpeg(AOutput->url), "",
                             OutputTargets(AOutput->oformat, AOutput->url, mine->opts)}};
  ATask->IndexFiles();
  if (std::string refused = FFileIndex.Index->Refusal(Owner(ATask), output, TFileScope::All);
      !refused.empty())
    return refused;
  return FFileIndex.Index->HeldRefusal(Owner(ATask), TFileScope::Others);
}

// An input added after a task's output that writes its file would be overwritten by the run
// (the writers that open their files only when it starts leave it whole until then), before or
// while it is read, and the tasks would report success.
std::string TCustomEncoder::InputRefusal(const TFFmpeg* ATask, const AVFormatContext* AInput) const {
  const TIndexedFile input{TFileUse::fuRead, TFileSource::fsInput,
                           {FileNameFromFFmpeg(AInput->url), "", InputTargets(AInput)}};
  ATask->IndexFiles();
  return FFileIndex.Index->Refusal(Owner(ATask), input, TFileScope::All);
}

std::string TCustomEncoder::NamedFilesRefusal(const TFFmpeg* ATask, const TNamedFile* AExtra,
                                              bool AExtraIsRead) const {
  ATask->IndexFiles();
  if (AExtra) {
    const TIndexedFile extra{AExtraIsRead ? TFileUse::fuRead : TFileUse::fuWritten,
                             TFileSource::fsNamed, *AExtra};
    if (std::string refused = FFileIndex.Index->Refusal(Owner(ATask), extra, TFileScope::Others);
        !refused.empty())
      return refused;
  }
  return FFileIndex.Index->HeldRefusal(Owner(ATask), TFileScope::Others);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const std::string& AFileName,
                              POutputOptions AOptions) {
  CheckLoaded();
  CheckWorking("SetOutput");
  TFFmpeg* task = TaskOrReleased(ATaskIndex);
  if (!task) return -1;
  const int slot = static_cast<int>(task->Foutput_files.size());
  TWaitingTask waiting(*this, task);
  try {
    CopySettings(task);
    waiting.TakeUp();
    std::string options, presets;
    bool join = false;
    if (AOptions) {
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      task->OutputOptionsAt(slot) = *AOptions;
      LinkHooks(task, *AOptions);
      options = AOptions->Options;
      presets = AOptions->Presets;
      join = AOptions->Join;
    } else {
      task->OutputOptionsAt(slot) = TOutputOptions{};
    }
    std::string text = " " + options + " ";
    for (const auto& sw : kOwnSwitches) text = ReplaceAllNoCase(text, sw.lower, sw.spelled);
    text = TrimBlanks(text);
    const int ret = WithOptionsContext(task, [&](TOptionsContext* o) {
      return task->open_output_file(o, text, join, AFileName, presets);
    });
    task->IndexFiles();  // as the output's open left the task, taken or not
    if (ret < 0) {
      FLastErrMsg = task->FLastErrMsg;
      task->OutputOptionsAt(slot) = TOutputOptions{};
    }
    return ret;
  } catch (const std::exception& e) {
    FLastErrMsg = task->FLastErrMsg.empty() ? std::string(e.what())
                                            : task->FLastErrMsg + "\r\n" + e.what();
    task->OutputOptionsAt(slot) = TOutputOptions{};
    task->IndexFiles();
    return -1;
  }
}

int TCustomEncoder::SetOutput(int ATaskIndex, const std::string& AFileName,
                              const std::string& AOptions, const std::string& APresets) {
  TOutputOptions oo;
  InitOutputOptions(&oo);
  const std::string probe = " " + Lower(AOptions) + " ";
  auto has = [&](const char* sw) { return probe.find(sw) != std::string::npos; };
  oo.AudioInputHook = has(" -audioinputhook ");
  oo.AudioOutputHook = has(" -audiooutputhook ");
  oo.VideoInputHook = has(" -videoinputhook ");
  oo.VideoOutputHook = has(" -videooutputhook ");
  oo.FrameInputHook = has(" -frameinputhook ");
  oo.FrameOutputHook = has(" -frameoutputhook ");
  oo.Join = has(" -join ");
  oo.Options = AOptions;
  oo.Presets = APresets;
  return SetOutput(ATaskIndex, AFileName, &oo);
}

bool TCustomEncoder::InitTask(int ATaskIndex) {
  CheckLoaded();
  TFFmpeg* task = TaskOrReleased(ATaskIndex);
  if (!task) return false;
  if (task->InitTranscode()) return true;
  FLastErrMsg = task->FLastErrMsg;
  return false;
}

bool TCustomEncoder::SendFilterCommand(int ATaskIndex, const std::string& target,
                                       const std::string& cmd, const std::string& arg,
                                       int flags) {
  if (!InitTask(ATaskIndex)) return false;
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  if (task->SendFilterCommand(target, cmd, arg, flags)) return true;
  FLastErrMsg = task->FLastErrMsg;
  return false;
}

bool TCustomEncoder::QueueFilterCommand(int ATaskIndex, const std::string& target,
                                        const std::string& cmd, const std::string& arg,
                                        int flags, double pts) {
  if (!InitTask(ATaskIndex)) return false;
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  if (task->QueueFilterCommand(target, cmd, arg, flags, pts)) return true;
  FLastErrMsg = task->FLastErrMsg;
  return false;
}

// ---------------------------------------------------------------------------------------
// Removing, reordering and inspecting

void TCustomEncoder::ClearTasks() {
  // The run is over once its final handler has returned; that handler may clear the list.
  if (FWorking && !FTerminated && FFinalHandlerThread.load() != std::this_thread::get_id())
    throw std::runtime_error("Cannot ClearTasks while working.");
  ++FRunId;
  const bool hadTasks = FFFmpegList.Count() > 0;
  FFFmpegList.Clear();
  // The C library keeps what a batch freed for its own later use; a batch of a whole library
  // is gigabytes at its peak, which the system gets back here.
  if (hadTasks) ::malloc_trim(0);
  FLastErrMsg.clear();
  platform::TLock lock(FTerminateLock);
  FCompleteTasks = 0;
  FCurrentTask = -1;
  FPendingTasks = 0;
  FTerminated = false;
  FThreadMode = false;
  FWorking = false;
  FPaused = false;
  FStopped = false;
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2) {
  CheckLoaded();
  CheckWorking("Exchange");
  FFFmpegList.Exchange(ATaskIndex1, ATaskIndex2);
}

void TCustomEncoder::RemoveTask(int ATaskIndex) {
  CheckLoaded();
  CheckWorking("RemoveTask");
  if (const TFFmpeg* task = FFFmpegList.Get(ATaskIndex)) FFileIndex.Index->Remove(Owner(task));
  FFFmpegList.Delete(ATaskIndex);
}

TFFDecoder* TCustomEncoder::Decoders(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  return task ? task->Decoder(AFileIndex) : nullptr;
}

int TCustomEncoder::InputCount(int ATaskIndex) const {
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  if (!task) return -1;
  const auto files = task->HoldFiles();
  return task->InputCount();
}

AVFormatContext* TCustomEncoder::InputFiles(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  // A caller may ask for a file the task does not have (a join's inputs are counted as they
  // open): that is an empty slot, not a read past the list.
  if (!task) return nullptr;
  const auto files = task->HoldFiles();
  if (AFileIndex < 0 || AFileIndex >= static_cast<int>(task->Finput_files.size())) return nullptr;
  return task->Finput_files[AFileIndex]->ctx;
}

AVFormatContext* TCustomEncoder::OutputFiles(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  if (!task) return nullptr;
  const auto files = task->HoldFiles();
  if (AFileIndex < 0 || AFileIndex >= static_cast<int>(task->Foutput_files.size())) return nullptr;
  return task->GetOutputFiles(AFileIndex);
}

TInputOptions TCustomEncoder::InputOptions(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  return task ? task->InputOptionsAt(AFileIndex) : TInputOptions{};
}

TOutputOptions TCustomEncoder::OutputOptions(int ATaskIndex, int AFileIndex) const {
  TFFmpeg* task = FFFmpegList.Get(ATaskIndex);
  return task ? task->OutputOptionsAt(AFileIndex) : TOutputOptions{};
}
