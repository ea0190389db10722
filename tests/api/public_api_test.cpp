// The public functions through the shared library, as applications link it.
// They only forward to the client layer, whose tests cover what each answer
// turns into; here each public function must give, for the same answer,
// exactly what the client function it forwards to gives.
#include <gmock/gmock.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "answer_cases.h"
#include "dbus_client.h"
#include "rig.h"
#include "tavrin.h"

namespace {

using rig::log_entry;
using rig::received_call;
using rig::response_slot;
using ::testing::ElementsAre;

// Everything a caller and the service can see of one call.
struct outcome {
  int status;
  std::optional<std::string> text; // the slot or the returned copy; nullopt: none
  std::vector<log_entry> logs;
  std::vector<received_call> sent;
};

// How the service answers every method in one case.
struct answer {
  const char *title;
  const char *mode;
  const char *a;
  const char *b;
};

void script(const answer &each) {
  rig::service().reset();
  for (const char *member : {"StartPlayingClip", "StopPlayingClip", "GetMetadata"}) {
    rig::service().behave(member, each.mode, each.a, each.b);
  }
}

template <typename Call> outcome string_call(const answer &each, Call call) {
  script(each);
  rig::log_capture capture;
  response_slot slot;
  const int status = call(&slot.value);
  return {status, slot.written() ? std::optional<std::string>(slot.value) : std::nullopt,
          capture.entries(), rig::service().received()};
}

template <typename Call> outcome metadata_call(const answer &each, Call call) {
  script(each);
  rig::log_capture capture;
  char *text = call();
  outcome got{0, text != nullptr ? std::optional<std::string>(text) : std::nullopt,
              capture.entries(), rig::service().received()};
  std::free(text);
  return got;
}

void expect_same(const outcome &public_call, const outcome &client_call) {
  EXPECT_EQ(public_call.status, client_call.status);
  EXPECT_EQ(public_call.text, client_call.text);
  EXPECT_EQ(public_call.logs, client_call.logs);
  EXPECT_EQ(public_call.sent, client_call.sent);
}

class PublicFunctions : public rig::service_test {};

TEST_F(PublicFunctions, ForwardTheirArgumentsAndResultsUnchanged) {
  constexpr const char *clip = "a clip of the caller's";
  // Answers that differ in status, copy, untouched slot and log message.
  const answer answers[] = {
      {"a reply", "reply", "the reply", ""},
      {"an error reply", "error", "com.korvel.Tavrin.Error.UnknownClip", "no such clip"},
      {"an error without a message", "error-no-message", "com.korvel.Tavrin.Error.Mute", ""},
      {"an unreadable reply", "wrong-type", "", ""},
  };
  for (const answer &each : answers) {
    SCOPED_TRACE(each.title);
    const outcome play = string_call(each, [&](char **r) { return tavrin_play_clip(clip, r); });
    EXPECT_THAT(play.sent, ElementsAre(received_call{"StartPlayingClip", "s", clip}));
    expect_same(play,
                string_call(each, [&](char **r) { return tavrin_dbus_client_play_clip(clip, r); }));

    // Stop always names no clip: the service receives the empty string.
    const outcome stop = string_call(each, [](char **r) { return tavrin_stop_clip(r); });
    EXPECT_THAT(stop.sent, ElementsAre(received_call{"StopPlayingClip", "s", ""}));
    expect_same(stop,
                string_call(each, [](char **r) { return tavrin_dbus_client_stop_clip("", r); }));

    const outcome metadata = metadata_call(each, tavrin_get_metadata);
    EXPECT_THAT(metadata.sent, ElementsAre(received_call{"GetMetadata", "", ""}));
    expect_same(metadata, metadata_call(each, tavrin_dbus_client_get_metadata));
  }
}

} // namespace
