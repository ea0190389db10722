/* The whole command ends within the call's time-out, connection included. */
#ifndef TAVRIN_CLI_WATCHDOG_H
#define TAVRIN_CLI_WATCHDOG_H

#include <stdint.h>

/* Reads the time-out as sd-bus will (--timeout has set SYSTEMD_BUS_TIMEOUT
 * by then) and arms the watchdog, unless the time-out is infinite.  Its line
 * ends with `bus_note`, the bus that was waited for (escaped there). */
void start_the_clock(const char *bus_note);

/* Once the outcome is known, nothing may cut its report short. */
void stop_the_clock(void);

/* Microseconds left before the deadline (nearly UINT64_MAX when the time-out
 * is infinite): what a diagnosis after a failed call may still spend. */
uint64_t time_left(void);

#endif
