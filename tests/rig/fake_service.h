// Runs the fake clip service on the private bus and scripts its answers.
#ifndef TAVRIN_RIG_FAKE_SERVICE_H
#define TAVRIN_RIG_FAKE_SERVICE_H

#include <cstdint>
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

class fake_service {
public:
  // Spawns the service and waits until it owns com.korvel.Tavrin.
  void start();
  // Terminates the service and waits for it.
  void stop();
  // Starts it again if it exited (after an "exit" behaviour, say).
  void ensure_running();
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
