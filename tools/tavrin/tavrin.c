/* tavrin: the clip service from the command line, through libtavrin. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>
#include <systemd/sd-bus.h>

#include <tavrin.h>

/* The client layer, exported beside the public functions: its stop is the one
 * way to stop a named clip. */
#include "dbus_client.h"

#include "bus_string.h"

enum { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

static const char service_name[] = "com.korvel.Tavrin";
static const char default_bus_address[] = "unix:path=/run/dbus/system_bus_socket";

enum command_id { command_metadata, command_play, command_stop, command_help };

struct command {
  enum command_id id;
  const char *name;
  const char *arguments;
  const char *summary;
  const char *details;
  int min_arguments;
  int max_arguments;
};

static const struct command commands[] = {
    {command_metadata, "metadata", "", "print the clip service's metadata text",
     "Calls GetMetadata and prints the text the service returns.\n", 0, 0},
    {command_play, "play", " CLIP", "start playing CLIP and print the service's reply",
     "Calls StartPlayingClip with CLIP exactly as given.  CLIP must be a string\n"
     "the bus can carry: valid UTF-8 without noncharacters.  Use '--' before a\n"
     "CLIP that starts with '-'.\n",
     1, 1},
    {command_stop, "stop", " [CLIP]", "stop playing (only CLIP, if given) and print the reply",
     "Calls StopPlayingClip with CLIP, or with the empty string, which stops\n"
     "whatever plays.\n",
     0, 1},
    {command_help, "help", " [COMMAND]", "show help for all commands or one", "", 0, 1},
};
enum { command_count = sizeof commands / sizeof commands[0] };

static const char options_help[] =
    "Options:\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "      --timeout SECONDS\n"
    "                       wait at most SECONDS (fractions allowed) for the\n"
    "                       answer; SYSTEMD_BUS_TIMEOUT does the same\n";

static const char status_help[] =
    "Exit status: 0 on success, 1 when the call failed, 2 on a usage error.\n"
    "The bus is the system bus, or DBUS_SYSTEM_BUS_ADDRESS when set.\n";

/* Output to stdout: the first failed write is kept and reported at exit. */
static int stdout_error;
static int stdout_is_terminal;

/* glibc's fwrite() reports full success when the flush of a line-buffered
 * stream (a terminal) fails, and drops the line: only the error flag, set
 * with errno by that flush, tells. */
static void emit(const char *text, size_t length) {
  if (length == 0) {
    return;
  }
  errno = 0;
  if ((fwrite(text, 1, length, stdout) != length || ferror(stdout)) && stdout_error == 0) {
    stdout_error = errno != 0 ? errno : EIO;
  }
}

static void out_str(const char *text) { emit(text, strlen(text)); }

/* `text` with control characters (C0, DEL, and the C1 controls U+0080 to
 * U+009F) shown as \xNN or \u00NN, and so are bytes that are not UTF-8, so that
 * text from outside cannot drive a terminal or split a line. */
static void append_escaped(GString *line, const char *text, int keep_line_breaks) {
  const char *at = text;
  while (*at != '\0') {
    const gunichar c = g_utf8_get_char_validated(at, -1);
    if (c == (gunichar)-1 || c == (gunichar)-2) {
      g_string_append_printf(line, "\\x%02x", (unsigned char)*at);
      ++at;
      continue;
    }
    if ((c < 0x20 && !(keep_line_breaks && (c == '\n' || c == '\t'))) || c == 0x7f) {
      g_string_append_printf(line, "\\x%02x", c);
    } else if (c >= 0x80 && c <= 0x9f) {
      g_string_append_printf(line, "\\u%04x", c);
    } else {
      g_string_append_len(line, at, g_utf8_next_char(at) - at);
    }
    at = g_utf8_next_char(at);
  }
}

/* One error line: `what` is the command's own text, `detail` (if any) text
 * from outside, always escaped, whatever stderr is. */
static GString *error_text(const char *what, const char *detail) {
  GString *line = g_string_new("tavrin: ");
  g_string_append(line, what);
  if (detail != NULL) {
    append_escaped(line, detail, 0);
  }
  g_string_append_c(line, '\n');
  return line;
}

static void error_line(const char *what, const char *detail) {
  GString *line = error_text(what, detail);
  fputs(line->str, stderr);
  g_string_free(line, TRUE);
}

/* Results keep their bytes into pipes and files; on a terminal they are shown
 * escaped, line breaks and tabs kept. */
static void print_result(const char *text) {
  if (stdout_is_terminal) {
    GString *escaped = g_string_new(NULL);
    append_escaped(escaped, text, 1);
    emit(escaped->str, escaped->len);
    g_string_free(escaped, TRUE);
  } else {
    out_str(text);
  }
  out_str("\n");
}

/* Flushes and closes stdout; a write error turns any status into a failure. */
static int finish(int status) {
  if (fflush(stdout) != 0 && stdout_error == 0) {
    stdout_error = errno;
  }
  if (fclose(stdout) != 0 && stdout_error == 0) {
    stdout_error = errno;
  }
  if (stdout_error != 0) {
    error_line("write error: ", strerror(stdout_error));
    return exit_failed;
  }
  return status;
}

/* A closed descriptor 0, 1 or 2 would be taken by the next file opened here:
 * sd-bus moves its sockets above them, but not every other file that it,
 * GLib or libc opens, and results meant for stdout could land in one.  Hold
 * each with /dev/null opened the wrong way round, so that using it fails as
 * it would had it stayed closed. */
static void hold_closed_standard_descriptors(void) {
  int fd;
  for (fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
      if (held >= 0 && held != fd) {
        dup2(held, fd);
        close(held);
      }
    }
  }
}

