// Start-up, the settings file and the presets of the main window's logic.
#include <cstdlib>

#include "Src/bindings/FFmpegApi.h"
#include "Src/runtime/FFLoad.h"
#include "Src/runtime/FFLog.h"
#include "app/AppPaths.h"
#include "app/IniFile.h"
#include "app/MainState.h"
#include "platform/FileUtil.h"
#include "platform/MainThread.h"

namespace {

const char* const kSection = "Value";

// A decimal index; -1 for anything else, so that a hand-edited value cannot select nothing.
int ParseIndex(const std::string& text) {
  if (text.empty() || text.size() > 9) return -1;
  for (char c : text)
    if (c < '0' || c > '9') return -1;
  return std::atoi(text.c_str());
}

std::string WithSlash(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

}  // namespace

TMainState::TMainState(IConvertTasks& converter) : FConverter(converter) {
  FGrid.SetRowCount(100);
  FConverter.OnProgress = [this](const TTaskProgress& p) { HandleProgress(p); };
  FConverter.OnTerminate = [this](const TTaskEnd& e) { HandleTerminate(e); };
}

TMainState::~TMainState() {
  if (FLoader.joinable()) WaitForLibraries();
  // Tasks configured for a run that never started would leave their outputs behind.
  CancelBatch();
  FConverter.OnProgress = nullptr;
  FConverter.OnTerminate = nullptr;
  if (!FRunning) return;
  // The ends of the tasks reach nobody now: the part-written outputs of the stopped ones would
  // stay, and a task may have finished with its end still on its way.
  FConverter.Stop();
  for (auto& [index, task] : FRunTasks) {
    std::string error;
    if (FConverter.TaskFinished(index)) {
      if (!FinishOutput(task, error) || !error.empty()) LogError(error);
    } else if (!task.Unfinished.Discard(&error)) {
      LogError(error);
    }
  }
}

void TMainState::LogError(const std::string& msg) const { FFLogger().Log(this, llError, msg); }

void TMainState::ForceFolder(const std::string& folder) const {
  std::string error;
  if (!MakeFolder(folder, false, &error))
    LogError("Cannot create the folder \"" + folder + "\": " + error);
}

void TMainState::Startup(const std::string& exeFolder, bool loadLibraries) {
  AVlib = WithSlash(exeFolder) + "lib/";
  SupportPath = ConfigFolder() + "/" + appname + "/";
  // The configuration folder itself may not exist yet on a fresh account.
  std::string error;
  if (!MakeFolder(SupportPath, true, &error))
    LogError("Cannot create the folder \"" + SupportPath + "\": " + error);
  spath = SupportPath + "Settings.ini";
  xmlFile = AVlib + "profile.xml";

  // Loaded before the presets so that an "aac" preset can name the best encoder at once.
  if (loadLibraries) LoadLibraries();
  if (platform::FileExists(xmlFile)) LoadPresets();
  SetupOutputFolders();
}

void TMainState::LoadLibraries() {
  if (FConverter.AVLibLoaded()) return;
  if (!FConverter.LoadAVLib(AVlib)) LogError(FConverter.LastErrMsg());
}

void TMainState::LoadLibrariesInBackground() {
  if (FLoader.joinable() || FConverter.AVLibLoaded()) return;
  FLoadDone = false;
  FLoader = std::thread([this] {
    FLoadOk = FConverter.LoadAVLib(AVlib);
    if (!FLoadOk) FLoadError = FConverter.LastErrMsg();
    FLoadDone = true;
  });
}

void TMainState::WaitForLibraries(const std::function<void()>& idle) {
  if (!FLoader.joinable()) return;
  while (!FLoadDone) {
    platform::CheckSynchronize(10);
    if (idle) idle();
  }
  FLoader.join();
  if (!FLoadOk) LogError(FLoadError);
}

void TMainState::LoadPresets() {
  FPresetDoc = std::make_unique<pugi::xml_document>();
  pugi::xml_parse_result parsed = FPresetDoc->load_file(xmlFile.c_str());
  if (!parsed) {
    LogError("Cannot read the preset file \"" + xmlFile + "\": " + parsed.description());
    FPresetDoc->reset();
  }
  // Filled without the change handler, which would save entry 0 over the saved choice.
  FFormatNames = PresetDescriptions(*FPresetDoc, "audio");
  FFormatIndex = FFormatNames.empty() ? -1 : 0;
  GetProfile("audio");
  if (FFormatNames.empty()) return;
  int saved = ParseIndex(ReadSPath(kSection, "AudioFormat"));
  if (saved < 0 || saved >= static_cast<int>(FFormatNames.size())) saved = 0;
  SetFormatIndex(saved);
}

void TMainState::SetupOutputFolders() {
  const std::string base = GetDocumentsFolder() + "/" + appname;
  std::string error;
  if (!MakeFolder(base, true, &error)) LogError("Cannot create the folder \"" + base + "\": " + error);
  struct {
    const char* key;
    std::string* field;
    const char* sub;
  } const folders[] = {{"OutputDir", &outputdir, "Cut"},
                       {"JoinDir", &JoinDir, "Join"},
                       {"ConvertDir", &ConvertDir, "Convert"}};
  for (const auto& f : folders) {
    *f.field = ReadSPath(kSection, f.key);
    if (!f.field->empty()) continue;
    const std::string folder = base + "/" + f.sub;
    ForceFolder(folder);
    *f.field = folder;
    WriteSPath(kSection, f.key, folder);
  }
}

std::string TMainState::ReadSPath(const std::string& sSection, const std::string& sKey) const {
  return TIniFile(spath).ReadString(sSection, sKey);
}

void TMainState::WriteSPath(const std::string& sSection, const std::string& sKey,
                            const std::string& sValue) {
  std::string error;
  if (!TIniFile(spath).WriteString(sSection, sKey, sValue, &error))
    LogError("Cannot write the settings file \"" + spath + "\": " + error);
}

std::string TMainState::FormatText() const {
  if (FFormatIndex < 0 || FFormatIndex >= static_cast<int>(FFormatNames.size())) return "";
  return FFormatNames[static_cast<size_t>(FFormatIndex)];
}

void TMainState::SetFormatIndex(int index) {
  if (index == FFormatIndex || index < -1 || index >= static_cast<int>(FFormatNames.size())) return;
  FFormatIndex = index;
  sVideoProfile = FormatText();
  FHasChoices = false;  // choices made in the settings dialog belonged to the old format
  WriteSPath(kSection, "AudioFormat", std::to_string(index));
}

void TMainState::GetProfile(const std::string& /*stype*/) {
  LoadProfile(FormatText());
}

void TMainState::LoadProfile(const std::string& desc) {
  TPresetParams p;
  p.FileExt = LFileExt;
  if (FPresetDoc && FFormatIndex >= 0)
    p = ReadPresetParams(*FPresetDoc, desc, LFileExt, [this] { return AAC_Encoder(); });
  LFileExt = p.FileExt;
  LAudioCodec = p.AudioCodec;
  LAudioBitRate = p.AudioBitRate;
  LAudioSampleRate = p.AudioSampleRate;
  LAudioChannels = p.AudioChannels;
  LVideoCodec = p.VideoCodec;
  LFrameSize = p.FrameSize;
  LVideoBitRate = p.VideoBitRate;
  LFrameRate = p.FrameRate;
  if (const TAudioChoice* c = ChoicesFor(desc)) {
    LAudioCodec = c->Codec;
    LAudioSampleRate = c->SampleRate;
    LAudioBitRate = c->BitRate;
    LAudioChannels = c->Channels;
  }
}

void TMainState::ApplyAudioChoices(const std::string& desc, const std::string& codec,
                                   const std::string& sampleRate, const std::string& bitRate,
                                   const std::string& channels) {
  FChoices = TAudioChoice{desc, codec, sampleRate, bitRate, channels};
  FHasChoices = true;
  // The extension must come from the preset the choices were made for.
  LoadProfile(desc);
}

const TMainState::TAudioChoice* TMainState::ChoicesFor(const std::string& desc) const {
  return FHasChoices && FChoices.Format == desc ? &FChoices : nullptr;
}

std::string TMainState::AAC_Encoder() const {
  // While the libraries load on a worker they must not be asked; Convert reads the preset
  // again once they are there.
  if (!LibrariesReady() || !FFLoader.Loaded(avCodec)) return "aac";
  for (const char* name : {"libfdk_aac", "libaacplus", "libfaac", "libvo_aacenc"})
    if (av::avcodec_find_encoder_by_name(name)) return name;
  return "aac";
}
