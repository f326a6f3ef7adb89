// Numbers in option values. Integers are plain decimal; floats take "." always and the user's
// decimal separator as well, because option strings are written by hand in either form.
#include <charconv>
#include <clocale>
#include <cstring>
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

template <class T>
T ParseInteger(const char* text) {
  if (!text) BadInteger(text);
  std::string_view s(text);
  // from_chars takes no "+"; a sign is fine as long as digits follow it.
  if (!s.empty() && s.front() == '+' && s.size() > 1 && s[1] != '-') s.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) BadInteger(text);
  return value;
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
  std::string_view v(s);
  if (!v.empty() && v.front() == '+' && v.size() > 1 && v[1] != '-') v.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value,
                                   std::chars_format::general);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) BadFloat(text);
  return value;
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
