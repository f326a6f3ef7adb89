// -vhook modules: loading by path, the entry points, the argument split, the failure codes and
// texts, Process on every decoded picture with its planes, Release at the job's clean-up.
#include "tests/engine/HookTestSupport.h"

namespace engine_test {
namespace {

// Fixture for loading -vhook modules through the option and through frame_hook_add directly, read
// back from the record file the test module writes.
class HookModuleTest : public EngineTest {
 protected:
  // Adds a module the way the option does; the job's error text when it fails.
  std::string AddVhook(TCustomFFmpeg& job, const std::string& arg) {
    // The option reports failure only by throwing FFmpegException, so an empty return means the
    // module was added.
    try {
      job.opt_vhook(nullptr, "vhook", arg.c_str());
    } catch (const FFmpegException& e) {
      return e.what();
    }
    return "";
  }
  // The test module appends one line per Configure, Process and Release call to this file.
  std::string Record() { return Path("record.txt"); }
};

TEST_F(HookModuleTest, ArgumentsAreSplitAtBarsElseAtBlanks) {
  struct Case {
    std::string arg;
    std::string configured;
  } cases[] = {
      {std::string(HOOK_MODULE) + "|" + Record() + "|two words|x",
       "configure 4 [" HOOK_MODULE "] [" + Record() + "] [two words] [x]"},
      {std::string(HOOK_MODULE) + " " + Record() + "  a b",
       "configure 4 [" HOOK_MODULE "] [" + Record() + "] [a] [b]"},
      {std::string(HOOK_MODULE) + "|" + Record(), "configure 2 [" HOOK_MODULE "] [" + Record() + "]"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty record, so the lines read back belong to that case alone.
    fs::remove(Record());
    TOpenedJob j;
    // The configure count includes the module path: bars keep "two words" as one argument, while a
    // run of blanks yields no empty one.
    EXPECT_EQ(AddVhook(j.job, c.arg), "") << c.arg;
    EXPECT_TRUE(j.job.Fusing_vhook);
    ASSERT_NE(j.job.FirstHook(), nullptr);
    // Cleanup releases every module and empties the chain, which adds the "release" line.
    j.job.Cleanup();
    EXPECT_EQ(j.job.FirstHook(), nullptr);
    EXPECT_EQ(ReadLines(Record()), (std::vector<std::string>{c.configured, "release"})) << c.arg;
  }
}

TEST_F(HookModuleTest, FailuresGiveTheirCodesAndTexts) {
  const std::string missing = Path("no-such-module.so");
  struct Case {
    std::vector<std::string> argv;
    int result;
    std::string logged;
  } cases[] = {
      {{}, -2, ""},
      {{HOOK_MODULE_NO_PROCESS}, -2, "Failed to find Process entrypoint in " HOOK_MODULE_NO_PROCESS},
      {{HOOK_MODULE_PROCESS_ONLY, Record()}, -2,
       "Failed to find Configure entrypoint in " HOOK_MODULE_PROCESS_ONLY},
      {{HOOK_MODULE, Record(), "fail"}, -22, "Failed to Configure " HOOK_MODULE},
      {{missing}, -1, "no-such-module.so"},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    // The C-style entry takes char**; the strings in c.argv outlive argv for the whole iteration.
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    PFrameHookEntry head = nullptr;
    EXPECT_EQ(frame_hook_add(head, static_cast<int>(argv.size()), argv.data()), c.result)
        << (c.argv.empty() ? "no arguments" : c.argv[0]);
    // No failure leaves a partial entry in the chain.
    EXPECT_EQ(head, nullptr);
    if (!c.logged.empty()) EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
}

TEST_F(HookModuleTest, ModuleWithoutArgumentsNeedsNoConfigure) {
  char* argv[] = {const_cast<char*>(HOOK_MODULE_PROCESS_ONLY)};
  PFrameHookEntry head = nullptr;
  // With only the path (argc 1), Configure is not required, so a module with just Process loads.
  EXPECT_EQ(frame_hook_add(head, 1, argv), 0);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->ctx, nullptr);
  // Release takes the head by reference and clears it.
  frame_hook_release(head);
  EXPECT_EQ(head, nullptr);
}

TEST_F(HookModuleTest, OptionFailsTheJobWithTheArgument) {
  TOpenedJob j;
  const std::string arg = std::string(HOOK_MODULE_NO_PROCESS) + " x";
  // The wrapped text carries the whole option argument, blanks included.
  EXPECT_EQ(AddVhook(j.job, arg), "Failed to add video hook function: " + arg);
  EXPECT_FALSE(j.job.Fusing_vhook);
  EXPECT_EQ(j.job.FirstHook(), nullptr);
}

TEST_F(HookModuleTest, ModulesProcessEveryDecodedPictureInOrderAndChangeIt) {
  TOpenedJob j;
  ASSERT_EQ(AddVhook(j.job, std::string(HOOK_MODULE) + "|" + Record() + "|paint"), "");
  ASSERT_EQ(AddVhook(j.job, std::string(HOOK_MODULE) + "|" + Record() + "|second"), "");
  TInputStream ist;
  TTestPicture pic;
  // Both modules are chained, so each picture yields two process lines in the order the modules
  // were added.
  for (int n = 0; n < 3; ++n) {
    ist.pts = 40000 * n;
    j.job.pre_process_video_frame(&ist, pic.Frame());
  }
  EXPECT_EQ(ist.frame_number, 3);
  // The first module's paint reaches the frame and the second module sees it.
  EXPECT_EQ(pic.Y(0, 0), 255);
  EXPECT_EQ(pic.Y(7, 7), 255);
  EXPECT_EQ(pic.Y(8, 0), TTestPicture::OriginalY(8, 0));
  EXPECT_EQ(pic.Y(20, 30), TTestPicture::OriginalY(20, 30));
  j.job.Cleanup();
  const auto lines = ReadLines(Record());
  // Two configure lines, three pictures times two modules, then one release per module.
  ASSERT_EQ(lines.size(), 2u + 6u + 2u);
  const std::string fmt = std::to_string(AV_PIX_FMT_YUV420P);
  // The modules get the job's packed copy of the picture: lines of the picture's width.
  EXPECT_EQ(lines[2], "process pts=0 fmt=" + fmt + " size=64x48 linesize=64,32,32 first=0,100,150");
  // The second module's line shows Y(0,0) = 255, the first module's paint, where the first module
  // saw 0.
  EXPECT_EQ(lines[3], "process pts=0 fmt=" + fmt + " size=64x48 linesize=64,32,32 first=255,100,150");
  EXPECT_EQ(lines[4].substr(0, 18), "process pts=40000 ");
  // Index 7 is the second module's line for the third picture.
  EXPECT_EQ(lines[7].substr(0, 18), "process pts=80000 ");
  EXPECT_EQ(lines[8], "release");
  EXPECT_EQ(lines[9], "release");
}

}  // namespace
}  // namespace engine_test
