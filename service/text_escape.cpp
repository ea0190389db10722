/*
 * Both quoting functions measure raw bytes against one limit and cut through utf8_cut; only
 * shown_quoted then passes the kept part through shown_name.
 */
#include "text_escape.h"

#include <cstdio>

namespace {

constexpr std::size_t longest_quoted_clip = 64; // bytes

} // namespace

std::string shown_name(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (const char c : name) {
    // Without the cast, a signed char 0xe2 would widen to a negative int and print as \xffffffe2.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::size_t utf8_cut(std::string_view text, std::size_t most) {
  if (text.size() <= most) {
    return text.size();
  }
  // Back to the lead byte of the character that would be cut: never
  // before a continuation byte (10xxxxxx).
  std::size_t cut = most;
  // text[cut] is in range since size exceeds most. For "a\xc3\xa9" with most 2, cut steps from 2
  // to 1, keeping "a".
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) {
    --cut;
  }
  return cut;
}

std::string quoted_clip(std::string_view clip) {
  if (clip.size() <= longest_quoted_clip) {
    return "'" + std::string(clip) + "'";
  }
  return "'" + std::string(clip.substr(0, utf8_cut(clip, longest_quoted_clip))) + "...' (" +
         std::to_string(clip.size()) + " bytes)";
}

std::string shown_quoted(std::string_view text) {
  if (text.size() <= longest_quoted_clip) {
    return "'" + shown_name(text) + "'";
  }
  // Cutting comes before escaping, so 64 kept bytes can show as up to 256 characters.
  return "'" + shown_name(text.substr(0, utf8_cut(text, longest_quoted_clip))) + "...' (" +
         std::to_string(text.size()) + " bytes)";
}
