// The public functions: thin forwards to the client operations.
#include "tavrin.h"

#include "dbus_client.h"

extern "C" {

char *tavrin_get_metadata(void) { return tavrin_dbus_client_get_metadata(); }

int tavrin_play_clip(const char *clip, char **response) {
  return tavrin_dbus_client_play_clip(clip, response);
}

int tavrin_stop_clip(char **response) {
  // Stop always names no clip: the service receives the empty string.
  return tavrin_dbus_client_stop_clip("", response);
}

} // extern "C"
