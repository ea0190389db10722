// Scripted answers of the fake service and what the library must make of
// them, shared by the client and the public-function tests.
#ifndef TAVRIN_RIG_ANSWER_CASES_H
#define TAVRIN_RIG_ANSWER_CASES_H

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"

namespace rig {

constexpr int any_success = 1000; // marks "zero or more" in the tables

inline const log_entry parse_warning{
    std::nullopt, G_LOG_LEVEL_WARNING,
    "Failed to parse string from message: No such device or address"};

// What one scripted answer must turn into for start and stop.
struct answer_case {
  const char *title;
  const char *mode;
  const char *a;
  const char *b;
  int status;                      // any_success or the exact code
  std::optional<std::string> slot; // nullopt: the slot stays untouched
  std::vector<log_entry> logs;
};

inline const std::vector<answer_case> &answer_cases() {
  static const std::vector<answer_case> cases = {
      {"a reply string", "reply", "now playing", "", any_success, "now playing", {}},
      {"the empty string", "reply", "", "", any_success, "", {}},
      {"two strings (the first counts)",
       "two-strings",
       "first",
       "second",
       any_success,
       "first",
       {}},
      {"an error with a message",
       "error",
       "com.korvel.Tavrin.Error.UnknownClip",
       "no clip named 'x'",
       -EIO,
       "no clip named 'x'",
       {}},
      {"a well-known error",
       "error",
       "org.freedesktop.DBus.Error.AccessDenied",
       "not for you",
       -EACCES,
       "not for you",
       {}},
      {"an error without a message",
       "error-no-message",
       "com.korvel.Tavrin.Error.Mute",
       "",
       -EIO,
       std::nullopt,
       {}},
      {"a reply of another type", "wrong-type", "", "", -1, std::nullopt, {parse_warning}},
      {"a reply without arguments", "no-args", "", "", -1, std::nullopt, {parse_warning}},
  };
  return cases;
}

// A slot that shows whether the library wrote it.
struct response_slot {
  char untouched[10] = "untouched";
  char *value = untouched;
  bool written() const { return value != untouched; }
  ~response_slot() {
    if (written()) {
      std::free(value);
    }
  }
};

} // namespace rig

#endif
