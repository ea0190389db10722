/* tavrin: the clip service from the command line, through libtavrin. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include <tavrin.h>

enum { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

struct command {
  const char *name;
  const char *arguments;
  const char *summary;
  int argument_count;
};

static const struct command commands[] = {
    {"metadata", "", "print the clip service's metadata text", 0},
    {"play", " CLIP", "start playing CLIP and print the service's reply", 1},
    {"stop", "", "stop playing and print the service's reply", 0},
    {"help", " [COMMAND]", "show help for all commands or one", -1},
};
enum { command_count = sizeof commands / sizeof commands[0] };

static void print_usage(FILE *out) {
  int i;
  fprintf(out, "Usage: tavrin [--help] [--version] COMMAND [ARGUMENT]\n\n"
               "Drives the clip service (com.korvel.Tavrin) on the D-Bus system bus.\n\n"
               "Commands:\n");
  for (i = 0; i < command_count; ++i) {
    char left[32];
    snprintf(left, sizeof left, "%s%s", commands[i].name, commands[i].arguments);
    fprintf(out, "  %-16s %s\n", left, commands[i].summary);
  }
  fprintf(out, "\nExit status: 0 on success, 1 when the call failed, 2 on a usage error.\n"
               "The bus is the system bus, or DBUS_SYSTEM_BUS_ADDRESS when set.\n");
}

static int usage_error(const char *what, const char *detail) {
  fprintf(stderr, "tavrin: %s%s\nTry 'tavrin --help' for more information.\n", what,
          detail != NULL ? detail : "");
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

static int help(const char *topic) {
  const struct command *command;
  if (topic == NULL) {
    print_usage(stdout);
    return exit_ok;
  }
  command = find_command(topic);
  if (command == NULL) {
    return usage_error("unknown command: ", topic);
  }
  printf("Usage: tavrin %s%s\n\n%c%s.\n", command->name, command->arguments,
         g_ascii_toupper(command->summary[0]), command->summary + 1);
  return exit_ok;
}

/* The library's own messages, in plain words. */
static void print_log_message(const gchar *domain, GLogLevelFlags level, const gchar *message,
                              gpointer unused) {
  (void)domain;
  (void)level;
  (void)unused;
  fprintf(stderr, "tavrin: %s\n", message);
}

static int report(int status, char *response) {
  if (status >= 0) {
    printf("%s\n", response != NULL ? response : "");
    free(response);
    return exit_ok;
  }
  if (response != NULL) {
    fprintf(stderr, "tavrin: %s\n", response);
    free(response);
  } else {
    fprintf(stderr, "tavrin: %s\n", strerror(-status));
  }
  return exit_failed;
}

static int run(const struct command *command, const char *argument) {
  char *response = NULL;
  int status;
  if (strcmp(command->name, "metadata") == 0) {
    char *metadata = tavrin_get_metadata();
    if (metadata == NULL) {
      fprintf(stderr, "tavrin: the clip service sent no metadata\n");
      return exit_failed;
    }
    printf("%s\n", metadata);
    free(metadata);
    return exit_ok;
  }
  if (strcmp(command->name, "play") == 0) {
    status = tavrin_play_clip(argument, &response);
  } else {
    status = tavrin_stop_clip(&response);
  }
  return report(status, response);
}

int main(int argc, char **argv) {
  const struct command *command;
  int given;

  g_log_set_default_handler(print_log_message, NULL);

  if (argc < 2) {
    return usage_error("missing command", NULL);
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    print_usage(stdout);
    return exit_ok;
  }
  if (strcmp(argv[1], "--version") == 0) {
    printf("tavrin %s\n", TAVRIN_VERSION);
    return exit_ok;
  }
  if (argv[1][0] == '-') {
    return usage_error("unknown option: ", argv[1]);
  }
  command = find_command(argv[1]);
  if (command == NULL) {
    return usage_error("unknown command: ", argv[1]);
  }
  given = argc - 2;
  if (command->argument_count < 0) {
    return given > 1 ? usage_error("too many arguments for help", NULL)
                     : help(given == 1 ? argv[2] : NULL);
  }
  if (given < command->argument_count) {
    return usage_error("missing argument: CLIP", NULL);
  }
  if (given > command->argument_count) {
    return usage_error("unexpected argument: ", argv[2 + command->argument_count]);
  }
  /* D-Bus strings are UTF-8; say so rather than pass on the bus's refusal. */
  if (given == 1 && !g_utf8_validate(argv[2], -1, NULL)) {
    return usage_error("the clip name is not valid UTF-8", NULL);
  }
  return run(command, given == 1 ? argv[2] : NULL);
}
