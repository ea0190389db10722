/* A C90 application of the library: all three public calls, checked. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tavrin.h>

/* Gives 1 for a failed check, so that main can add the results up and carry on with the next
   check. */
static int check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "c-consumer: %s\n", what);
  }
  return ok ? 0 : 1;
}

int main(void) {
  int failures = 0;
  char *metadata;
  char *response = NULL;
  int status;

  metadata = tavrin_get_metadata();
  failures += check(metadata != NULL, "metadata is null");
  /* free() accepts a null pointer, so this holds after a failed check too. */
  free(metadata);

  status = tavrin_play_clip("intro", &response);
  failures += check(status >= 0, "play failed");
  failures += check(response != NULL && strcmp(response, "intro") == 0, "play reply");
  free(response);

  /* The slot still holds the freed pointer; a failed call may leave it untouched, and the free
     below would then release it twice. */
  response = NULL;
  status = tavrin_stop_clip(&response);
  failures += check(status >= 0, "stop failed");
  failures += check(response != NULL && strcmp(response, "") == 0, "stop reply");
  free(response);

  printf("c-consumer: %s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
