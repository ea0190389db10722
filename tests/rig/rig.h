// The shared test environment: one private system bus and one fake clip
// service for the whole test program, started by rig_main.cpp before any
// test (and any thread) runs.
#ifndef TAVRIN_RIG_RIG_H
#define TAVRIN_RIG_RIG_H

#include <gtest/gtest.h>

#include "fake_service.h"
#include "log_capture.h"
#include "private_bus.h"

namespace rig {

private_bus &bus();
fake_service &service();

// Base fixture: the service is running with default answers and an empty
// record, and GLib messages are captured for the test's length.
class service_test : public ::testing::Test {
protected:
  void SetUp() override {
    service().ensure_running();
    service().reset();
  }
  log_capture logs;
};

} // namespace rig

#endif
