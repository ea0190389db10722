/*
 * Builds JSON by running the same templates over two kinds of output, one that counts bytes and
 * one that copies them, so the size and the text cannot drift apart. metadata_size and
 * write_metadata each make one pass, while metadata_json and json_string make both. The parts must
 * stay unchanged between the passes.
 */
#include "metadata_json.h"

#include <cstdio>
#include <cstring>

namespace {

// Where the document goes: counted only, or copied into memory as well.
struct counter {
  std::size_t size = 0;
  void put(std::string_view text) { size += text.size(); }
};

// Checks no bound and adds no NUL: `at` must start at a buffer as large as the counting pass
// found.
struct writer {
  char *at;
  void put(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
};

template <typename Out> void put_string(Out &out, std::string_view text) {
  out.put("\"");
  std::size_t plain = 0; // runs of bytes that need no escape go in one piece
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The C1 controls U+0080..U+009F, as UTF-8: 0xc2 0x80..0x9f.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const bool c1 = byte == 0xc2 && next >= 0x80 && next <= 0x9f;
    if (byte >= 0x20 && byte != 0x7f && byte != '"' && byte != '\\' && !c1) {
      continue;
    }
    // Flushes the run before the escaped byte. For a"b, this puts a at i = 1 and sets `plain` to
    // 2; b goes out after the loop.
    out.put(text.substr(plain, i - plain));
    plain = i + 1;
    if (c1) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", next);
      out.put(escaped);
      plain = ++i + 1;
      continue;
    }
    switch (byte) {
    case '"':
      out.put("\\\"");
      break;
    case '\\':
      out.put("\\\\");
      break;
    case '\n':
      out.put("\\n");
      break;
    case '\t':
      out.put("\\t");
      break;
    default: {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out.put(escaped);
    }
    }
  }
  // `plain` is at most text.size(), so substr gives an empty tail at the end and cannot throw.
  out.put(text.substr(plain));
  out.put("\"");
}

template <typename Out> void put_number(Out &out, std::optional<long long> value) {
  if (value) {
    // The longest value takes 20 characters with its sign, plus the NUL.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%lld", *value);
    out.put(std::string_view(digits, static_cast<std::size_t>(length)));
  } else {
    out.put("null");
  }
}

template <typename Out> void put_document(Out &out, const metadata_parts &parts) {
  out.put("{\"service\": ");
  put_string(out, parts.service);
  out.put(", \"clips\": [");
  bool first = true;
  for (const clip &each : parts.clips) {
    out.put(first ? "{\"name\": " : ", {\"name\": ");
    first = false;
    put_string(out, each.name);
    out.put(", \"duration_ms\": ");
    put_number(out, each.duration_ms);
    out.put("}");
  }
  out.put("], \"playing\": ");
  if (parts.playing != nullptr) {
    out.put("{\"clip\": ");
    put_string(out, parts.playing->clip);
    out.put(", \"position_ms\": ");
    put_number(out, parts.playing->position_ms);
    out.put(", \"duration_ms\": ");
    put_number(out, parts.playing->duration_ms);
    out.put("}");
  } else {
    out.put("null");
  }
  out.put("}");
}

} // namespace

std::size_t metadata_size(const metadata_parts &parts) {
  counter out;
  put_document(out, parts);
  return out.size;
}

void write_metadata(const metadata_parts &parts, char *out) {
  writer into{out};
  put_document(into, parts);
}

std::string metadata_json(const metadata_parts &parts) {
  std::string json(metadata_size(parts), '\0');
  write_metadata(parts, json.data());
  return json;
}

std::string json_string(std::string_view text) {
  // For a"b the count is 6: two enclosing quotes, a, b and the two-byte escape.
  counter size;
  put_string(size, text);
  std::string json(size.size, '\0');
  writer into{json.data()};
  put_string(into, text);
  return json;
}
