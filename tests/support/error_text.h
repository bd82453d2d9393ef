#ifndef VANDREL_TESTS_SUPPORT_ERROR_TEXT_H
#define VANDREL_TESTS_SUPPORT_ERROR_TEXT_H

#include <functional>
#include <string>

// The what() of the Error that f throws, or "(no error)" when it throws none.
template <typename Error>
std::string
error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

#endif
