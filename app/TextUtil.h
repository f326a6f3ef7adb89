// Small text helpers of the windows: ASCII case-insensitive comparison (the settings file's
// keys, the preset file's element names) and trimming.
#pragma once

#include <string>
#include <string_view>

bool SameText(std::string_view a, std::string_view b);
std::string Trim(std::string_view s);
