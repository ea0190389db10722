/* tavrin's output: results on stdout with every write checked, error lines on
 * stderr, and text from outside escaped wherever it could drive a terminal. */
#ifndef TAVRIN_CLI_OUTPUT_H
#define TAVRIN_CLI_OUTPUT_H

#include <glib.h>

enum { exit_ok = 0, exit_failed = 1, exit_usage = 2 };

/* Called first in main: standard descriptors held open, stdout looked at. */
void start_output(void);

/* Text of the command's own on stdout. */
void out_str(const char *text);

/* A result from the service on stdout, with a line break: its bytes into
 * pipes and files, escaped on a terminal. */
void print_result(const char *text);

/* `text` with control characters and bytes that are not UTF-8 shown as
 * codes; line breaks and tabs kept when `keep_line_breaks`. */
void append_escaped(GString *line, const char *text, int keep_line_breaks);

/* One error line: "tavrin: ", `what` (the command's own text), then
 * `detail` (text from outside, may be NULL), always escaped. */
void error_line(const char *what, const char *detail);

/* Flushes and closes stdout; a write error turns `status` into a failure. */
int finish(int status);

#endif
