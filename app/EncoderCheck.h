// Whether an audio encoder takes a setting. A conversion whose encoder refuses the settings
// chosen for it fails at its start with a result code ("Invalid argument / Invalid data found
// when processing input") that blames the input; opening the encoder alone, with the setting's
// sample rate, channel count and bit rate, tells that case from the others, and FFmpeg's log
// then has the encoder's own words. Main thread; the libraries must be loaded.
#pragma once

#include <optional>
#include <string>

// A preset's audio parameters as the preset file writes them (bit rate in kbit/s); an empty
// text is a parameter the preset leaves out.
struct TAudioSetting {
  std::string Codec, SampleRate, BitRate, Channels;
};

// The setting as a person reads it: "22050 Hz, 1 channel, 96 kbit/s" (parameters left out are
// left out of the text).
std::string AudioSettingText(const TAudioSetting& setting);

// Nothing when the encoder opens with the setting, or when that cannot be told (no such
// encoder, the sample rate or channel count left out, a text that is not a number); otherwise
// the encoder's reason as a sentence, "" when it gave none.
std::optional<std::string> EncoderRefusal(const TAudioSetting& setting);
