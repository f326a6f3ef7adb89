// Numbers in option values. Floats take "." always and the user's decimal separator as well,
// because option strings are written by hand in either form. Any number may end in a
// multiplier the way FFmpeg's own tools read them ("100k", "1Ki", "1kB", "-6dB"); an integer
// option takes such a number only when the result is whole.
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "Src/runtime/FFOptions.h"

namespace {

[[noreturn]] void BadInteger(const char* text) {
  throw EConvertError("'" + std::string(text ? text : "") + "' is not a valid integer value");
}

[[noreturn]] void BadFloat(const char* text) {
  throw EConvertError("'" + std::string(text ? text : "") +
                      "' is not a valid floating point value");
}

// The power of ten of an SI prefix letter; 0 for a letter that is none.
int SiExponent(char c) {
  static constexpr struct {
    char letter;
    int exponent;
  } kPrefixes[] = {{'y', -24}, {'z', -21}, {'a', -18}, {'f', -15}, {'p', -12}, {'n', -9},
                   {'u', -6},  {'m', -3},  {'c', -2},  {'d', -1},  {'h', 2},   {'k', 3},
                   {'K', 3},   {'M', 6},   {'G', 9},   {'T', 12},  {'P', 15},  {'E', 18},
                   {'Z', 21},  {'Y', 24}};
  for (const auto& p : kPrefixes)
    if (p.letter == c) return p.exponent;
  return 0;
}

// Applies the multiplier that `rest` spells to `value`; false when `rest` is not exactly one
// (an empty rest is the plain number). The usual powers are exact: 10^n, and 1024^n for "Ki" on.
bool ApplySuffix(std::string_view rest, double& value) {
  if (rest.substr(0, 2) == "dB") {
    value = std::pow(10.0, value / 20);
    rest.remove_prefix(2);
  } else if (!rest.empty()) {
    if (const int e = SiExponent(rest.front())) {
      const bool binary = rest.size() > 1 && rest[1] == 'i';
      if (!binary)
        value *= std::pow(10.0, e);
      else if (e % 3 == 0)
        value = std::ldexp(value, e / 3 * 10);
      else
        value *= std::pow(2.0, e / 0.3);
      rest.remove_prefix(binary ? 2 : 1);
    }
  }
  if (!rest.empty() && rest.front() == 'B') {
    value *= 8;
    rest.remove_prefix(1);
  }
  return rest.empty();
}

// A number with "." as the decimal point and an optional multiplier; false when bad.
bool ParseScaled(std::string_view v, double& value) {
  if (!v.empty() && v.front() == '+' && v.size() > 1 && v[1] != '-') v.remove_prefix(1);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, std::chars_format::general);
  if (v.empty() || ec != std::errc()) return false;
  return ApplySuffix(v.substr(end - v.data()), value);
}

template <class T>
T ParseInteger(const char* text) {
  if (!text) BadInteger(text);
  std::string_view s(text);
  // from_chars takes no "+"; a sign is fine as long as digits follow it.
  if (!s.empty() && s.front() == '+' && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return value;
  // Plain digits beyond the type's range stay refused: only a multiplier may take the slow road.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) BadInteger(text);
  double scaled = 0;
  // The bounds as doubles: the lowest is exact, the highest is one past the largest value.
  constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double beyond = -lowest;
  if (!ParseScaled(text, scaled) || scaled != std::trunc(scaled) || scaled < lowest || scaled >= beyond)
    BadInteger(text);
  return static_cast<T>(scaled);
}

const char* LocaleDecimalPoint() {
  const lconv* lc = std::localeconv();
  return lc && lc->decimal_point && *lc->decimal_point ? lc->decimal_point : ".";
}

template <class T>
T ParseFloat(const char* text, const char* decimal_point) {
  if (!text) BadFloat(text);
  std::string s(text);
  if (decimal_point && *decimal_point && std::strcmp(decimal_point, ".") != 0) {
    const size_t sepLen = std::strlen(decimal_point);
    for (size_t pos = s.find(decimal_point); pos != std::string::npos;
         pos = s.find(decimal_point, pos + 1))
      s.replace(pos, sepLen, ".");
  }
  double value = 0;
  if (!ParseScaled(s, value)) BadFloat(text);
  // The range of the narrower type, checked after the multiplier; "inf" stays what it says.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<T>::max()))
    BadFloat(text);
  return static_cast<T>(value);
}

}  // namespace

int32_t parse_number_int(const char* text) { return ParseInteger<int32_t>(text); }

int64_t parse_number_int64(const char* text) { return ParseInteger<int64_t>(text); }

float parse_number_float(const char* text, const char* decimal_point) {
  return ParseFloat<float>(text, decimal_point);
}

double parse_number_double(const char* text, const char* decimal_point) {
  return ParseFloat<double>(text, decimal_point);
}

float parse_number_float(const char* text) {
  return ParseFloat<float>(text, LocaleDecimalPoint());
}

double parse_number_double(const char* text) {
  return ParseFloat<double>(text, LocaleDecimalPoint());
}
