// Untrusted text (file names, callers' strings) made safe to show: escaped
// for a log line, or cut short for an error reply.
#ifndef TAVRIN_CLIP_SERVICE_TEXT_ESCAPE_H
#define TAVRIN_CLIP_SERVICE_TEXT_ESCAPE_H

#include <cstddef>
#include <string>
#include <string_view>

// A name from the file system or a caller, printable whatever bytes it
// holds: control characters, non-ASCII bytes and '\' as \xNN.
std::string shown_name(std::string_view name);

// Untrusted text that may be long (a line of the configuration file, a sink
// description, GStreamer's message) quoted for a log line as shown_name
// shows it, cut as quoted_clip cuts a name: a 20 MiB line is not repeated.
std::string shown_quoted(std::string_view text);

// How many bytes of `text` to keep for at most `most` bytes without cutting
// a UTF-8 character in two.
std::size_t utf8_cut(std::string_view text, std::size_t most);

// A caller's name for an error reply: valid UTF-8 kept as it is, but a long
// one cut, saying how long it was, so that a reply never repeats a huge name.
std::string quoted_clip(std::string_view clip);

#endif
