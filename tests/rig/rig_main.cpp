/*
 * Creates the bus and fake service the tests share, runs the tests between set-up and teardown,
 * and returns their status.
 */
#include <cstdio>
#include <memory>

#include "rig.h"

namespace rig {
namespace {
std::unique_ptr<private_bus> the_bus;
std::unique_ptr<fake_service> the_service;
} // namespace

// Valid only from main's make_unique to its reset, so not from static initialisers.
private_bus &bus() { return *the_bus; }
fake_service &service() { return *the_service; }

} // namespace rig

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
#ifdef GTEST_FLAG_GET
  const bool listing = GTEST_FLAG_GET(list_tests);
#else
  const bool listing = ::testing::GTEST_FLAG(list_tests);
#endif
  if (listing) {
    return RUN_ALL_TESTS();
  }
  // Stays 1 when set-up throws, so the run fails.
  int status = 1;
  try {
    rig::the_bus = std::make_unique<rig::private_bus>();
    rig::the_bus->export_address();
    rig::the_service = std::make_unique<rig::fake_service>();
    rig::the_service->start();
    status = RUN_ALL_TESTS();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "test rig: %s\n", error.what());
  }
  // Reverse order of creation; resetting an empty pointer does nothing.
  rig::the_service.reset();
  rig::the_bus.reset();
  return status;
}
