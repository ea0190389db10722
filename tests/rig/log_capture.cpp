#include "log_capture.h"

namespace rig {

std::ostream &operator<<(std::ostream &out, const log_entry &entry) {
  return out << "{domain " << (entry.domain ? '"' + *entry.domain + '"' : "null")
             << ", level " << entry.level << ", \"" << entry.message << "\"}";
}

log_capture::log_capture() {
  previous_ = g_log_set_default_handler(&log_capture::handler, this);
  previous_data_ = nullptr;
}

log_capture::~log_capture() { g_log_set_default_handler(previous_, previous_data_); }

std::vector<log_entry> log_capture::entries() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void log_capture::handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                          gpointer self) {
  auto *capture = static_cast<log_capture *>(self);
  const std::lock_guard<std::mutex> lock(capture->mutex_);
  capture->entries_.push_back({domain != nullptr ? std::optional<std::string>(domain)
                                                 : std::nullopt,
                               static_cast<unsigned>(level), message});
}

} // namespace rig
