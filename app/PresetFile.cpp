/*
 * Finds presets by a depth-first walk under the root's "presets", matches them by "desc" and
 * reaches params/<kind>/<name> through case-insensitive child lookups; a missing element gives a
 * null node whose own lookups give null again, so an absent path ends as empty text. Defaults and
 * choices share one rule: an attributed "value" marks the default and the last "value" stands in
 * when none does.
 */
#include "app/PresetFile.h"

#include "app/TextUtil.h"

// Only element children count; the empty node returned when none matches tests false in pugixml.
pugi::xml_node ChildNoCase(pugi::xml_node node, const char* name) {
  for (pugi::xml_node child : node.children())
    if (child.type() == pugi::node_element && SameText(child.name(), name)) return child;
  return {};
}

pugi::xml_attribute AttributeNoCase(pugi::xml_node node, const char* name) {
  for (pugi::xml_attribute a : node.attributes())
    if (SameText(a.name(), name)) return a;
  return {};
}

// A null attribute's value() is an empty string in pugixml, so a missing attribute reads as "".
std::string AttributeText(pugi::xml_node node, const char* name) {
  return AttributeNoCase(node, name).value();
}

namespace {

std::string ValueText(pugi::xml_node value) { return Trim(value.text().get()); }

// Depth first, an element before its children.
void CollectNamed(pugi::xml_node node, const char* name, std::vector<pugi::xml_node>& out) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (SameText(child.name(), name)) out.push_back(child);
    // A match is searched too, so a "value" nested in another "value" is collected right after it.
    CollectNamed(child, name, out);
  }
}

std::vector<pugi::xml_node> Values(pugi::xml_node param) {
  std::vector<pugi::xml_node> values;
  CollectNamed(param, "value", values);
  return values;
}

// A parameter offers choices only when its first direct "value" holds text.
bool HasChoices(pugi::xml_node param) {
  // Only the first direct "value" decides: when it is empty, later values with text offer no
  // choices.
  pugi::xml_node first = ChildNoCase(param, "value");
  return first && !ValueText(first).empty();
}

pugi::xml_node Param(pugi::xml_node preset, const char* kind, const char* name) {
  return ChildNoCase(ChildNoCase(ChildNoCase(preset, "params"), kind), name);
}

}  // namespace

std::vector<pugi::xml_node> CollectPresets(const pugi::xml_document& doc) {
  std::vector<pugi::xml_node> presets;
  pugi::xml_node root = doc.document_element();
  if (pugi::xml_node list = ChildNoCase(root, "presets")) CollectNamed(list, "preset", presets);
  return presets;
}

std::vector<std::string> PresetDescriptions(const pugi::xml_document& doc, const std::string& group) {
  std::vector<std::string> descs;
  for (pugi::xml_node preset : CollectPresets(doc))
    if (AttributeText(preset, "groups") == group) descs.push_back(AttributeText(preset, "desc"));
  return descs;
}

std::string ReadParamDefault(pugi::xml_node param) {
  std::string field;
  if (!HasChoices(param)) return field;
  std::vector<pugi::xml_node> values = Values(param);
  // Example: values "64", "128" (attributed), "192" give "128"; without any attribute only the
  // last, "192", is taken, because the fallback waits for the final value and an empty field.
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].first_attribute())
      field = ValueText(values[i]);
    else if (i + 1 == values.size() && field.empty())
      field = ValueText(values[i]);
  }
  return field;
}

void AppendParamChoices(pugi::xml_node param, TParamChoices& choices) {
  if (!HasChoices(param)) return;
  std::vector<pugi::xml_node> values = Values(param);
  for (size_t i = 0; i < values.size(); ++i) {
    choices.Values.push_back(ValueText(values[i]));
    // Indexes count over the whole accumulated list, so with several presets a later default wins:
    // three values with the default at 1, then two with the default first, leave Selected at 3.
    const int index = static_cast<int>(choices.Values.size()) - 1;
    if (values[i].first_attribute())
      choices.Selected = index;
    else if (i + 1 == values.size() && choices.Selected < 0)
      choices.Selected = index;
  }
}

TPresetParams ReadPresetParams(const pugi::xml_document& doc, const std::string& desc,
                               const std::string& fileExt,
                               const std::function<std::string()>& aacEncoder) {
  TPresetParams p;
  p.FileExt = fileExt;
  // Every preset with this description overwrites the fields, so the last match wins; one without
  // "file_ext" yields just ".".
  for (pugi::xml_node preset : CollectPresets(doc)) {
    if (AttributeText(preset, "desc") != desc) continue;
    p.FileExt = "." + AttributeText(preset, "file_ext");
    std::vector<pugi::xml_node> videos;
    CollectNamed(ChildNoCase(preset, "params"), "video", videos);
    // Video fields are read only when a "video" element exists somewhere under params; otherwise
    // an earlier match's video values stay.
    if (!videos.empty()) {
      p.VideoCodec = ReadParamDefault(Param(preset, "video", "codec"));
      p.FrameSize = ReadParamDefault(Param(preset, "video", "size"));
      p.VideoBitRate = ReadParamDefault(Param(preset, "video", "bitrate"));
      p.FrameRate = ReadParamDefault(Param(preset, "video", "framerate"));
    }
    p.AudioCodec = ReadParamDefault(Param(preset, "audio", "codec"));
    // The callback is asked only when it is set and the codec is exactly "aac".
    if (p.AudioCodec == "aac" && aacEncoder) p.AudioCodec = aacEncoder();
    p.AudioBitRate = ReadParamDefault(Param(preset, "audio", "bitrate"));
    p.AudioSampleRate = ReadParamDefault(Param(preset, "audio", "samplerate"));
    p.AudioChannels = ReadParamDefault(Param(preset, "audio", "channel"));
  }
  return p;
}

TAudioChoices ReadAudioChoices(const pugi::xml_document& doc, const std::string& desc) {
  TAudioChoices c;
  for (pugi::xml_node preset : CollectPresets(doc)) {
    if (AttributeText(preset, "desc") != desc) continue;
    AppendParamChoices(Param(preset, "audio", "codec"), c.Codec);
    AppendParamChoices(Param(preset, "audio", "bitrate"), c.BitRate);
    AppendParamChoices(Param(preset, "audio", "samplerate"), c.SampleRate);
    AppendParamChoices(Param(preset, "audio", "channel"), c.Channels);
  }
  return c;
}
