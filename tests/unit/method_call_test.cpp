// The one-call machinery, driven directly against the private bus.
#include <gmock/gmock.h>

#include <cerrno>
#include <string>

#include "method_call.h"
#include "rig.h"

namespace {

using rig::bus_failure_level;
using rig::log_entry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace tavrin;

// Drives a call record through its stages: prepare picks the table entry for a method name,
// perform connects, sends and keeps either the reply or the bus error in the record,
// read_string_reply takes the text out of a reply, and release frees what the record holds. A
// record starts zeroed, and perform without a successful prepare is refused. The connection is
// closed within perform, so the reply outlives it and stays usable until release. Tests also check
// what was logged, because a bus error is left for the caller to report while local failures are
// logged on the spot.
class MethodCallPrepare : public rig::service_test {};

TEST_F(MethodCallPrepare, ChoosesTheMethodOfThatExactName) {
  for (const char *name : {"StartPlayingClip", "StopPlayingClip", "GetMetadata"}) {
    // Zeroed, so the non-null config checked below can only have come from prepare.
    method_call call{};
    EXPECT_EQ(method_call_prepare(&call, name), 0) << name;
    ASSERT_NE(call.config, nullptr);
    EXPECT_STREQ(call.config->name, name);
  }
  EXPECT_THAT(logs.entries(), IsEmpty());
}

// The whole name has to match, case included. The list tries other cases, an empty name, a
// trailing blank, a shortened name, a lengthened one and one qualified with the interface.
TEST_F(MethodCallPrepare, RefusesAnyOtherNameWithoutTouchingTheBus) {
  for (const char *name : {"startplayingclip", "GETMETADATA", "", "GetMetadata ", "StopPlaying",
                           "StopPlayingClipX", "com.korvel.Tavrin.GetMetadata"}) {
    rig::log_capture capture;
    const unsigned long before = rig::connections_accepted();
    method_call call{};
    // Starts from a real entry rather than null, so that a prepare which cleared the config on
    // failure would be noticed.
    const method_config *previous = &method_configs[1];
    call.config = previous;

    EXPECT_EQ(method_call_prepare(&call, name), -1) << name;

    EXPECT_EQ(call.config, previous) << "config must stay untouched";
    // The probe itself is the only connection in between.
    EXPECT_EQ(rig::connections_accepted(), before + 1) << name;
    EXPECT_THAT(
        capture.entries(),
        ElementsAre(log_entry{std::nullopt, bus_failure_level,
                              std::string("No implementation available for method: ") + name}));
  }
}

class MethodCallPerform : public rig::service_test {};

TEST_F(MethodCallPerform, WithoutConfigLogsAndOpensNoConnection) {
  const unsigned long before = rig::connections_accepted();
  // Prepare is skipped on purpose, which leaves config null.
  method_call call{};
  EXPECT_EQ(method_call_perform(&call, "clip"), -1);
  EXPECT_EQ(rig::connections_accepted(), before + 1);
  EXPECT_THAT(
      logs.entries(),
      ElementsAre(log_entry{std::nullopt, bus_failure_level,
                            "Can not perform the call without a valid method configuration"}));
  EXPECT_THAT(rig::service().received(), IsEmpty());
}

// The signature in the method table decides, not the argument. An empty string is still sent where
// "s" is declared, and "ignored" is dropped for GetMetadata, whose signature is empty.
TEST_F(MethodCallPerform, SendsTheArgumentOnlyWhenTheSignatureAsksForOne) {
  struct {
    const char *method;
    const char *argument;
    rig::received_call expected;
  } cases[] = {
      {"StartPlayingClip", "intro clip", {"StartPlayingClip", "s", "intro clip"}},
      {"StopPlayingClip", "", {"StopPlayingClip", "s", ""}},
      {"GetMetadata", nullptr, {"GetMetadata", "", ""}},
      {"GetMetadata", "ignored", {"GetMetadata", "", ""}},
  };
  for (const auto &each : cases) {
    rig::service().reset();
    method_call call{};
    ASSERT_EQ(method_call_prepare(&call, each.method), 0);
    EXPECT_GE(method_call_perform(&call, each.argument), 0) << each.method;
    EXPECT_NE(call.reply, nullptr);
    // The record is local to the round and holds a reply, so it must be released before the round
    // ends.
    method_call_release(&call);
    EXPECT_THAT(rig::service().received(), ElementsAre(each.expected));
  }
  EXPECT_THAT(logs.entries(), IsEmpty());
}

// sd-bus gives -EIO for an error name it has no mapping for, so the code alone says little. The
// name and message in the record are what tell the caller that the player was busy, and they are
// valid until release.
TEST_F(MethodCallPerform, KeepsTheBusErrorInTheRecordAndLogsNothing) {
  rig::service().behave("StartPlayingClip", "error", "com.korvel.Tavrin.Error.Busy",
                        "the player is busy");
  method_call call{};
  ASSERT_EQ(method_call_prepare(&call, "StartPlayingClip"), 0);
  EXPECT_EQ(method_call_perform(&call, "clip"), -EIO);
  EXPECT_EQ(call.reply, nullptr);
  ASSERT_TRUE(sd_bus_error_is_set(&call.error));
  EXPECT_STREQ(call.error.name, "com.korvel.Tavrin.Error.Busy");
  EXPECT_STREQ(call.error.message, "the player is busy");
  method_call_release(&call);
  // Release also resets the error, so the record no longer reports one and has nothing left to
  // free twice.
  EXPECT_FALSE(sd_bus_error_is_set(&call.error));
  EXPECT_THAT(logs.entries(), IsEmpty());
}

TEST_F(MethodCallPerform, ReturnsTheCodeFromOpeningAMissingBusAndLogsIt) {
  const std::string missing = rig::bus().directory() + "/no-such-socket";
  const rig::scoped_env address("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + missing).c_str());
  method_call call{};
  ASSERT_EQ(method_call_prepare(&call, "GetMetadata"), 0);

  EXPECT_EQ(method_call_perform(&call, nullptr), -ENOENT);

  // The failure came before any message was sent, so the record holds neither a reply nor a bus
  // error. The returned code and the log entry are the whole report.
  EXPECT_EQ(call.reply, nullptr);
  EXPECT_FALSE(sd_bus_error_is_set(&call.error));
  EXPECT_THAT(logs.entries(),
              ElementsAre(log_entry{std::nullopt, bus_failure_level,
                                    "Failed to connect to system bus: No such file or directory"}));
}

// One case for each way out of perform: a reply, an error reply, and a connection that could not
// be opened.
TEST_F(MethodCallPerform, ClosesItsConnectionOnEveryPath) {
  rig::service().behave("StopPlayingClip", "error", "org.freedesktop.DBus.Error.Failed", "no");
  const std::string missing = "unix:path=" + rig::bus().directory() + "/no-such-socket";
  struct {
    const char *method;
    const char *bus_address; // nullptr: the rig's bus
  } cases[] = {{"StartPlayingClip", nullptr},
               {"StopPlayingClip", nullptr},
               {"GetMetadata", missing.c_str()}};
  for (const auto &each : cases) {
    // The rig's own address is set explicitly when a case names none, so every round runs with a
    // known address.
    const rig::scoped_env address("DBUS_SYSTEM_BUS_ADDRESS", each.bus_address != nullptr
                                                                 ? each.bus_address
                                                                 : rig::bus().address().c_str());
    const int fds_before = rig::open_fd_count();
    method_call call{};
    ASSERT_EQ(method_call_prepare(&call, each.method), 0);
    // The result is ignored because it differs by case; the number of open descriptors is what
    // counts here.
    method_call_perform(&call, "clip");
    // Closed by perform itself, while the record still holds the reply.
    EXPECT_EQ(rig::open_fd_count(), fds_before) << each.method;
    method_call_release(&call);
    EXPECT_EQ(rig::open_fd_count(), fds_before) << each.method;
  }
}

// Owns the record behind the reply, so a test may use the returned message until TearDown releases
// it and must not free it itself. GoogleTest builds a new fixture for each test, so the record
// starts zeroed every time.
class ReadStringReply : public rig::service_test {
protected:
  // A real reply from the fake service, answered as `mode` says.
  sd_bus_message *reply_for(const char *mode, const char *a = "") {
    rig::service().behave("GetMetadata", mode, a);
    // EXPECT is used because the fatal ASSERT macros return without a value and cannot be used in
    // a function that returns a pointer.
    EXPECT_EQ(method_call_prepare(&call, "GetMetadata"), 0);
    EXPECT_GE(method_call_perform(&call, nullptr), 0);
    return call.reply;
  }
  // This also runs after the test that never makes a call, so release has to accept a record that
  // is still zeroed.
  void TearDown() override { method_call_release(&call); }
  method_call call{};
};

TEST_F(ReadStringReply, WarnsWhenThereIsNoReply) {
  // The declared signature is the accepted one, so the warning can only be about the null reply.
  const method_config declared{"GetMetadata", "", "s"};
  EXPECT_EQ(read_string_reply(&declared, nullptr), nullptr);
  EXPECT_THAT(logs.entries(), ElementsAre(log_entry{std::nullopt, G_LOG_LEVEL_WARNING,
                                                    "No method response is available"}));
}

TEST_F(ReadStringReply, ChecksTheDeclaredSignatureBeforeTouchingTheMessage) {
  sd_bus_message *reply = reply_for("reply", "text");
  // Just the exact string "s" passes: "ss" begins with it, "as" ends with it and "S" differs in
  // case, yet all are refused. The real reply does hold a string, so the refusal comes from the
  // declaration.
  for (const char *signature : {"", "i", "ss", "as", "S"}) {
    rig::log_capture capture;
    const method_config declared{"GetMetadata", "", signature};
    EXPECT_EQ(read_string_reply(&declared, reply), nullptr) << signature;
    EXPECT_THAT(capture.entries(),
                ElementsAre(log_entry{std::nullopt, G_LOG_LEVEL_WARNING,
                                      std::string("Unexpected output signature '") + signature +
                                          "' expected 's'"}));
  }
  // The refused reads consumed nothing: the string is still there to read.
  EXPECT_STREQ(read_string_reply(call.config, reply), "text");
}

class MethodCallRelease : public rig::service_test {};

// The sanitizer and memcheck runs catch a reply or an error that is not
// freed, and one that is freed twice.
TEST_F(MethodCallRelease, FreesTheReplyAndTheErrorOnceAndMayRunAgain) {
  rig::service().behave("StopPlayingClip", "error", "com.korvel.Tavrin.Error.Busy", "busy");
  method_call with_reply{};
  ASSERT_EQ(method_call_prepare(&with_reply, "GetMetadata"), 0);
  ASSERT_GE(method_call_perform(&with_reply, nullptr), 0);
  ASSERT_NE(with_reply.reply, nullptr);
  method_call with_error{};
  ASSERT_EQ(method_call_prepare(&with_error, "StopPlayingClip"), 0);
  ASSERT_EQ(method_call_perform(&with_error, ""), -EIO);
  ASSERT_TRUE(sd_bus_error_is_set(&with_error.error));
  // Each record is released twice, the second time after the other one was handled, and the guard
  // below releases with_reply a third time when it leaves scope. This works only if release clears
  // the reply and the error as it frees them.
  for (method_call *call : {&with_reply, &with_error, &with_reply, &with_error}) {
    method_call_release(call);
  }
  // The guard releases a record that was already released.
  const method_call_guard again(&with_reply);
}

} // namespace
