/* Why a call failed, in one true line on stderr: from what the library
 * logged or returned, and where that is not enough, from the bus itself. */
#ifndef TAVRIN_CLI_DIAGNOSIS_H
#define TAVRIN_CLI_DIAGNOSIS_H

/* Keeps what the library logs during a call instead of printing it: the
 * first message is the error. */
void keep_library_logs(void);

/* The bus that is tried, " (...)" for the end of a line (the watchdog's
 * too); g_free() it. */
char *bus_address_note(void);

/* For a failed start or stop: the status and response the library gave. */
void explain_call_failure(int status, const char *response);

/* For metadata that did not come: the library drops GetMetadata's error. */
void explain_metadata_failure(void);

#endif
