// Compiled as C++11, C++17 and C++20 with -pedantic -Werror.
#include <tavrin.h>

int header_check_cxx();
int header_check_cxx() {
  char *(*get)() = tavrin_get_metadata;
  int (*play)(const char *, char **) = tavrin_play_clip;
  int (*stop)(char **) = tavrin_stop_clip;
  return get != nullptr && play != nullptr && stop != nullptr;
}
