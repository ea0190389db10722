/* Compiled as C90, C99 and C11 with -pedantic -Werror. */
#include <tavrin.h>

int header_check(void);
int header_check(void) {
  char *(*get)(void) = tavrin_get_metadata;
  int (*play)(const char *, char **) = tavrin_play_clip;
  int (*stop)(char **) = tavrin_stop_clip;
  return get != 0 && play != 0 && stop != 0;
}
