// Reading the preset file: a root element of any name holding "presets", with "preset"
// elements at any depth beneath it (attributes "groups", "desc", "file_ext"), each holding
// params/audio/<parameter> and optionally params/video/<parameter>, where a parameter lists
// its choices as "value" elements and an attributed "value" marks the default. Element and
// attribute names compare without regard to case; group names and descriptions compare
// exactly. Nothing here throws: a missing element leaves its parameter empty.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <pugixml.hpp>

// The direct child or attribute of that name, compared without regard to ASCII case.
pugi::xml_node ChildNoCase(pugi::xml_node node, const char* name);
pugi::xml_attribute AttributeNoCase(pugi::xml_node node, const char* name);
// The attribute's text, "" when the node has no such attribute.
std::string AttributeText(pugi::xml_node node, const char* name);

// Every "preset" element below the root's "presets", an element before its children, in
// document order.
std::vector<pugi::xml_node> CollectPresets(const pugi::xml_document& doc);
// The descriptions of the presets whose "groups" is exactly `group`, in that order.
std::vector<std::string> PresetDescriptions(const pugi::xml_document& doc, const std::string& group);

// A parameter's default: the text of the last attributed "value", else of the last "value";
// empty when its first direct "value" is missing or empty.
std::string ReadParamDefault(pugi::xml_node param);

// A parameter's choices for a drop-down list, with the default's index (-1 for none).
struct TParamChoices {
  std::vector<std::string> Values;
  int Selected = -1;
};
void AppendParamChoices(pugi::xml_node param, TParamChoices& choices);

// What a preset asks for; every field a text, empty when the preset leaves it open.
struct TPresetParams {
  std::string FileExt;  // with its dot
  std::string AudioCodec, AudioBitRate, AudioSampleRate, AudioChannels;
  std::string VideoCodec, FrameSize, VideoBitRate, FrameRate;
};

// The preset whose description is `desc` (a later one wins). `fileExt` keeps its value when
// no preset matches; the audio codec "aac" becomes `aacEncoder()`.
TPresetParams ReadPresetParams(const pugi::xml_document& doc, const std::string& desc,
                               const std::string& fileExt,
                               const std::function<std::string()>& aacEncoder);

// The audio choices of every preset described `desc`, for the settings dialog: codec,
// sample rate, bit rate and channels. Several presets of one description add to the same lists.
struct TAudioChoices {
  TParamChoices Codec, SampleRate, BitRate, Channels;
};
TAudioChoices ReadAudioChoices(const pugi::xml_document& doc, const std::string& desc);
