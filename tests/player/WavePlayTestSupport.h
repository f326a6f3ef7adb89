// ALSA without a sound card for the player's tests: the "default" PCM of this test program
// becomes ALSA's "file" plugin over a "null" device, writing raw interleaved PCM into a file
// in a temporary folder (the wave device paces it in real time). Set up through
// ALSA_CONFIG_PATH before the first device is opened; the file is rewritten by each open.
#pragma once

#include <string>

namespace playcore_test {

// The file that the default PCM writes into; sets ALSA up on the first call.
const std::string& AlsaFileDeviceOutput();

}  // namespace playcore_test
