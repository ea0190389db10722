/*
 * libtavrin: a client for the clip service on the D-Bus system bus.
 *
 * Every function opens its own system-bus connection, makes one synchronous
 * method call to "com.korvel.Tavrin" and closes the connection again.  The
 * calling thread blocks until the reply, an error or sd-bus's default call
 * time-out.  The library keeps no state and starts no threads.
 *
 * Status: zero or more is success.  A negative value is a failure: -1 for the
 * library's own failures (no readable string in the reply), otherwise the
 * negative errno-style code from sd-bus, passed through unchanged (so -1 may
 * also be -EPERM from sd-bus).
 *
 * Strings handed out are fresh strdup() copies owned by the caller, who
 * releases them with free().  Failures are also logged through GLib's g_log()
 * with a null log domain; error replies from the service are never logged.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#if defined(__GNUC__)
#define TAVRIN_API __attribute__((visibility("default")))
#else
#define TAVRIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Sends "GetMetadata" with no arguments.  Returns a newly allocated copy of
 * the service's metadata text, or NULL on any failure (no bus, error reply,
 * unreadable reply, out of memory).  The caller frees the result.
 */
TAVRIN_API char *tavrin_get_metadata(void);

/*
 * Sends "StartPlayingClip" with clip as its one string argument, byte for
 * byte.  It must be a string D-Bus can carry: valid UTF-8 without NUL, nothing
 * above U+10FFFF, no surrogates, no noncharacters (U+FDD0 to U+FDEF, U+xxFFFE,
 * U+xxFFFF); sd-bus refuses anything else with -EINVAL before sending.  NULL
 * is sent as "".  Returns the status described above.  When
 * response is not NULL, it is written in two cases only: on success with a
 * copy of the reply text, and when the call fails with a bus error that has
 * a message (the service's error reply, or sd-bus's description of a failure
 * such as a time-out or a lost connection) with a copy of that message.  In
 * every other case *response is left untouched, so set it to NULL first.  A
 * written copy is NULL only if the allocation failed; the caller frees it.
 */
TAVRIN_API int tavrin_play_clip(const char *clip, char **response);

/*
 * Sends "StopPlayingClip" with the empty string as its argument.  Status and
 * response are exactly as for tavrin_play_clip().
 */
TAVRIN_API int tavrin_stop_clip(char **response);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
