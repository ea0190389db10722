/* tavrin: the clip service from the command line, through libtavrin. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <systemd/sd-bus.h>

#include <tavrin.h>

/* Exported by libtavrin's client layer beside the public functions; it is the
 * one way to stop a named clip. */
int tavrin_dbus_client_stop_clip(const char *clip, char **response);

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
static int stderr_is_terminal;

static void emit(FILE *stream, const char *text, size_t length) {
  if (length > 0 && fwrite(text, 1, length, stream) != length && stream == stdout &&
      stdout_error == 0) {
    stdout_error = errno != 0 ? errno : EIO;
  }
}

static void out_str(const char *text) { emit(stdout, text, strlen(text)); }

/* Control characters from outside (service replies, bus errors) are shown
 * escaped on a terminal, so that they cannot drive it; into a pipe or a file
 * the bytes pass unchanged.  Text from the bus is valid UTF-8, so C1 controls
 * (U+0080 to U+009F) are the two-byte sequences C2 80 to C2 9F. */
static void write_text(FILE *stream, const char *text, int escape, int keep_line_breaks) {
  const unsigned char *at = (const unsigned char *)text;
  size_t plain = 0;
  while (escape && at[plain] != '\0') {
    const unsigned char c = at[plain];
    const int c0 = (c < 0x20 || c == 0x7f) && !(keep_line_breaks && (c == '\n' || c == '\t'));
    const int c1 = c == 0xc2 && at[plain + 1] >= 0x80 && at[plain + 1] <= 0x9f;
    char escaped[8];
    if (!c0 && !c1) {
      ++plain;
      continue;
    }
    snprintf(escaped, sizeof escaped, c0 ? "\\x%02x" : "\\u%04x", c0 ? c : at[plain + 1]);
    emit(stream, (const char *)at, plain);
    emit(stream, escaped, strlen(escaped));
    at += plain + (c1 ? 2 : 1);
    plain = 0;
  }
  emit(stream, (const char *)at, strlen((const char *)at));
}

/* One error line on stderr; `detail` is outside text and shown escaped on a
 * terminal, line breaks included. */
static void error_line(const char *what, const char *detail, const char *after) {
  fputs("tavrin: ", stderr);
  fputs(what, stderr);
  if (detail != NULL) {
    write_text(stderr, detail, stderr_is_terminal, 0);
  }
  if (after != NULL) {
    fputs(after, stderr);
  }
  fputc('\n', stderr);
}

static void print_result(const char *text) {
  write_text(stdout, text, stdout_is_terminal, 1);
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
    error_line("write error: ", strerror(stdout_error), NULL);
    return exit_failed;
  }
  return status;
}

/* A closed descriptor 0, 1 or 2 would be taken by the bus socket, and results
 * meant for stdout would be written into the bus connection.  Hold each with
 * /dev/null opened the wrong way round, so that using it still fails. */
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
  error_line(what, detail, NULL);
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

/* The strings sd-bus accepts: UTF-8 of code points up to U+10FFFF without
 * surrogates (both already refused by g_utf8_validate) and without the
 * noncharacters U+FDD0..U+FDEF and U+xxFFFE/F. */
static int bus_can_carry(const char *text) {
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

/* Level 256 is the library's level for failures before or while reaching the
 * bus: name the address that was tried. */
static void report_logged_message(void) {
  const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  char *line;
  if ((logged_level & (1 << G_LOG_LEVEL_USER_SHIFT)) == 0) {
    line = g_strdup(logged_message);
  } else if (address != NULL) {
    line = g_strdup_printf("%s (DBUS_SYSTEM_BUS_ADDRESS=%s)", logged_message, address);
  } else {
    line = g_strdup_printf("%s (the default system bus, %s)", logged_message, default_bus_address);
  }
  error_line("", line, NULL);
  g_free(line);
}

/* Whether anyone owns the service's name: 1, 0, or -1 when the bus cannot
 * say.  NameHasOwner only reads the bus's state; it activates nothing. */
static int service_has_owner(void) {
  sd_bus *bus = NULL;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = NULL;
  int owned = -1;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) {
    r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                           service_name);
  }
  if (r >= 0 && sd_bus_message_read(reply, "b", &r) >= 0) {
    owned = r != 0;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return owned;
}

static int run_metadata(void) {
  char *metadata = tavrin_get_metadata();
  if (metadata != NULL) {
    print_result(metadata);
    free(metadata);
    return exit_ok;
  }
  if (logged_message != NULL) {
    report_logged_message();
    return exit_failed;
  }
  /* The bus was reached, or the library would have said otherwise. */
  switch (service_has_owner()) {
  case 0:
    error_line("the clip service is not running: nobody owns com.korvel.Tavrin on the bus", NULL,
               NULL);
    break;
  case 1:
    error_line("the clip service (com.korvel.Tavrin) did not send its metadata", NULL, NULL);
    break;
  default:
    error_line("no metadata from the clip service (com.korvel.Tavrin)", NULL, NULL);
  }
  return exit_failed;
}

static int report(int status, int written, char *response) {
  if (status >= 0) {
    if (written && response == NULL) {
      error_line("the reply could not be copied: ", strerror(ENOMEM), NULL);
      return exit_failed;
    }
    print_result(response != NULL ? response : "");
    free(response);
    return exit_ok;
  }
  if (logged_message != NULL) {
    report_logged_message();
  } else if (response != NULL) {
    error_line("", response, NULL);
  } else if (status == -1) {
    /* The library's own failure code: not -EPERM, whatever strerror says. */
    error_line("the call failed (status -1)", NULL, NULL);
  } else {
    error_line("", strerror(-status), NULL);
  }
  free(response);
  return exit_failed;
}

static int run(const struct command *command, const char *argument) {
  static char unwritten;
  char *response = &unwritten;
  int status;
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

/* A positive number of seconds as sd-bus's time-out setting, in microseconds
 * (at least one).  0 when `text` is not such a number. */
static unsigned long long parse_timeout(const char *text) {
  char *end = NULL;
  double seconds;
  errno = 0;
  seconds = strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 1e9) {
    return 0;
  }
  return (unsigned long long)ceil(seconds * 1e6);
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
  stderr_is_terminal = isatty(STDERR_FILENO);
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
        return usage_error("invalid time-out (a positive number of seconds): ", optarg);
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
  if (given == 1 && !bus_can_carry(argv[optind + 1])) {
    return usage_error("the clip name is not a string the bus can carry "
                       "(valid UTF-8 without noncharacters)",
                       NULL);
  }
  return finish(run(command, given == 1 ? argv[optind + 1] : NULL));
}
