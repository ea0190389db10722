/* tavrin: the clip service from the command line, through libtavrin.  This
 * file holds the commands and main; output.c writes, watchdog.c keeps the
 * time-out, diagnosis.c says why a call failed. */
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include <tavrin.h>

/* The client layer, exported beside the public functions: its stop is the one
 * way to stop a named clip. */
#include "dbus_client.h"

#include "bus_string.h"
#include "clip_service_bus.h"
#include "diagnosis.h"
#include "output.h"
#include "watchdog.h"

/* Turns the command line into one call to the clip service and the outcome into an exit status.
   main reads the options, then looks the command up in a static table whose rows also supply the
   help texts and the argument limits. A service command goes through run, which starts the clock
   before the call; report or run_metadata stops it again. Results and help pass through finish, so
   a failed write to stdout can still change the status, while usage errors return 2 before any
   call is made. */
enum command_id { command_metadata, command_play, command_stop, command_help };

struct command {
  enum command_id id;
  const char *name;
  /* Starts with a space when not empty, because the help texts append it straight to the name:
     "play" and " CLIP" give "play CLIP". */
  const char *arguments;
  /* Lower case and without a full stop, as the command list shows it; print_command_help
     capitalises the first letter and adds the stop, so it must not be empty. */
  const char *summary;
  const char *details;
  /* Both limits count what follows the command name, not the name itself. */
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
/* An enum constant rather than a size_t, so the int loop counters compare with it without a change
   of sign. */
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

static void print_usage(void) {
  int i;
  out_str("Usage: tavrin [OPTION]... COMMAND [ARGUMENT]\n\n"
          "Drives the clip service (" CLIP_SERVICE_BUS_NAME ") on the D-Bus system bus.\n\n"
          "Commands:\n");
  for (i = 0; i < command_count; ++i) {
    char line[96];
    char left[32];
    /* Name and arguments are joined first, so that the padding to 20 columns applies to both
       together and the summaries line up. */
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
  /* The help command is shown without "[OPTION]...", and for the same reason the options text is
     left out below. */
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

/* Matches the whole name only. The result points into the static table, so callers must not free
   it; NULL means no such command. */
static const struct command *find_command(const char *name) {
  int i;
  for (i = 0; i < command_count; ++i) {
    if (strcmp(commands[i].name, name) == 0) {
      return &commands[i];
    }
  }
  return NULL;
}

static int run_metadata(void) {
  char *metadata = tavrin_get_metadata();
  if (metadata == NULL) {
    /* The clock still runs while the failure is explained, so the watchdog bounds the diagnosis
       too. On success it stops before printing, or a slow reader of stdout could have the result
       cut off. */
    explain_metadata_failure();
    stop_the_clock();
    return exit_failed;
  }
  stop_the_clock();
  print_result(metadata);
  free(metadata);
  return exit_ok;
}

/* Takes ownership of `response`. `written` tells whether the call stored anything there: NULL that
   was stored is a reply lost for want of memory, while NULL with `written` 0 is a success without
   text, printed as an empty line. */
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
  explain_call_failure(status, response);
  stop_the_clock();
  free(response);
  return exit_failed;
}

static int run(const struct command *command, const char *argument) {
  /* Its address marks a `response` the call never touched. It differs from NULL, which a call may
     store, and it must never reach free; report therefore gets NULL in its place. */
  static char unwritten;
  char *response = &unwritten;
  char *bus_note = bus_address_note();
  int status;
  start_the_clock(bus_note);
  /* Can be freed already: start_the_clock has copied the text into the watchdog's line. */
  g_free(bus_note);
  switch (command->id) {
  case command_metadata:
    return run_metadata();
  case command_play:
    status = tavrin_play_clip(argument, &response);
    break;
  /* Only stop gets here, since main answers help itself. Without a clip the public function is
     used, with one the client layer's. */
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
enum { usec_per_second = 1000000 };

/* SECONDS as the manual describes it: decimal digits with an optional
 * fraction, positive, at most TIMEOUT_LIMIT; in microseconds, a fraction of
 * one rounded up.  Read digit by digit: through a double, 4.03 s would be
 * 4030001 us.  0 when `text` is not such a number. */
static unsigned long long parse_timeout(const char *text) {
  const unsigned long long limit = strtoull(TIMEOUT_LIMIT, NULL, 10);
  const size_t digits = strspn(text, "0123456789");
  /* Steps over the point if there is one, so "5", "5." and ".5" are all accepted, while "." alone
     fails the digit count below. */
  const char *fraction = text + digits + (text[digits] == '.');
  const size_t fraction_digits = strspn(fraction, "0123456789");
  unsigned long long seconds = 0;
  unsigned long long usec = 0;
  size_t i;
  if (digits + fraction_digits == 0 || fraction[fraction_digits] != '\0') {
    return 0;
  }
  for (i = 0; i < digits; ++i) {
    seconds = seconds * 10 + (unsigned long long)(text[i] - '0');
    /* Checked after each digit, so a long row of digits is refused before `seconds` can overflow. */
    if (seconds > limit) {
      return 0;
    }
  }
  for (i = 0; i < 6; ++i) {
    /* Always six places, missing ones counted as 0: "0.5" becomes 500000, "4.03" gives 30000 here
       and 4030000 in the end. */
    usec = usec * 10 + (i < fraction_digits ? (unsigned long long)(fraction[i] - '0') : 0);
  }
  /* A digit other than 0 beyond the sixth place rounds up: "0.0000001" becomes 1 and not 0, which
     would mean an invalid number. The length test comes first, so the subtraction cannot wrap. */
  if (fraction_digits > 6 && strspn(fraction + 6, "0") < fraction_digits - 6) {
    ++usec;
  }
  usec += seconds * usec_per_second;
  /* Compared again because the fraction may pass the limit: "1000000000.5" is refused,
     "1000000000.0" is not. */
  return usec <= limit * usec_per_second ? usec : 0;
}

/* getopt_long's '?' for an option it knows but that was given a value
 * (--help=x): `optopt` is the option's own value. */
static const struct option *long_option_given_a_value(const struct option *options, int value,
                                                      const char *given) {
  /* `optopt` is also set for an unknown short option. For "-V" it is 'V', the value of --version,
     but the text does not start with "--", so it is still reported as unknown. */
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

  start_output();
  keep_library_logs();

  /* Silences getopt's own messages; the ':' that opens the option string makes a missing argument
     come back as ':' instead of '?'. */
  opterr = 0;
  while ((option = getopt_long(argc, argv, ":h", long_options, NULL)) != -1) {
    switch (option) {
    case 'h':
      /* Only noted, since the command may come later: "--help play" shows the help of play. */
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
      /* Overwrites a value from the environment, so the option wins, and the last one if it is
         repeated. "--timeout 0.5" is stored as "500000us". */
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
      /* `optopt` is 0 for an unknown long option, which is then quoted as it was typed; a short
         one is shown by its letter. */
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
  /* Comes before the argument counts, so "play --help" works without a clip. */
  if (want_help) {
    return show_help(command);
  }
  /* From here on `given` counts only the arguments after the command name. */
  --given;
  if (given < command->min_arguments) {
    return usage_error("missing argument: CLIP", NULL);
  }
  if (given > command->max_arguments) {
    /* Names the first argument too many: for "play a b" that is "b". */
    return usage_error("unexpected argument: ", argv[optind + 1 + command->max_arguments]);
  }
  if (command->id == command_help) {
    const struct command *topic = given == 0 ? NULL : find_command(argv[optind + 1]);
    if (given == 1 && topic == NULL) {
      return usage_error("unknown command: ", argv[optind + 1]);
    }
    return show_help(topic);
  }
  /* Checked before run, so a bad name is a usage error and the bus is never contacted. Only play
     and stop can have an argument at this point. */
  if (given == 1 && !bus_string_is_valid(argv[optind + 1])) {
    return usage_error("the clip name is not a string the bus can carry "
                       "(valid UTF-8 without noncharacters)",
                       NULL);
  }
  /* NULL stands for no argument; play never passes it, as its minimum is 1. */
  return finish(run(command, given == 1 ? argv[optind + 1] : NULL));
}
