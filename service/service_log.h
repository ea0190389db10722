// The service's log lines on stderr: one line each, names shown escaped, and
// the journal's priority prefix instead of the program name when stderr is
// the journal.
#ifndef TAVRIN_CLIP_SERVICE_LOG_H
#define TAVRIN_CLIP_SERVICE_LOG_H

#include <string>
#include <string_view>

enum class log_level { error, warning, info };

void say(log_level level, const std::string &line);
inline void warn(const std::string &line) { say(log_level::warning, line); }
inline void inform(const std::string &line) { say(log_level::info, line); }

// A name from the file system or a caller, printable whatever bytes it
// holds: control characters, non-ASCII bytes and '\' as \xNN.
std::string shown_name(std::string_view name);

// A caller's name for an error reply: valid UTF-8 kept as it is, but a long
// one cut, saying how long it was, so that a reply never repeats a huge name.
std::string quoted_clip(std::string_view clip);

#endif
