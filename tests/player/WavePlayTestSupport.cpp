/*
 * Once per process, builds a temporary folder with an ALSA configuration routing the default PCM
 * into a raw file, and points ALSA_CONFIG_PATH at it.
 */
#include "WavePlayTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <memory>

#include "SDLTestSupport.h"

namespace playcore_test {

const std::string& AlsaFileDeviceOutput() {
  static std::unique_ptr<TTempDir> dir;
  static std::string output;
  // The static folder lives until program exit, so the output stays readable after each test; only
  // the first call writes the configuration.
  if (!dir) {
    dir = std::make_unique<TTempDir>();
    output = dir->File("pcm.raw");
    const std::string conf = dir->File("asound.conf");
    std::ofstream(conf) << "pcm.!default {\n"
                           "  type file\n"
                           "  slave.pcm { type null }\n"
                           "  file \"" << output << "\"\n"
                           "  format \"raw\"\n"
                           "  truncate true\n"
                           "}\n";
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  }
  return output;
}

}  // namespace playcore_test