static void print_usage(void) {
  int i;
  out_str("Usage: tavrin [OPTION]... COMMAND [ARGUMENT]\n\n"
          "Drives the clip service (com.korvel.Tavrin) on the D-Bus system bus.\n\n"
          "Commands:\n");
  for (i = 0; i < command_count; ++i) {
    char line[96];
    char left[32];
    snprintf(left, sizeof left, "%s%s", commands[i].name, commands[i].arguments);
    snprintf(line, sizeof line, "  %-20s %s\n", left, commands[i].summary);
    out_str(line);
  }
  out_str("\n");
  out_str(options_help);
  out_str("\n");
  out_str(status_help);
}

static void print_command_help(const struct command *command) {
  char line[128];
  snprintf(line, sizeof line, "Usage: tavrin %s%s%s\n\n%c%s.\n", command->name,
           command->id == command_help ? "" : " [OPTION]...", command->arguments,
           g_ascii_toupper(command->summary[0]), command->summary + 1);
  out_str(line);
  if (command->details[0] != '\0') {
    out_str("\n");
    out_str(command->details);
  }
  if (command->id != command_help) {
    out_str("\n");
    out_str(options_help);
  }
}

/* The usage of all commands, or of `topic`, on stdout. */
static int show_help(const struct command *topic) {
  if (topic == NULL) {
    print_usage();
  } else {
    print_command_help(topic);
  }
  return finish(exit_ok);
}

static int usage_error(const char *what, const char *detail) {
  error_line(what, detail);
  fputs("Try 'tavrin --help' for more information.\n", stderr);
  return exit_usage;
}

static const struct command *find_command(const char *name) {
  int i;
  for (i = 0; i < command_count; ++i) {
    if (strcmp(commands[i].name, name) == 0) {
      return &commands[i];
    }
  }
  return NULL;
}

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

/* The bus that was tried, for lines about failures before a call reached it. */
static char *bus_address_note(void) {
  const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return address != NULL ? g_strdup_printf(" (DBUS_SYSTEM_BUS_ADDRESS=%s)", address)
                         : g_strdup_printf(" (the default system bus, %s)", default_bus_address);
}

static void connection_failure_line(const char *message) {
  char *note = bus_address_note();
  char *line = g_strconcat(message, note, NULL);
  error_line("", line);
  g_free(line);
  g_free(note);
}

