// The loader: library names, folders, binding failures and what a failed set load leaves.
#include <dlfcn.h>

#include <fstream>
#include <thread>

#include "LoaderTestSupport.h"
#include "Src/bindings/FFmpegApi.h"
#include "Src/bindings/LibcApi.h"
#include "Src/bindings/SoundTouchApi.h"
#include "Src/runtime/FFLoadInternal.h"
#include "tests/common/LibraryGate.h"

using namespace loader_test;

namespace {

// Each test starts with every library unloaded and ends with default names, an empty folder and
// whatever was loaded beforehand loaded again; before_ carries that set from SetUp to TearDown.
class LoaderTest : public LoggerFixture {
 protected:
  void SetUp() override {
    LoggerFixture::SetUp();
    // The snapshot has to come before the Unload below, or before_ would always be empty.
    for (int i = 0; i < kLibraryCount; ++i)
      if (FFLoader.Loaded(TLibrary(i))) before_ += TLibrary(i);
    FFLoader.Unload(AllLibraries);
  }
  void TearDown() override {
    // An empty name brings back the default file name. Names are reset before reloading, so the
    // reloads do not point into a test's temporary folder, which is already removed by the time
    // TearDown runs.
    for (int i = 0; i < kLibraryCount; ++i) FFLoader.SetLibraryName(TLibrary(i), "");
    FFLoader.SetLibraryPath("");
    // Other tests of this program may rely on what was loaded before.
    for (int i = 0; i < kLibraryCount; ++i)
      if (before_.Contains(TLibrary(i))) EXPECT_TRUE(FFLoader.Load(TLibrary(i)));
    LoggerFixture::TearDown();
  }

  // Expands a set into its members in TLibrary order, so each member can be checked and named on
  // its own.
  static std::vector<TLibrary> Members(TLibraries set) {
    std::vector<TLibrary> members;
    for (int i = 0; i < kLibraryCount; ++i)
      if (set.Contains(TLibrary(i))) members.push_back(TLibrary(i));
    return members;
  }

