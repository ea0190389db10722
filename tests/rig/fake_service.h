// Runs the fake clip service on the private bus and scripts its answers.
#ifndef TAVRIN_RIG_FAKE_SERVICE_H
#define TAVRIN_RIG_FAKE_SERVICE_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"

namespace rig {

struct received_call {
  std::string member;
  std::string signature;
  std::string argument;
  bool operator==(const received_call &other) const {
    return member == other.member && signature == other.signature && argument == other.argument;
  }
};

// How test failures show a received call.
inline void PrintTo(const received_call &call, std::ostream *out) {
  *out << call.member << "(" << call.signature << " \"" << call.argument << "\")";
}

class fake_service {
public:
  // Spawns the service and waits until it owns com.korvel.Tavrin.
  void start();
  // Terminates the service and waits until the bus has released its name.
  void stop();
  // Starts it again if it exited.
  void ensure_running();
  // Stops it, whether it still runs or is on its way out (after an "exit"
  // behaviour, its bus connection may close before the process is gone),
  // and starts a new one.
  void restart();
  bool running() { return process_.running(); }

  // How to answer `member`; see the modes in fake_clip_service.cpp.
  void behave(const std::string &member, const std::string &mode, const std::string &a = "",
              const std::string &b = "", uint32_t delay_ms = 0);
  // Default answers and an empty record.
  void reset();
  // Every clip-interface call received since the last reset().
  std::vector<received_call> received();

private:
  child_process process_;
};

} // namespace rig

#endif
