/* tavrin's output: checked writes to stdout, escaping, error lines. */
#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The first failed write to stdout, reported at exit. */
static int stdout_error;
static int stdout_is_terminal;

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

void start_output(void) {
  hold_closed_standard_descriptors();
  stdout_is_terminal = isatty(STDOUT_FILENO);
}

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

void out_str(const char *text) { emit(text, strlen(text)); }

/* Control characters (C0, DEL, and the C1 controls U+0080 to U+009F) are
 * shown as \xNN or \u00NN, and so are bytes that are not UTF-8, so that text
 * from outside cannot drive a terminal or split a line. */
void append_escaped(GString *line, const char *text, int keep_line_breaks) {
  const char *at = text;
  while (*at != '\0') {
    const gunichar c = g_utf8_get_char_validated(at, -1);
    if (c == (gunichar)-1 || c == (gunichar)-2) {
      /* One byte at a time: what follows a bad lead byte is shown too. */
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

/* Escaped whatever stderr is: a log file is read on a terminal too. */
void error_line(const char *what, const char *detail) {
  GString *line = g_string_new("tavrin: ");
  g_string_append(line, what);
  if (detail != NULL) {
    append_escaped(line, detail, 0);
  }
  g_string_append_c(line, '\n');
  fputs(line->str, stderr);
  g_string_free(line, TRUE);
}

void print_result(const char *text) {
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

int finish(int status) {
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