  TLibraries before_;
};

// With a folder that holds no files, each library is opened by its bare default name.
TEST_F(LoaderTest, SetsLoadFromAnEmptyLibraryFolderThroughTheSystemNames) {
  TTempDir empty;
  FFLoader.SetLibraryPath(empty.Path());
  // AllLibraries is loaded after the two smaller sets, so a set load also succeeds when some of
  // its members are already loaded.
  for (TLibraries set : {DecoderLibraries, EncoderLibraries, AllLibraries}) {
    ASSERT_TRUE(FFLoader.Load(set)) << FFLoader.LastErrMsg();
    EXPECT_TRUE(FFLoader.Loaded(set));
    // CheckLibAV stays quiet once every member of the set is loaded.
    EXPECT_NO_THROW(FFLoader.CheckLibAV(set));
  }
  // The functions are the system libraries' own, and the versions are the 5.1 ones.
  EXPECT_EQ(av::avcodec_version() >> 16, 59u);
  // Shifting right by 16 leaves only the major number, because FFmpeg packs a version as major<<16
  // | minor<<8 | micro; (57<<16 | 28<<8 | 100) >> 16 is 57.
  EXPECT_EQ(av::avutil_version() >> 16, 57u);
  EXPECT_EQ(av::swscale_version() >> 16, 6u);
  EXPECT_EQ(libc::atoi("1234"), 1234);
  char text[16];
  // snprintf returns the length it wrote without the terminator: "7-x" is 3.
  EXPECT_EQ(libc::snprintf(text, sizeof text, "%d-%s", 7, "x"), 3);
  EXPECT_STREQ(text, "7-x");
  // A function missing from the library is left null, yet the load still succeeded, so this entry
  // cannot be one the load requires.
  EXPECT_EQ(av::av_lockmgr_register, nullptr) << "5.1 no longer exports it";

  // Unloading sets every binding back to null, for the libc bindings as much as the FFmpeg ones,
  // as the checks below show.
  FFLoader.Unload(AllLibraries);
  for (TLibrary lib : Members(AllLibraries)) EXPECT_FALSE(FFLoader.Loaded(lib));
  EXPECT_EQ(av::avcodec_version, nullptr);
  EXPECT_EQ(libc::fopen, nullptr);
}

TEST_F(LoaderTest, DefaultFileNamesAreTheSonames) {
  const std::pair<TLibrary, const char*> names[] = {
      {avCodec, "libavcodec.so.59"},     {avDevice, "libavdevice.so.59"},
      {avFilter, "libavfilter.so.8"},    {avFormat, "libavformat.so.59"},
      {avUtil, "libavutil.so.57"},       {swResample, "libswresample.so.4"},
      {swScale, "libswscale.so.6"},      {myUtil, "libc.so.6"},
      {libSoundTouch, "libSoundTouchDll.so.1"}};
  for (auto [lib, name] : names) EXPECT_EQ(FFLoader.GetLibraryName(lib), name);
  // A name that includes a folder is kept exactly as given.
  FFLoader.SetLibraryName(avUtil, "/opt/x/libavutil.so.57");
  EXPECT_EQ(FFLoader.GetLibraryName(avUtil), "/opt/x/libavutil.so.57");
  // Setting an empty name brings back the default soname.
  FFLoader.SetLibraryName(avUtil, "");
  EXPECT_EQ(FFLoader.GetLibraryName(avUtil), "libavutil.so.57");
}

TEST_F(LoaderTest, MissingRequiredFunctionFailsTheSetAndLeavesNoMemberLoaded) {
  TTempDir lib;
  // The fake defines one unrelated variable and no functions, so the first required avutil
  // function cannot resolve.
  BuildSharedLibrary("int cadenzo_not_avutil = 1;\n", lib.File("libavutil.so.57"));
  FFLoader.SetLibraryPath(lib.Path());

  // EncoderLibraries includes avutil, as the error text below shows.
  EXPECT_FALSE(FFLoader.Load(EncoderLibraries));
  const std::string missing = FirstRequired(bindings::AvutilBinder);
  EXPECT_EQ(FFLoader.LastErrMsg(), "Load function " + missing + "@libavutil.so.57 error: " +
                                       lib.File("libavutil.so.57") + ": undefined symbol: " + missing);
  // Members the set load had already bound, such as avcodec, are unloaded again when a later
  // member fails.
  for (TLibrary member : Members(EncoderLibraries))
    EXPECT_FALSE(FFLoader.Loaded(member)) << LibraryBaseName(member);
  EXPECT_EQ(av::avcodec_version, nullptr);
  EXPECT_EQ(av::avutil_version, nullptr);
#ifndef CADENZO_SANITIZE_BUILD  // there, libraries stay mapped for the leak report
  // The broken file was freed, not kept mapped.
  EXPECT_EQ(::dlopen(lib.File("libavutil.so.57").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
#endif
}

TEST_F(LoaderTest, FailedSetLoadKeepsWhatOthersLoadedBefore) {
  // These two are loaded outside the set load, standing for other callers.
  ASSERT_TRUE(FFLoader.Load(avCodec)) << FFLoader.LastErrMsg();
  ASSERT_TRUE(FFLoader.Load(myUtil)) << FFLoader.LastErrMsg();
  TTempDir lib;
  BuildSharedLibrary("int cadenzo_not_avutil = 1;\n", lib.File("libavutil.so.57"));
  FFLoader.SetLibraryPath(lib.Path());

  // DecoderLibraries includes avcodec and avutil. The failed load takes back only what it loaded
  // itself, not what was already loaded.
  EXPECT_FALSE(FFLoader.Load(DecoderLibraries));
  EXPECT_TRUE(FFLoader.Loaded(avCodec));
  EXPECT_TRUE(FFLoader.Loaded(myUtil));
  // avcodec's bindings survive as well as its loaded state.
  EXPECT_NE(av::avcodec_version, nullptr);
  for (TLibrary member : {avFormat, avUtil, swResample, swScale})
    EXPECT_FALSE(FFLoader.Loaded(member)) << LibraryBaseName(member);
}

TEST_F(LoaderTest, UnloadableFilesReportTheFolderAndFile) {
  TTempDir lib;
  // A text file stands where swscale's default name points, so the dynamic linker refuses it
  // instead of reporting it missing.
  std::ofstream(lib.File("libswscale.so.6")) << "not a shared library";
  struct Case {
    TLibrary Lib;
    std::string Name;      // given to SetLibraryName; empty = default name from LibraryPath
    std::string Reported;  // folder + file in the text
    std::string Reason;    // the dynamic linker's text
  } cases[] = {
      {avFilter, lib.File("libnothere.so.8"), lib.File("libnothere.so.8"),
       "libnothere.so.8: cannot open shared object file: No such file or directory"},
      {swScale, "", lib.File("libswscale.so.6"), lib.File("libswscale.so.6") + ": "},
  };
  FFLoader.SetLibraryPath(lib.Path());
  for (const Case& c : cases) {
    // An empty Name keeps the default file name, so the file is taken from LibraryPath.
    if (!c.Name.empty()) FFLoader.SetLibraryName(c.Lib, c.Name);
    EXPECT_FALSE(FFLoader.Load(c.Lib));
    const std::string prefix = "Load library " + c.Reported + " error: ";
    const std::string text = FFLoader.LastErrMsg();
    // The prefix has to match exactly.
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    // Only the first c.Reason.size() characters of the linker's text are compared. For swscale
    // that is just the path and ": ", and whatever follows is not checked.
    EXPECT_EQ(text.substr(prefix.size(), c.Reason.size()), c.Reason) << text;
    EXPECT_FALSE(FFLoader.Loaded(c.Lib));
  }
}

TEST_F(LoaderTest, CheckLibAVNamesTheFirstMissingLibrary) {
  try {
    // Nothing is loaded, so the first member checked, avcodec, is the one named. Once avcodec is
    // loaded, avformat is named next.
    FFLoader.CheckLibAV(DecoderLibraries);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Library avcodec not loaded.");
  }
  ASSERT_TRUE(FFLoader.Load(avCodec));
  try {
    FFLoader.CheckLibAV(DecoderLibraries);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Library avformat not loaded.");
  }
  // A set counts as loaded only when every one of its members is loaded.
  EXPECT_FALSE(FFLoader.Loaded(DecoderLibraries));
  // An empty set is refused with logic_error by Load, Loaded and Unload alike.
  EXPECT_THROW(FFLoader.Load(TLibraries{}), std::logic_error);
  EXPECT_THROW(FFLoader.Loaded(TLibraries{}), std::logic_error);
  EXPECT_THROW(FFLoader.Unload(TLibraries{}), std::logic_error);
}

// Fakes that bind, told apart by what swresample_version answers.
void BuildSwresample(const std::string& path, unsigned answer) {
  // Every swresample function gets a stub except swresample_version, which returns answer; 111
  // gives "unsigned swresample_version(void) { return 111u; }".
  BuildSharedLibrary(StubsFor(bindings::SwresampleBinder, {"swresample_version"}) +
                         "unsigned swresample_version(void) { return " + std::to_string(answer) + "u; }\n",
                     path);
}

TEST_F(LoaderTest, NamedFolderWinsOverLibraryPath) {
  TTempDir pathDir, namedDir;
  BuildSwresample(pathDir.File("libswresample.so.4"), 111);
  BuildSwresample(namedDir.File("libswresample.so.4"), 222);
  FFLoader.SetLibraryPath(pathDir.Path());

  // No name is set, so the file comes from LibraryPath and answers 111.
  ASSERT_TRUE(FFLoader.Load(swResample)) << FFLoader.LastErrMsg();
  EXPECT_EQ(av::swresample_version(), 111u);

  // A name with a folder takes precedence over LibraryPath. Renaming unloads the library, so the
  // next Load opens the new file.
  FFLoader.SetLibraryName(swResample, namedDir.File("libswresample.so.4"));
  EXPECT_FALSE(FFLoader.Loaded(swResample)) << "renaming unloads";
  ASSERT_TRUE(FFLoader.Load(swResample)) << FFLoader.LastErrMsg();
  EXPECT_EQ(av::swresample_version(), 222u);

  // Not in the named folder: the system's own library by its bare name.
  FFLoader.SetLibraryName(swResample, pathDir.File("sub/libswresample.so.4"));
  // No such file exists, so the loader falls back to the system library, whose major version is 4.
  ASSERT_TRUE(FFLoader.Load(swResample)) << FFLoader.LastErrMsg();
  EXPECT_EQ(av::swresample_version() >> 16, 4u);
}

TEST_F(LoaderTest, CLibraryNeverComesFromLibraryPath) {
  TTempDir lib;
  // The fake carries libc's soname inside LibraryPath.
  BuildSharedLibrary("int cadenzo_not_libc = 1;\n", lib.File("libc.so.6"));
  FFLoader.SetLibraryPath(lib.Path());
  ASSERT_TRUE(FFLoader.Load(myUtil)) << FFLoader.LastErrMsg();
  EXPECT_EQ(libc::strtol("-17", nullptr, 10), -17);
  // RTLD_NOLOAD returns null for a file that is not already mapped, which shows the fake was never
  // opened.
  EXPECT_EQ(::dlopen(lib.File("libc.so.6").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(LoaderTest, NeverChangesTheWorkingFolderOrPath) {
  TTempDir lib;
  BuildSwresample(lib.File("libswresample.so.4"), 5);
  // The working folder and PATH are recorded before the load and compared after it.
  const auto cwd = std::filesystem::current_path();
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  FFLoader.SetLibraryPath(lib.Path());
  ASSERT_TRUE(FFLoader.Load(swResample));
  EXPECT_EQ(std::filesystem::current_path(), cwd);
  EXPECT_EQ(std::string(std::getenv("PATH") ? std::getenv("PATH") : ""), path);
}

// A library folder may hold an older avcodec that still asks for a lock manager; this one
// records what the loader registers and drives the callback as such a library would.
const char* const kLockingAvcodec = R"(
typedef int (*cb_t)(void**, int);
static cb_t current;
static void* mutex;
int registrations, unregistrations, create_result = -100, destroy_result = -100;
int av_lockmgr_register(cb_t cb) {
  if (current) { destroy_result = current(&mutex, 3); mutex = 0; }
  current = cb;
  if (cb) { ++registrations; create_result = cb(&mutex, 0); } else ++unregistrations;
  return 0;
}
)";

TEST_F(LoaderTest, LockManagerIsRegisteredWhenAvcodecIsFirstBoundAndWithdrawnOnUnload) {
  TTempDir lib;
  const std::string file = lib.File("libavcodec.so.59");
  // Stubs cover every avcodec function except av_lockmgr_register, which kLockingAvcodec supplies
  // with its counters.
  BuildSharedLibrary(StubsFor(bindings::AvcodecBinder, {"av_lockmgr_register"}) + kLockingAvcodec, file);
  // A full path is given, so LibraryPath plays no part.
  FFLoader.SetLibraryName(avCodec, file);
  // The baseline is taken first, because other loads may already hold lock nodes.
  const int nodesBefore = ffload_internal::LockNodeCount();
  ASSERT_TRUE(FFLoader.Load(avCodec)) << FFLoader.LastErrMsg();
  // RTLD_NOLOAD returns the handle of the already-mapped fake without loading it again. It adds a
  // reference that the dlclose at the end drops.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  // Reads one of the fake's int globals by symbol name.
  auto value = [&](const char* name) { return *static_cast<int*>(::dlsym(handle, name)); };
  EXPECT_EQ(value("registrations"), 1);
  // 0 is the result the loader's callback returned for operation 0, the create call the fake makes
  // on registration.
  EXPECT_EQ(value("create_result"), 0);
  const int unregistrations = value("unregistrations");
  // One lock node is held for each registered avcodec.
  EXPECT_EQ(ffload_internal::LockNodeCount(), nodesBefore + 1);

  // Loading again must not destroy mutexes another thread may hold.
  ASSERT_TRUE(FFLoader.Load(avCodec));
  // Still one registration: a second Load of an already-loaded avcodec registers nothing.
  EXPECT_EQ(value("registrations"), 1);

  FFLoader.Unload(avCodec);
  // Unload registers null once. The fake first destroys its mutex through the old callback with
  // operation 3, then counts an unregistration.
  EXPECT_EQ(value("unregistrations"), unregistrations + 1);
  EXPECT_EQ(value("destroy_result"), 0);
  // The node added at load time is freed again.
  EXPECT_EQ(ffload_internal::LockNodeCount(), nodesBefore);
  ::dlclose(handle);
}

// A window asks whether the libraries are there while a worker is still loading them: the
// answer comes at once (not yet), and comes true once the load is over.
TEST_F(LoaderTest, LoadedAnswersWhileAnotherThreadIsStillLoading) {
  TTempDir lib;
  const std::string file = lib.File("libavutil.so.57");
  FFLoader.SetLibraryPath(lib.Path());
  // Starts true, so the later EXPECT_FALSE reflects the worker's own result.
  bool slowLoad = true;
  {
    test_gate::TLibraryGate gate(file, std::chrono::seconds(30));
    // The set load runs on a second thread, so this thread can ask Loaded while that load is
    // stopped at avutil.
    std::thread loader([&] { slowLoad = FFLoader.Load(DecoderLibraries); });
    while (!gate.Held() && !gate.Over()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(gate.Held()) << "the load never reached the library folder";
    // avcodec and avformat are bound by now; avutil is being opened.
    EXPECT_TRUE(FFLoader.Loaded(avCodec));
    EXPECT_FALSE(FFLoader.Loaded(avUtil));
    EXPECT_FALSE(FFLoader.Loaded(DecoderLibraries));
    EXPECT_FALSE(gate.TimedOut()) << "Loaded waited for the load";
    // Releasing the gate lets the worker's open of avutil go ahead, and that open fails.
    gate.Release();
    loader.join();
  }
  EXPECT_FALSE(slowLoad);  // a FIFO is no library
  EXPECT_FALSE(FFLoader.Loaded(avCodec));  // the set load took back what it had loaded
  // Once the file is gone, avutil falls back to its system name and the set loads.
  std::filesystem::remove(file);
  ASSERT_TRUE(FFLoader.Load(DecoderLibraries)) << FFLoader.LastErrMsg();
  EXPECT_TRUE(FFLoader.Loaded(DecoderLibraries));
}

}  // namespace
