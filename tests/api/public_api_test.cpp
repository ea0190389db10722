// The public functions through the shared library, as applications link it.
#include <gmock/gmock.h>

#include <cstdlib>
#include <string>

#include "answer_cases.h"
#include "dbus_client.h"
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

TEST_F(PublicFunctions, AnswerExactlyAsTheClientFunctionsDo) {
  struct outcome {
    int status;
    bool written;
    std::string text;
    std::vector<rig::log_entry> logs;
    bool operator==(const outcome &o) const {
      return status == o.status && written == o.written && text == o.text && logs == o.logs;
    }
  };
  const auto run = [](const char *member, const rig::answer_case &each, auto call) {
    rig::service().reset();
    rig::service().behave(member, each.mode, each.a, each.b);
    rig::log_capture capture;
    response_slot slot;
    const int status = call(&slot.value);
    return outcome{status, slot.written(),
                   slot.written() && slot.value != nullptr ? slot.value : "", capture.entries()};
  };
  for (const rig::answer_case &each : answer_cases()) {
    SCOPED_TRACE(each.title);
    EXPECT_TRUE(run("StartPlayingClip", each, [](char **r) {
                  return tavrin_play_clip("clip", r);
                }) == run("StartPlayingClip", each, [](char **r) {
                  return tavrin_dbus_client_play_clip("clip", r);
                }));
    EXPECT_TRUE(
        run("StopPlayingClip", each, [](char **r) { return tavrin_stop_clip(r); }) ==
        run("StopPlayingClip", each, [](char **r) { return tavrin_dbus_client_stop_clip("", r); }));
    const auto metadata = [](char *(*get)()) {
      char *text = get();
      std::string copy = text != nullptr ? text : "<null>";
      std::free(text);
      return copy;
    };
    rig::service().behave("GetMetadata", each.mode, each.a, each.b);
    EXPECT_EQ(metadata(tavrin_get_metadata), metadata(tavrin_dbus_client_get_metadata));
  }
}

} // namespace
