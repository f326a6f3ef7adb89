// What a call raised, for tests that compare a component's refusal texts: the exception's
// text, or "" when the call returned.
#pragma once

#include <exception>
#include <functional>
#include <string>

inline std::string Raised(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}
