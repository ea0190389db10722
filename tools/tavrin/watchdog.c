/* tavrin's deadline and the watchdog that keeps it.  It knows nothing of
 * why a call failed: diagnosis.c asks it for the time left, and the bus to
 * name in its line is given. */
#include "watchdog.h"

#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>
#include <systemd/sd-bus.h>

#include "output.h"

/* CLOCK_MONOTONIC, microseconds: the call's time-out as sd-bus counts it
 * (--timeout, SYSTEMD_BUS_TIMEOUT or its default), from the start. */
static uint64_t deadline;

static uint64_t monotonic_usec(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
}

uint64_t time_left(void) {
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

static void prepare_watchdog_line(uint64_t timeout, const char *bus_note) {
  char *seconds = seconds_text(timeout);
  char *what = g_strdup_printf("Connection timed out: no answer from the bus within %s s", seconds);
  watchdog_line = g_string_new(NULL);
  g_string_append(watchdog_line, "tavrin: ");
  append_escaped(watchdog_line, what, 0);
  append_escaped(watchdog_line, bus_note, 0);
  g_string_append_c(watchdog_line, '\n');
  g_free(what);
  g_free(seconds);
}

void start_the_clock(const char *bus_note) {
  sd_bus *unconnected = NULL;
  uint64_t timeout = 0;
  struct sigaction action;
  struct sigevent event;
  struct itimerspec when;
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
  prepare_watchdog_line(timeout, bus_note);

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

void stop_the_clock(void) {
  if (watchdog_armed) {
    timer_delete(watchdog);
    watchdog_armed = 0;
  }
}
