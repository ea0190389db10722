// The service's log lines on stderr: one line each (names in them go
// through shown_name), with the journal's priority prefix instead of the
// program name when stderr is the journal.
#ifndef TAVRIN_CLIP_SERVICE_LOG_H
#define TAVRIN_CLIP_SERVICE_LOG_H

#include <string>

#include "text_escape.h"

enum class log_level { error, warning, info };

void say(log_level level, const std::string &line);
inline void warn(const std::string &line) { say(log_level::warning, line); }
inline void inform(const std::string &line) { say(log_level::info, line); }

// GLib's and GStreamer's own messages (g_warning and the like) written as
// the service's lines, escaped, instead of raw on stderr.
void say_glib_messages();

#endif
