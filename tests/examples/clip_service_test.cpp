// The sample clip service, driven through the library on a private bus.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

#include "answer_cases.h"
#include "private_bus.h"
#include "tavrin.h"

namespace {

using rig::response_slot;

std::unique_ptr<rig::private_bus> bus;
std::unique_ptr<rig::child_process> service;

std::string metadata() {
  char *text = tavrin_get_metadata();
  std::string copy = text != nullptr ? text : "<null>";
  std::free(text);
  return copy;
}

struct outcome {
  int status;
  std::string slot;
};

outcome play(const char *clip) {
  response_slot slot;
  const int status = tavrin_play_clip(clip, &slot.value);
  return {status, slot.written() ? slot.value : "<untouched>"};
}

outcome stop() {
  response_slot slot;
  const int status = tavrin_stop_clip(&slot.value);
  return {status, slot.written() ? slot.value : "<untouched>"};
}

// A raw call with any signature, to see how the service takes bad input.
std::string raw_call(const char *member, const char *signature, int value) {
  sd_bus *connection = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  std::string result = "<no connection>";
  if (sd_bus_open_system(&connection) >= 0) {
    const int r = sd_bus_call_method(connection, "com.korvel.Tavrin", "/com/korvel/Tavrin",
                                     "com.korvel.Tavrin", member, &error, &reply, signature, value);
    result = r >= 0 ? "ok" : (error.name != nullptr ? error.name : "<no name>");
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(connection);
  return result;
}

#define EXPECT_OUTCOME(call, expected_status, expected_slot)                                       \
  do {                                                                                             \
    const outcome got = (call);                                                                    \
    if ((expected_status) == rig::any_success) {                                                   \
      EXPECT_GE(got.status, 0);                                                                    \
    } else {                                                                                       \
      EXPECT_EQ(got.status, (expected_status));                                                    \
    }                                                                                              \
    EXPECT_EQ(got.slot, (expected_slot));                                                          \
  } while (false)

TEST(ClipService, PlaysStopsAndReportsItsState) {
  EXPECT_EQ(metadata(), "{\"service\": \"com.korvel.Tavrin\", "
                        "\"clips\": [\"from-dir\", \"intro\", \"say \\\"hi\\\"\"], "
                        "\"playing\": null}");
  EXPECT_OUTCOME(stop(), -EIO, "nothing is playing");
  EXPECT_OUTCOME(play("intro"), rig::any_success, "playing intro");
  EXPECT_THAT(metadata(), ::testing::HasSubstr("\"playing\": \"intro\"}"));
  EXPECT_OUTCOME(play("outro"), -EIO, "no clip named 'outro'");
  EXPECT_OUTCOME(play("from-dir"), rig::any_success, "playing from-dir");
  EXPECT_OUTCOME(stop(), rig::any_success, "stopped from-dir");
  EXPECT_THAT(metadata(), ::testing::HasSubstr("\"playing\": null}"));
}

TEST(ClipService, AnswersBadCallsWithAnErrorAndKeepsServing) {
  EXPECT_EQ(raw_call("StartPlayingClip", "i", 7), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(raw_call("GetMetadata", "i", 7), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(raw_call("Rewind", "", 0), "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_OUTCOME(play("intro"), rig::any_success, "playing intro");
  EXPECT_OUTCOME(stop(), rig::any_success, "stopped intro");
}

} // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();
  }
  int status = 1;
  try {
    bus = std::make_unique<rig::private_bus>();
    bus->export_address();
    const std::string clips = bus->directory() + "/clips";
    mkdir(clips.c_str(), 0700);
    std::ofstream(clips + "/from-dir") << "not really audio\n";
    service = std::make_unique<rig::child_process>(
        rig::target_command({TAVRIN_CLIP_SERVICE, "intro", "say \"hi\"", "--clips-dir", clips}));
    rig::wait_for_name("com.korvel.Tavrin", std::chrono::seconds(30), service.get());
    status = RUN_ALL_TESTS();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "clip service test: %s\n", error.what());
  }
  service.reset();
  bus.reset();
  return status;
}
