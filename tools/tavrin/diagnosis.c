/* tavrin's diagnosis: the line that says why a call failed. */
#include "diagnosis.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>
#include <systemd/sd-bus.h>

#include "clip_service_bus.h"
#include "output.h"
#include "watchdog.h"

static const char default_bus_address[] = "unix:path=/run/dbus/system_bus_socket";

/* Messages the library logs during a call: the first one is the error. */
static char *logged_message;
static GLogLevelFlags logged_level;

static void keep_log_message(const gchar *domain, GLogLevelFlags level, const gchar *message,
                             gpointer unused) {
  (void)domain;
  (void)unused;
  if (logged_message == NULL) {
    logged_message = g_strdup(message);
    logged_level = level;
  }
}

void keep_library_logs(void) { g_log_set_default_handler(keep_log_message, NULL); }

char *bus_address_note(void) {
  const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address != NULL ? g_strdup_printf(" (DBUS_SYSTEM_BUS_ADDRESS=%s)", address)
                         : g_strdup_printf(" (the default system bus, %s)", default_bus_address);
}

/* `message`, a failure before or while reaching the bus, with the address
 * that was tried; all of it escaped, the address being text from outside. */
static void error_line_naming_the_bus(const char *message) {
  char *note = bus_address_note();
  char *line = g_strconcat(message, note, NULL);
  error_line("", line);
  g_free(line);
  g_free(note);
}

/* Whether DBUS_SYSTEM_BUS_ADDRESS, when set, is no D-Bus address at all:
 * that is one or more entries "TRANSPORT:KEY=VALUE,..." separated by ';'
 * (empty entries passed over, as sd-bus does).  sd-bus skips an entry
 * without a transport as it skips one of a transport it does not know. */
static int bus_address_is_malformed(void) {
  const char *entry = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  int entries = 0;
  if (entry == NULL) {
    return 0;
  }
  while (*entry != '\0') {
    const size_t length = strcspn(entry, ";");
    const size_t transport = strcspn(entry, ":;");
    if (length > 0 && (transport == 0 || transport == length)) {
      return 1;
    }
    entries += length > 0;
    entry += length + (entry[length] == ';');
  }
  return entries == 0;
}

/* sd-bus's reason for a connection that did not come up, or, for a
 * malformed address, the truth its reason hides: "Invalid argument" when it
 * could not read an entry's keys, "Connection refused" when no entry was
 * left to try. */
static const char *connection_failure_reason(const char *reason) {
  if (getenv("DBUS_SYSTEM_BUS_ADDRESS") != NULL &&
      (strcmp(reason, strerror(EINVAL)) == 0 ||
       (strcmp(reason, strerror(ECONNREFUSED)) == 0 && bus_address_is_malformed()))) {
    return "the address is malformed";
  }
  return reason;
}

/* The words of sd-bus's open, the library's and the command's alike. */
static const char connection_failure[] = "Failed to connect to system bus: ";

/* A connection to the bus could not be brought up, for `reason`: in the
 * words sd-bus's open uses, with the address. */
static void connection_failure_line(const char *reason) {
  char *message = g_strconcat(connection_failure, connection_failure_reason(reason), NULL);
  error_line_naming_the_bus(message);
  g_free(message);
}

/* Level 256 is the library's level for failures before or while reaching the
 * bus: name the address that was tried. */
static void report_logged_message(void) {
  if ((logged_level & (1 << G_LOG_LEVEL_USER_SHIFT)) == 0) {
    error_line("", logged_message);
  } else if (g_str_has_prefix(logged_message, connection_failure)) {
    connection_failure_line(logged_message + strlen(connection_failure));
  } else {
    error_line_naming_the_bus(logged_message);
  }
}

/* A connection of the command's own, brought up (connected, authenticated,
 * Hello answered) within the time left: 1 when up, 0 when the time ran out,
 * or sd-bus's error. */
static int open_own_connection(sd_bus **bus) {
  int r = sd_bus_open_system(bus);
  while (r >= 0) {
    uint64_t left;
    if (sd_bus_is_ready(*bus) > 0) {
      return 1;
    }
    r = sd_bus_process(*bus, NULL);
    if (r != 0) {
      continue;
    }
    left = time_left();
    if (left == 0) {
      return 0;
    }
    r = sd_bus_wait(*bus, left);
  }
  return r;
}

