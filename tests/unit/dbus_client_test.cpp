// The client operations against the fake service on the private bus.
#include <gmock/gmock.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "answer_cases.h"
#include "bus_call.h"
#include "clip_strings.h"
#include "dbus_client.h"
#include "rig.h"

namespace {

using rig::answer_case;
using rig::answer_cases;
using rig::any_success;
using rig::bus_failure_level;
using rig::log_entry;
using rig::response_slot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls the client functions and compares everything a caller or operator can notice: the status,
// the response slot, the log entries, and the calls that reached the fake service. Play and stop
// share one signature and go through the same checks by way of a table, while the metadata call,
// which has neither status nor slot, is tested separately. The fake service keeps its programmed
// answer and its record of calls between uses, so loops reset it before programming the next
// answer.
struct string_function {
  const char *member;
  int (*call)(const char *clip, char **response);
};
// The member name must be the one its function sends, because it both programs the fake service's
// answer and is expected back in the record of received calls.
const string_function string_functions[] = {
    {"StartPlayingClip", tavrin_dbus_client_play_clip},
    {"StopPlayingClip", tavrin_dbus_client_stop_clip},
};

class StringCall : public rig::service_test {};

TEST_F(StringCall, TurnsEachAnswerIntoStatusSlotAndLogsWithOrWithoutASlot) {
  for (const string_function &function : string_functions) {
    // Success is whatever the bus call itself returned, passed on unchanged.
    const int success = rig::call_method(rig::clip_service, function.member, "s", "clip").status;
    // This status stands in for any_success further down, so a failed baseline call would make
    // those comparisons worthless.
    ASSERT_GE(success, 0);
    for (const answer_case &each : answer_cases()) {
      for (const bool with_slot : {true, false}) {
        SCOPED_TRACE(std::string(function.member) + " answered with " + each.title +
                     (with_slot ? ", with a slot" : ", without a slot"));
        // Without the reset, the baseline call and earlier rounds would still be recorded, and the
        // check for exactly one received call would fail. The answer is programmed afterwards.
        rig::service().reset();
        rig::service().behave(function.member, each.mode, each.a, each.b);
        rig::log_capture capture;
        response_slot slot;
        const int fds_before = rig::open_fd_count();

        const int status = function.call("clip", with_slot ? &slot.value : nullptr);

        EXPECT_EQ(status, each.status == any_success ? success : each.status);
        // An answer without slot text means the client must leave the slot alone, which is
        // different from writing null or an empty string into it.
        if (with_slot && each.slot) {
          ASSERT_TRUE(slot.written());
          ASSERT_NE(slot.value, nullptr);
          EXPECT_EQ(std::string(slot.value), *each.slot);
        } else {
          // When no slot was passed this holds by itself, since the client never had its address.
          // It has force for answers that must not write to a slot they were given.
          EXPECT_FALSE(slot.written());
        }
        EXPECT_EQ(capture.entries(), each.logs);
        EXPECT_THAT(rig::service().received(),
                    ElementsAre(rig::received_call{function.member, "s", "clip"}));
        EXPECT_EQ(rig::open_fd_count(), fds_before) << "a descriptor stayed open";
      }
    }
  }
}

TEST_F(StringCall, CarriesEachClipTheBusCanCarryByteForByteAndRefusesTheRest) {
  for (const rig::clip_string &each : rig::clip_strings) {
    SCOPED_TRACE(each.title);
    rig::service().reset();
    response_slot slot;
    const int status = tavrin_dbus_client_play_clip(each.text, &slot.value);
    // Required for refused clips too: a failed call explains itself through the slot, and the code
    // below compares that text.
    ASSERT_TRUE(slot.written());
    if (each.carried) {
      EXPECT_GE(status, 0);
      EXPECT_STREQ(slot.value, each.text) << "echoed back";
      EXPECT_THAT(rig::service().received(),
                  ElementsAre(rig::received_call{"StartPlayingClip", "s", each.text}));
    } else {
      // sd-bus refuses to build the message and describes the code.
      EXPECT_EQ(status, -EINVAL);
      EXPECT_STREQ(slot.value, "Invalid argument");
      EXPECT_THAT(rig::service().received(), IsEmpty());
    }
  }
  // Refused strings leave no log entry either, as the caller already has the code and its
  // description.
  EXPECT_THAT(logs.entries(), IsEmpty());
}

// The bus is reachable here but the name has no owner, so the daemon itself answers with an error.
// sd-bus turns that into -EHOSTUNREACH, and the daemon's message goes to the slot, not the log.
// The metadata call has no slot, so its caller sees just null.
TEST_F(StringCall, CopiesTheBusErrorWhenNobodyOwnsTheName) {
  rig::service().stop();
  for (const string_function &function : string_functions) {
    response_slot slot;
    EXPECT_EQ(function.call("clip", &slot.value), -EHOSTUNREACH) << function.member;
    ASSERT_TRUE(slot.written());
    EXPECT_STREQ(slot.value, "The name com.korvel.Tavrin was not provided by any .service files");
  }
  EXPECT_EQ(tavrin_dbus_client_get_metadata(), nullptr);
  EXPECT_THAT(logs.entries(), IsEmpty());
}

// With no connection there is no bus error to copy, so the slot stays unwritten and the reason
// goes to the log instead, the reverse of an unowned name.
TEST_F(StringCall, LeavesTheSlotAndLogsTheCodeWhenThereIsNoBus) {
  const std::string missing = "unix:path=" + rig::bus().directory() + "/no-such-socket";
  const rig::scoped_env address("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str());
  const log_entry no_bus{std::nullopt, bus_failure_level,
                         "Failed to connect to system bus: No such file or directory"};
  for (const string_function &function : string_functions) {
    // A new capture for each function, so that exactly one entry is expected each time.
    rig::log_capture capture;
    response_slot slot;
    EXPECT_EQ(function.call("clip", &slot.value), -ENOENT) << function.member;
    EXPECT_FALSE(slot.written());
    EXPECT_THAT(capture.entries(), ElementsAre(no_bus));
  }
  rig::log_capture capture;
  EXPECT_EQ(tavrin_dbus_client_get_metadata(), nullptr);
  EXPECT_THAT(capture.entries(), ElementsAre(no_bus));
}

TEST_F(StringCall, RefusesAMethodThatIsNotInTheTable) {
  const unsigned long before = rig::connections_accepted();
  response_slot slot;
  EXPECT_EQ(tavrin::call_string_method("PausePlayingClip", "clip", &slot.value), -1);
  EXPECT_FALSE(slot.written());
  // Reading the counter itself makes one connection, so before + 1 means the refused call made
  // none.
  EXPECT_EQ(rig::connections_accepted(), before + 1);
  EXPECT_THAT(logs.entries(),
              ElementsAre(log_entry{std::nullopt, bus_failure_level,
                                    "No implementation available for method: PausePlayingClip"}));
}

class GetMetadata : public rig::service_test {};

TEST_F(GetMetadata, CopiesTheReplyOrCollapsesEveryFailureIntoNull) {
  for (const answer_case &each : answer_cases()) {
    SCOPED_TRACE(std::string("GetMetadata answered with ") + each.title);
    rig::service().reset();
    rig::service().behave("GetMetadata", each.mode, each.a, each.b);
    rig::log_capture capture;

    char *text = tavrin_dbus_client_get_metadata();

    if (each.status == any_success) {
      ASSERT_NE(text, nullptr);
      // Relies on every successful row of the answer table carrying a text, since the optional is
      // dereferenced unchecked.
      EXPECT_EQ(std::string(text), *each.slot);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    // The caller owns the returned text and releases it with free, which accepts the null of the
    // failure cases.
    std::free(text);
    EXPECT_EQ(capture.entries(), each.logs);
    EXPECT_THAT(rig::service().received(), ElementsAre(rig::received_call{"GetMetadata", "", ""}));
  }
}

// Both results are held at once before comparing addresses. Freeing the first one early could let
// the allocator hand out the same address again and fail the test for no reason.
TEST_F(GetMetadata, ReturnsAFreshCopyEachTime) {
  char *first = tavrin_dbus_client_get_metadata();
  char *second = tavrin_dbus_client_get_metadata();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_STREQ(first, "fake metadata");
  EXPECT_STREQ(second, "fake metadata");
  std::free(first);
  std::free(second);
}

} // namespace
