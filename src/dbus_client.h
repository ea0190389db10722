// The client operations: one complete call on the clip service each, turned
// into a status plus an optional copy of the reply or of the error message.
#ifndef TAVRIN_DBUS_CLIENT_H
#define TAVRIN_DBUS_CLIENT_H

#include "tavrin.h"

// Included from C too (the tavrin command uses the client layer's stop).
#ifdef __cplusplus
extern "C" {
#endif

// Copy of the "GetMetadata" reply string, or a null pointer on any failure.
TAVRIN_API char *tavrin_dbus_client_get_metadata(void);
// call_string_method with "StartPlayingClip".
TAVRIN_API int tavrin_dbus_client_play_clip(const char *clip, char **response);
// call_string_method with "StopPlayingClip".
TAVRIN_API int tavrin_dbus_client_stop_clip(const char *clip, char **response);

#ifdef __cplusplus
} // extern "C"

namespace tavrin {

// Calls `method` with `argument`.  *response, when response is not nullptr,
// receives a strdup() of the reply string on success or of the bus error's
// message on a failed call that carried one, and is left untouched otherwise.
int call_string_method(const char *method, const char *argument, char **response);

} // namespace tavrin
#endif

#endif
