// Captures GLib log messages (domain, level, text) for the scope's lifetime.
// Captures nest: the innermost live capture receives every message.
#ifndef TAVRIN_RIG_LOG_CAPTURE_H
#define TAVRIN_RIG_LOG_CAPTURE_H

#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <glib.h>

namespace rig {

struct log_entry {
  std::optional<std::string> domain; // nullopt: the null log domain
  unsigned level;                    // the full GLogLevelFlags, flags included
  std::string message;
  bool operator==(const log_entry &other) const {
    return domain == other.domain && level == other.level && message == other.message;
  }
};
std::ostream &operator<<(std::ostream &out, const log_entry &entry);

// The level the library uses for failures before or while reaching the bus.
inline constexpr unsigned bus_failure_level = 1u << G_LOG_LEVEL_USER_SHIFT;

class log_capture {
public:
  // With keep_entries false only the number of messages is kept, for runs
  // long enough that keeping them would show up as memory growth.
  explicit log_capture(bool keep_entries = true);
  ~log_capture();
  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  std::vector<log_entry> entries() const;
  std::size_t count() const;

private:
  static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer unused);
  mutable std::mutex mutex_;
  std::vector<log_entry> entries_;
  std::size_t count_ = 0;
  bool keep_entries_;
};

} // namespace rig

#endif