/* Level 256 is the library's level for failures before or while reaching the
 * bus: name the address that was tried. */
static void report_logged_message(void) {
  if ((logged_level & (1 << G_LOG_LEVEL_USER_SHIFT)) == 0) {
    error_line("", logged_message);
  } else {
    connection_failure_line(logged_message);
  }
}

/* The whole command ends by `deadline` (CLOCK_MONOTONIC, microseconds): the
 * call's time-out as sd-bus counts it (--timeout, SYSTEMD_BUS_TIMEOUT or its
 * default), from the start.  A diagnosis after a failed call gets only what
 * is left of it. */
static uint64_t deadline;

static uint64_t monotonic_usec(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

static uint64_t time_left(void) {
  const uint64_t now = monotonic_usec();
  return now < deadline ? deadline - now : 0;
}

/* sd-bus bounds the method call by the time-out, but not the connection
 * before it: authentication waits 90 s for a bus that has stopped, and Hello
 * and the call get a time-out each.  The watchdog ends the command half a
 * second after the deadline, once sd-bus has had its chance to say "timed
 * out" itself, with a line written beforehand (a signal handler may only
 * write). */
enum { watchdog_grace_usec = 500000 };
static GString *watchdog_line;
static timer_t watchdog;
static int watchdog_armed;

static void on_watchdog(int signal_number) {
  (void)signal_number;
  if (write(STDERR_FILENO, watchdog_line->str, watchdog_line->len) < 0) {
    /* Nothing else can be said. */
  }
  _exit(exit_failed);
}

/* Seconds as a user writes them: 1, 0.5, 25. */
static char *seconds_text(uint64_t usec) {
  char *text = g_strdup_printf("%llu.%06llu", (unsigned long long)(usec / 1000000u),
                               (unsigned long long)(usec % 1000000u));
  char *end = text + strlen(text) - 1;
  while (*end == '0') {
    *end-- = '\0';
  }
  if (*end == '.') {
    *end = '\0';
  }
  return text;
}

static void start_the_clock(void) {
  sd_bus *unconnected = NULL;
  uint64_t timeout = 0;
  struct sigaction action;
  struct sigevent event;
  struct itimerspec when;
  char *seconds;
  char *note;
  char *what;
  /* A bus object that never connects reads the time-out exactly as the
   * library's connection will. */
  if (sd_bus_new(&unconnected) < 0 || sd_bus_get_method_call_timeout(unconnected, &timeout) < 0) {
    timeout = UINT64_C(25000000); /* sd-bus's own default */
  }
  sd_bus_unref(unconnected);
  if (timeout > UINT64_C(1000000000) * 1000000u) {
    /* SYSTEMD_BUS_TIMEOUT=infinity: no bound to keep. */
    deadline = UINT64_MAX;
    return;
  }
  deadline = monotonic_usec() + timeout;

  seconds = seconds_text(timeout);
  note = bus_address_note();
  what = g_strdup_printf("Connection timed out: no answer from the bus within %s s", seconds);
  watchdog_line = g_string_new(NULL);
  g_string_append(watchdog_line, "tavrin: ");
  append_escaped(watchdog_line, what, 0);
  append_escaped(watchdog_line, note, 0);
  g_string_append_c(watchdog_line, '\n');
  g_free(what);
  g_free(note);
  g_free(seconds);

  memset(&action, 0, sizeof action);
  action.sa_handler = on_watchdog;
  sigemptyset(&action.sa_mask);
  memset(&event, 0, sizeof event);
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  memset(&when, 0, sizeof when);
  when.it_value.tv_sec = (time_t)((timeout + watchdog_grace_usec) / 1000000u);
  when.it_value.tv_nsec = (long)((timeout + watchdog_grace_usec) % 1000000u * 1000u);
  if (sigaction(SIGALRM, &action, NULL) == 0 &&
      timer_create(CLOCK_MONOTONIC, &event, &watchdog) == 0) {
    watchdog_armed = 1;
    timer_settime(watchdog, 0, &when, NULL);
  }
}

/* Once the outcome is known, nothing may cut its report short. */
static void stop_the_clock(void) {
  if (watchdog_armed) {
    timer_delete(watchdog);
    watchdog_armed = 0;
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

/* The command's own connection could not be brought up, for `reason`: in the
 * words sd-bus's open uses, with the address. */
static void connect_failure_line(const char *reason) {
  char *message = g_strconcat("Failed to connect to system bus: ", reason, NULL);
  connection_failure_line(message);
  g_free(message);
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
  connect_failure_line(up < 0 ? strerror(-up) : failure);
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
  } else {
    error_line("", message);
  }
}

/* GetMetadata on the command's own connection, within the time left, made as
 * the library makes it (a service the bus can start is started), so that its
 * error is the one the library's call met. */
static int call_metadata_again(sd_bus *bus, sd_bus_error *error) {
  sd_bus_message *call = NULL;
  sd_bus_message *reply = NULL;
  int r = sd_bus_message_new_method_call(bus, &call, service_name, "/com/korvel/Tavrin",
                                         "com.korvel.Tavrin", "GetMetadata");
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

/* The library drops GetMetadata's error by contract; GetMetadata only reads,
 * so asking again tells why, in the words the other commands would use. */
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
    connect_failure_line(strerror(r < 0 ? -r : ETIMEDOUT));
    sd_bus_flush_close_unref(bus);
    return;
  }
  r = call_metadata_again(bus, &error);
  if (r < 0 && r != -ETIMEDOUT) {
    report_call_error(error.message, r);
  } else {
    /* Either what was left of the time-out ran out while asking, or it
     * answered this time: the first failure's reason stays unknown. */
    error_line("the clip service (com.korvel.Tavrin) did not send its metadata", NULL);
  }
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
}

static int run_metadata(void) {
  char *metadata = tavrin_get_metadata();
  if (metadata == NULL) {
    if (logged_message != NULL) {
      report_logged_message();
    } else {
      /* The library reached sd-bus's call, or it would have logged. */
      diagnose_metadata();
    }
    stop_the_clock();
    return exit_failed;
  }
  stop_the_clock();
  print_result(metadata);
  free(metadata);
  return exit_ok;
}

static int report(int status, int written, char *response) {
  if (status >= 0) {
    stop_the_clock();
    if (written && response == NULL) {
      error_line("the reply could not be copied: ", strerror(ENOMEM));
      return exit_failed;
    }
    print_result(response != NULL ? response : "");
    free(response);
    return exit_ok;
  }
  if (logged_message != NULL) {
    report_logged_message();
  } else if (response == NULL && status == -1) {
    /* The library's own failure code: not -EPERM, whatever strerror says. */
    error_line("the call failed (status -1)", NULL);
  } else if (response != NULL && status != -ETIMEDOUT && strcmp(response, strerror(-status)) == 0 &&
             time_left() > 0 && report_unreachable_bus(response)) {
    /* sd-bus's own error, not an answer: the connection may have failed
     * after it opened (asynchronous connect, authentication, Hello). */
  } else {
    report_call_error(response, status);
  }
  stop_the_clock();
  free(response);
  return exit_failed;
}

static int run(const struct command *command, const char *argument) {
  static char unwritten;
  char *response = &unwritten;
  int status;
  start_the_clock();
  switch (command->id) {
  case command_metadata:
    return run_metadata();
  case command_play:
    status = tavrin_play_clip(argument, &response);
    break;
  default:
    status = argument != NULL ? tavrin_dbus_client_stop_clip(argument, &response)
                              : tavrin_stop_clip(&response);
  }
  if (response == &unwritten) {
    return report(status, 0, NULL);
  }
  return report(status, 1, response);
}

/* The largest --timeout: sd-bus counts in microseconds, and a billion
 * seconds (31 years) is as good as no bound. */
#define TIMEOUT_LIMIT "1000000000"

/* SECONDS as the manual describes it: decimal digits with an optional
 * fraction, positive, at most TIMEOUT_LIMIT; in microseconds (at least one).
 * 0 when `text` is not such a number. */
static unsigned long long parse_timeout(const char *text) {
  const size_t digits = strspn(text, "0123456789");
  const size_t fraction = text[digits] == '.' ? strspn(text + digits + 1, "0123456789") : 0;
  const size_t length = digits + (text[digits] == '.' ? 1 + fraction : 0);
  double seconds;
  if (digits + fraction == 0 || text[length] != '\0') {
    return 0;
  }
  seconds = g_ascii_strtod(text, NULL);
  if (!(seconds > 0) || seconds > atof(TIMEOUT_LIMIT)) {
    return 0;
  }
  return (unsigned long long)ceil(seconds * 1e6);
}

/* getopt_long's '?' for an option it knows but that was given a value
 * (--help=x): `optopt` is the option's own value. */
static const struct option *long_option_given_a_value(const struct option *options, int value,
                                                      const char *given) {
  if (value == 0 || strncmp(given, "--", 2) != 0 || strchr(given, '=') == NULL) {
    return NULL;
  }
  for (; options->name != NULL; ++options) {
    if (options->val == value && options->has_arg == no_argument) {
      return options;
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  static const struct option long_options[] = {
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, 'V'},
      {"timeout", required_argument, NULL, 't'},
      {NULL, 0, NULL, 0},
  };
  const struct command *command;
  int want_help = 0;
  int given;
  int option;

  hold_closed_standard_descriptors();
  stdout_is_terminal = isatty(STDOUT_FILENO);
  g_log_set_default_handler(keep_log_message, NULL);

  opterr = 0;
  while ((option = getopt_long(argc, argv, ":h", long_options, NULL)) != -1) {
    switch (option) {
    case 'h':
      want_help = 1;
      break;
    case 'V':
      out_str("tavrin " TAVRIN_VERSION "\n");
      return finish(exit_ok);
    case 't': {
      char microseconds[32];
      const unsigned long long timeout = parse_timeout(optarg);
      if (timeout == 0) {
        return usage_error(
            "invalid time-out (a positive number of seconds, at most " TIMEOUT_LIMIT "): ", optarg);
      }
      /* sd-bus reads this for each connection of this process. */
      snprintf(microseconds, sizeof microseconds, "%lluus", timeout);
      setenv("SYSTEMD_BUS_TIMEOUT", microseconds, 1);
      break;
    }
    case ':':
      return usage_error("option requires an argument: ", argv[optind - 1]);
    default: {
      const char short_option[] = {'-', (char)optopt, '\0'};
      const struct option *valued =
          long_option_given_a_value(long_options, optopt, argv[optind - 1]);
      if (valued != NULL) {
        char *line = g_strdup_printf("option '--%s' doesn't allow an argument", valued->name);
        const int status = usage_error(line, NULL);
        g_free(line);
        return status;
      }
      return usage_error("unknown option: ", optopt != 0 ? short_option : argv[optind - 1]);
    }
    }
  }

  given = argc - optind;
  if (given == 0) {
    return want_help ? show_help(NULL) : usage_error("missing command", NULL);
  }
  command = find_command(argv[optind]);
  if (command == NULL) {
    return usage_error("unknown command: ", argv[optind]);
  }
  if (want_help) {
    return show_help(command);
  }
  --given;
  if (given < command->min_arguments) {
    return usage_error("missing argument: CLIP", NULL);
  }
  if (given > command->max_arguments) {
    return usage_error("unexpected argument: ", argv[optind + 1 + command->max_arguments]);
  }
  if (command->id == command_help) {
    const struct command *topic = given == 0 ? NULL : find_command(argv[optind + 1]);
    if (given == 1 && topic == NULL) {
      return usage_error("unknown command: ", argv[optind + 1]);
    }
    return show_help(topic);
  }
  if (given == 1 && !bus_string_is_valid(argv[optind + 1])) {
    return usage_error("the clip name is not a string the bus can carry "
                       "(valid UTF-8 without noncharacters)",
                       NULL);
  }
  return finish(run(command, given == 1 ? argv[optind + 1] : NULL));
}
