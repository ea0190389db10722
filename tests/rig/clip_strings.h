// Clips at the edges of the bus's string rules: valid UTF-8 without NUL,
// nothing above U+10FFFF, no surrogates, no noncharacters.  `carried` says
// whether sd-bus lets the string into a message; every user of the table
// (the client, the command, sd-bus's own verdict) must draw the same line.
#ifndef TAVRIN_RIG_CLIP_STRINGS_H
#define TAVRIN_RIG_CLIP_STRINGS_H

namespace rig {

struct clip_string {
  const char *title;
  const char *text;
  bool carried;
};

inline constexpr clip_string clip_strings[] = {
    {"empty", "", true},
    {"a word", "intro", true},
    {"two words", "two words", true},
    {"leading and trailing spaces", " padded ", true},
    {"every UTF-8 width", "A \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
    {"Latin with diacritics", "Grüße aus Köln", true},
    {"CJK", "日本語のクリップ", true},
    {"emoji", "🎵 clip 🎶", true},
    {"control characters", "\x01\t\n\x1f\x7f", true},
    {"tab and newline", "tab\tand\nnewline", true},
    {"quotes and backslash", "quote\"'back\\slash", true},
    {"printf directives", "%s%n%x", true},
    {"U+FDCF, below the noncharacter block", "\xef\xb7\x8f", true},
    {"U+FDF0, above the noncharacter block", "\xef\xb7\xb0", true},
    {"U+FFFD", "\xef\xbf\xbd", true},
    {"U+10FFFD, the highest code point allowed", "\xf4\x8f\xbf\xbd", true},
    {"noncharacter U+FDD0", "\xef\xb7\x90", false},
    {"noncharacter U+FDEF", "\xef\xb7\xaf", false},
    {"noncharacter U+FFFE", "\xef\xbf\xbe", false},
    {"noncharacter U+FFFF", "\xef\xbf\xbf", false},
    {"noncharacter U+1FFFE", "\xf0\x9f\xbf\xbe", false},
    {"noncharacter U+1FFFF", "\xf0\x9f\xbf\xbf", false},
    {"noncharacter U+10FFFE", "\xf4\x8f\xbf\xbe", false},
    {"noncharacter U+10FFFF", "\xf4\x8f\xbf\xbf", false},
    {"UTF-16 surrogate U+D800", "\xed\xa0\x80", false},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
    {"overlong slash", "\xc0\xaf", false},
    {"stray byte", "clip\xff", false},
    {"lone continuation byte", "\x80", false},
    {"truncated sequence", "\xe2\x82", false},
};

} // namespace rig

#endif
