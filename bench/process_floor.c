/* The floor for one call as a whole process: sd-bus alone, and (with
 * WITH_GLIB) sd-bus in a process that also loads GLib, as every user of
 * libtavrin does.  Without an argument it calls GetMetadata, with a CLIP
 * StartPlayingClip.  For the process timings of scripts/bench and the
 * whole-process gate of scripts/check-performance. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <systemd/sd-bus.h>
#ifdef WITH_GLIB
#include <glib.h>
#endif

int main(int argc, char **argv) {
  sd_bus *bus = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = NULL;
  const char *text = NULL;
  char *copy;
#ifdef WITH_GLIB
  g_log_set_default_handler(g_log_default_handler, NULL);
#endif
  if (sd_bus_open_system(&bus) < 0 ||
      (argc > 1
           ? sd_bus_call_method(bus, "com.korvel.Tavrin", "/com/korvel/Tavrin", "com.korvel.Tavrin",
                                "StartPlayingClip", &error, &reply, "s", argv[1])
           : sd_bus_call_method(bus, "com.korvel.Tavrin", "/com/korvel/Tavrin", "com.korvel.Tavrin",
                                "GetMetadata", &error, &reply, "")) < 0 ||
      sd_bus_message_read(reply, "s", &text) < 0) {
    fprintf(stderr, "process-floor: the call failed\n");
    return 1;
  }
  copy = strdup(text);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  printf("%s\n", copy);
  free(copy);
  return 0;
}
