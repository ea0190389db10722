// The public functions through the shared library, as applications link it.
#include <gmock/gmock.h>

#include <cstdlib>
#include <string>

#include <systemd/sd-bus.h>

#include "answer_cases.h"
#include "rig.h"
#include "tavrin.h"

namespace {

using rig::answer_cases;
using rig::received_call;
using rig::response_slot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PublicFunctions : public rig::service_test {};

TEST_F(PublicFunctions, RoundTripThroughTheService) {
  rig::service().behave("StartPlayingClip", "reply", "playing intro");
  rig::service().behave("StopPlayingClip", "reply", "stopped");
  rig::service().behave("GetMetadata", "reply", "{\"clips\": [\"intro\"]}");

  char *metadata = tavrin_get_metadata();
  ASSERT_NE(metadata, nullptr);
  EXPECT_STREQ(metadata, "{\"clips\": [\"intro\"]}");
  std::free(metadata);

  response_slot started;
  EXPECT_GE(tavrin_play_clip("intro", &started.value), 0);
  EXPECT_STREQ(started.value, "playing intro");

  response_slot stopped;
  EXPECT_GE(tavrin_stop_clip(&stopped.value), 0);
  EXPECT_STREQ(stopped.value, "stopped");

  EXPECT_THAT(rig::service().received(),
              ElementsAre(received_call{"GetMetadata", "", ""},
                          received_call{"StartPlayingClip", "s", "intro"},
                          received_call{"StopPlayingClip", "s", ""}));
  EXPECT_THAT(logs.entries(), IsEmpty());
}

TEST_F(PublicFunctions, StopAlwaysSendsTheEmptyClip) {
  EXPECT_GE(tavrin_play_clip("intro", nullptr), 0);
  EXPECT_GE(tavrin_stop_clip(nullptr), 0);
  EXPECT_GE(tavrin_stop_clip(nullptr), 0);
  EXPECT_THAT(rig::service().received(),
              ElementsAre(received_call{"StartPlayingClip", "s", "intro"},
                          received_call{"StopPlayingClip", "s", ""},
                          received_call{"StopPlayingClip", "s", ""}));
}

// The status of a raw sd-bus call of the same method on the same service.
int raw_bus_call_status(const char *member, const char *clip) {
  sd_bus *bus = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message *reply = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r >= 0) {
    r = sd_bus_call_method(bus, "com.korvel.Tavrin", "/com/korvel/Tavrin", "com.korvel.Tavrin",
                           member, &error, &reply, "s", clip);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r;
}

TEST_F(PublicFunctions, ReturnExactlyWhatTheBusCallReturnsOnSuccess) {
  const int raw = raw_bus_call_status("StartPlayingClip", "intro");
  ASSERT_GE(raw, 0);
  EXPECT_EQ(tavrin_play_clip("intro", nullptr), raw);
  EXPECT_EQ(tavrin_stop_clip(nullptr), raw_bus_call_status("StopPlayingClip", ""));
}

TEST_F(PublicFunctions, TurnEachScriptedAnswerIntoItsStatusSlotAndLogs) {
  const int success = raw_bus_call_status("StartPlayingClip", "clip");
  ASSERT_GE(success, 0);
  struct function {
    const char *member;
    const char *sent;
    int (*call)(char **);
  };
  const function functions[] = {
      {"StartPlayingClip", "clip", [](char **r) { return tavrin_play_clip("clip", r); }},
      {"StopPlayingClip", "", [](char **r) { return tavrin_stop_clip(r); }},
  };
  for (const rig::answer_case &each : answer_cases()) {
    for (const function &f : functions) {
      SCOPED_TRACE(std::string(f.member) + " answered with " + each.title);
      rig::service().reset();
      rig::service().behave(f.member, each.mode, each.a, each.b);
      rig::log_capture capture;
      response_slot slot;
      const int status = f.call(&slot.value);
      EXPECT_EQ(status, each.status == rig::any_success ? success : each.status);
      ASSERT_EQ(slot.written(), each.slot.has_value());
      if (each.slot) {
        EXPECT_STREQ(slot.value, each.slot->c_str());
      }
      EXPECT_EQ(capture.entries(), each.logs);
      EXPECT_THAT(rig::service().received(), ElementsAre(received_call{f.member, "s", f.sent}));
    }
    SCOPED_TRACE(std::string("GetMetadata answered with ") + each.title);
    rig::service().reset();
    rig::service().behave("GetMetadata", each.mode, each.a, each.b);
    rig::log_capture capture;
    char *metadata = tavrin_get_metadata();
    // Only a readable string reply gives a copy; every failure gives NULL.
    if (each.status == rig::any_success) {
      ASSERT_NE(metadata, nullptr);
      EXPECT_EQ(std::string(metadata), *each.slot);
    } else {
      EXPECT_EQ(metadata, nullptr);
    }
    std::free(metadata);
    EXPECT_EQ(capture.entries(), each.logs);
    EXPECT_THAT(rig::service().received(), ElementsAre(received_call{"GetMetadata", "", ""}));
  }
}

} // namespace
