/*
 * Live captures register themselves in a shared stack, and one static GLib handler passes each
 * message to the capture on top. The first capture installs that handler and the last one to go
 * puts GLib's own back. Messages may come from any thread, so the stack and each capture's data
 * have their own mutex.
 */
#include "log_capture.h"

#include <algorithm>

namespace rig {

std::ostream &operator<<(std::ostream &out, const log_entry &entry) {
  return out << "{domain " << (entry.domain ? '"' + *entry.domain + '"' : "null") << ", level "
             << entry.level << ", \"" << entry.message << "\"}";
}

namespace {
// GLib keeps one default handler and cannot hand back its user data, so the
// handler is installed once and routes to the innermost live capture.
std::mutex captures_mutex;
std::vector<log_capture *> captures;
} // namespace

log_capture::log_capture(bool keep_entries) : keep_entries_(keep_entries) {
  const std::lock_guard<std::mutex> lock(captures_mutex);
  if (captures.empty()) {
    g_log_set_default_handler(&log_capture::handler, nullptr);
  }
  captures.push_back(this);
}

log_capture::~log_capture() {
  const std::lock_guard<std::mutex> lock(captures_mutex);
  // Removed by address and not popped, so captures may end in any order.
  captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
  if (captures.empty()) {
    g_log_set_default_handler(g_log_default_handler, nullptr);
  }
}

std::vector<log_entry> log_capture::entries() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

std::size_t log_capture::count() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

void log_capture::handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                          gpointer /*unused*/) {
  // Held for the whole delivery, so a capture cannot be destroyed while it is written to. The
  // order is captures_mutex first, then the capture's mutex_.
  const std::lock_guard<std::mutex> routing(captures_mutex);
  // A message already on its way when the last capture ended still reaches GLib's default output.
  if (captures.empty()) {
    g_log_default_handler(domain, level, message, nullptr);
    return;
  }
  log_capture *capture = captures.back();
  const std::lock_guard<std::mutex> lock(capture->mutex_);
  ++capture->count_;
  if (!capture->keep_entries_) {
    return;
  }
  capture->entries_.push_back(
      {domain != nullptr ? std::optional<std::string>(domain) : std::nullopt,
       static_cast<unsigned>(level), message});
}

} // namespace rig
