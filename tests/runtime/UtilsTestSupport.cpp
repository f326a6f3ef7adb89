/*
 * Support routines for the utility tests. They load the FFmpeg libraries through FFLoader and
 * register the unicode protocol. They make a temporary folder that is removed with its object, and
 * run the ffmpeg command-line tool through the shell with single-quoted arguments. They also read
 * and write whole files in binary and count this process's open descriptors through /proc/self/fd.
 */
#include "UtilsTestSupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Src/runtime/FFLoad.h"
#include "Src/runtime/UnicodeProtocol.h"

namespace utils_test {

void LoadFFmpeg() {
  // The name is static, so it is built only once, and create_directories does nothing when the
  // folder already exists, so every test may call this.
  static const std::string libDir = std::string(CADENZO_BINARY_DIR) + "/utils-test-empty-lib";
  std::filesystem::create_directories(libDir);
  FFLoader.SetLibraryPath(libDir);
  const TLibraries wanted{avCodec, avFormat, avUtil, swResample, swScale};
  ASSERT_TRUE(FFLoader.Load(wanted)) << FFLoader.LastErrMsg();
  ASSERT_TRUE(RegisterUnicodeProtocol());
}

TTempDir::TTempDir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp writes the created name over the trailing XXXXXX inside templ, so path_ has to be
  // copied after the call.
  if (!::mkdtemp(templ.data())) ADD_FAILURE() << "mkdtemp failed";
  path_ = templ;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote closes the quoted run, adds an escaped quote and opens a new run: it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void RunFFmpeg(const std::string& args) {
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int OpenDescriptorCount() {
  int n = 0;
  // The listing includes the descriptor that the iterator itself holds open, so only comparisons
  // between two calls are meaningful.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

}  // namespace utils_test
