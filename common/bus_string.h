/* Whether a text is a string D-Bus can carry, by sd-bus's rule: UTF-8 of code
 * points up to U+10FFFF without NUL or surrogates (all refused by
 * g_utf8_validate already) and without the noncharacters U+FDD0..U+FDEF and
 * U+xxFFFE/F.  For checking a command line before anything is sent; shared by
 * tavrin and the clip service, C and C++ alike. */
#ifndef TAVRIN_TOOLS_BUS_STRING_H
#define TAVRIN_TOOLS_BUS_STRING_H

#include <glib.h>

static inline int bus_string_is_valid(const char *text) {
  const char *at;
  if (!g_utf8_validate(text, -1, NULL)) {
    return 0;
  }
  for (at = text; *at != '\0'; at = g_utf8_next_char(at)) {
    const gunichar c = g_utf8_get_char(at);
    if ((c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe) {
      return 0;
    }
  }
  return 1;
}

#endif