/* When the bus cannot be reached now, the failed call did not reach the
 * service either: say so with the address.  1 when a line was written. */
static int report_unreachable_bus(const char *failure) {
  sd_bus *bus = NULL;
  const int up = open_own_connection(&bus);
  sd_bus_flush_close_unref(bus);
  if (up > 0) {
    return 0;
  }
  connection_failure_line(up < 0 ? strerror(-up) : failure);
  return 1;
}

/* A failed call's error in the same words whichever command made it: the
 * bus's or the service's message, or, without one, what is true. */
static void report_call_error(const char *message, int status) {
  if (message == NULL || *message == '\0') {
    char *line = g_strdup_printf("the clip service refused the call without a message (%s)",
                                 strerror(-status));
    error_line(line, NULL);
    g_free(line);
  } else if (status == -EHOSTUNREACH) {
    /* The bus's ServiceUnknown (sd-bus's one error name for EHOSTUNREACH,
     * but System.Error.EHOSTUNREACH, which no clip service sends): nobody
     * owns the name, and no activation file names it. */
    char *note = bus_address_note();
    char *detail = g_strconcat(message, note, NULL);
    error_line("the clip service is not running and cannot be started on this bus: ", detail);
    g_free(detail);
    g_free(note);
  } else {
    error_line("", message);
  }
}

void explain_call_failure(int status, const char *response) {
  const int sd_bus_own_error = response != NULL && strcmp(response, strerror(-status)) == 0;
  if (logged_message != NULL) {
    report_logged_message();
  } else if (response == NULL && status == -1) {
    /* The library's own failure code: not -EPERM, whatever strerror says. */
    error_line("the call failed (status -1)", NULL);
  } else if (sd_bus_own_error && time_left() == 0) {
    /* The time ran out first: a Hello not answered in time closes the
     * connection, and the call meets that instead.  As for metadata. */
    error_line("", strerror(ETIMEDOUT));
  } else if (sd_bus_own_error && status != -ETIMEDOUT && report_unreachable_bus(response)) {
    /* sd-bus's own error, not an answer: the connection may have failed
     * after it opened (asynchronous connect, authentication, Hello). */
  } else {
    report_call_error(response, status);
  }
}

/* GetMetadata on the command's own connection, within the time left, made as
 * the library makes it (a service the bus can start is started), so that its
 * error is the one the library's call met. */
static int call_metadata_again(sd_bus *bus, sd_bus_error *error) {
  sd_bus_message *call = NULL;
  sd_bus_message *reply = NULL;
  int r =
      sd_bus_message_new_method_call(bus, &call, CLIP_SERVICE_BUS_NAME, CLIP_SERVICE_OBJECT_PATH,
                                     CLIP_SERVICE_INTERFACE, "GetMetadata");
  if (r >= 0) {
    const uint64_t left = time_left();
    r = left > 0 ? sd_bus_call(bus, call, left, error, &reply) : -ETIMEDOUT;
  }
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  if (r < 0 && !sd_bus_error_is_set(error)) {
    sd_bus_error_set_errno(error, r);
  }
  return r;
}

/* GetMetadata only reads, so asking again tells why, in the words the other
 * commands would use. */
static void diagnose_metadata(void) {
  sd_bus *bus = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r;
  if (time_left() == 0) {
    /* The failed call took all the time there was. */
    error_line("", strerror(ETIMEDOUT));
    return;
  }
  r = open_own_connection(&bus);
  if (r <= 0) {
    connection_failure_line(strerror(r < 0 ? -r : ETIMEDOUT));
    sd_bus_flush_close_unref(bus);
    return;
  }
  r = call_metadata_again(bus, &error);
  if (r < 0 && r != -ETIMEDOUT) {
    report_call_error(error.message, r);
  } else {
    /* Either what was left of the time-out ran out while asking, or it
     * answered this time: the first failure's reason stays unknown. */
    error_line("the clip service (" CLIP_SERVICE_BUS_NAME ") did not send its metadata", NULL);
  }
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
}

void explain_metadata_failure(void) {
  if (logged_message != NULL) {
    report_logged_message();
  } else {
    /* The library reached sd-bus's call, or it would have logged. */
    diagnose_metadata();
  }
}
