// The sample clip service, driven through the library and run as its users
// run it, on a private bus.
#include <gmock/gmock.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

#include "answer_cases.h"
#include "dbus_client.h"
#include "private_bus.h"
#include "run_program.h"
#include "tavrin.h"

namespace {

using rig::response_slot;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<rig::private_bus> bus;
std::unique_ptr<rig::child_process> service;
std::string clips_dir;
std::vector<std::string> startup_lines; // what the service said on stderr

constexpr const char *metadata_at_start =
    "{\"service\": \"com.korvel.Tavrin\", "
    "\"clips\": [\"back\\\\slash\", \"from-dir\", \"intro\", \"say \\\"hi\\\"\"], "
    "\"playing\": null}";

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

outcome stop(const char *clip = "") {
  response_slot slot;
  const int status = tavrin_dbus_client_stop_clip(clip, &slot.value);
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

// The next line the running service writes that starts with `prefix`.
std::string service_line_starting(const std::string &prefix) {
  for (;;) {
    std::string line = service->read_line(std::chrono::seconds(20));
    if (line.rfind(prefix, 0) == 0) {
      return line;
    }
  }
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
  EXPECT_EQ(metadata(), metadata_at_start);
  EXPECT_OUTCOME(stop(), -EIO, "nothing is playing");
  EXPECT_OUTCOME(play("intro"), rig::any_success, "playing intro");
  EXPECT_THAT(metadata(), HasSubstr("\"playing\": \"intro\"}"));
  EXPECT_OUTCOME(play("outro"), -EIO, "no clip named 'outro'");
  EXPECT_OUTCOME(play("from-dir"), rig::any_success, "playing from-dir");
  EXPECT_OUTCOME(stop(), rig::any_success, "stopped from-dir");
  EXPECT_THAT(metadata(), HasSubstr("\"playing\": null}"));
}

TEST(ClipService, StopsANamedClipOnlyWhenThatOnePlays) {
  EXPECT_OUTCOME(play("intro"), rig::any_success, "playing intro");
  EXPECT_OUTCOME(stop("from-dir"), -EIO, "'from-dir' is not playing");
  EXPECT_THAT(metadata(), HasSubstr("\"playing\": \"intro\"}"));
  EXPECT_OUTCOME(stop("intro"), rig::any_success, "stopped intro");
  EXPECT_THAT(metadata(), HasSubstr("\"playing\": null}"));
  EXPECT_OUTCOME(stop("intro"), -EIO, "nothing is playing");
}

TEST(ClipService, SkipsDirectoryEntriesThatAreNoClipsWithOneWarningEach) {
  // The folder, the file whose name is not UTF-8 and the duplicate "intro"
  // are absent from the metadata above; here, what was said about them.
  const std::string folder_warning =
      "tavrin-clip-service: " + clips_dir + "/folder: skipped: not a regular file";
  const std::string name_warning = "tavrin-clip-service: " + clips_dir +
                                   "/bad\\xff: skipped: the name is not a string D-Bus can "
                                   "carry (valid UTF-8)";
  const auto said = [](const std::string &line) {
    return std::count(startup_lines.begin(), startup_lines.end(), line);
  };
  EXPECT_EQ(said(folder_warning), 1);
  EXPECT_EQ(said(name_warning), 1);
  EXPECT_THAT(startup_lines, Contains("tavrin-clip-service: serving 4 clip(s)"));
  EXPECT_EQ(startup_lines.size(), 3u) << ::testing::PrintToString(startup_lines);
}

TEST(ClipService, ReadsItsClipsDirectoryAgainOnSighup) {
  const std::string added = clips_dir + "/thunder";
  std::ofstream(added) << "rumble\n";
  service->signal(SIGHUP);
  EXPECT_EQ(service_line_starting("tavrin-clip-service: reloaded"),
            "tavrin-clip-service: reloaded: serving 5 clip(s)");
  EXPECT_THAT(metadata(), HasSubstr("\"say \\\"hi\\\"\", \"thunder\"]"));
  EXPECT_OUTCOME(play("thunder"), rig::any_success, "playing thunder");
  EXPECT_OUTCOME(stop(), rig::any_success, "stopped thunder");

  unlink(added.c_str());
  service->signal(SIGHUP);
  EXPECT_EQ(service_line_starting("tavrin-clip-service: reloaded"),
            "tavrin-clip-service: reloaded: serving 4 clip(s)");
  EXPECT_EQ(metadata(), metadata_at_start);
}

TEST(ClipService, AnswersBadCallsWithAnErrorAndKeepsServing) {
  EXPECT_EQ(raw_call("StartPlayingClip", "i", 7), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(raw_call("GetMetadata", "i", 7), "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(raw_call("Rewind", "", 0), "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_OUTCOME(play("intro"), rig::any_success, "playing intro");
  EXPECT_OUTCOME(stop(), rig::any_success, "stopped intro");
}

TEST(ClipService, SaysWhyItCannotHaveTheName) {
  const rig::run_result taken = rig::run_program({TAVRIN_CLIP_SERVICE, "intro"});
  EXPECT_EQ(taken.exit_status, 1);
  EXPECT_EQ(taken.err,
            "tavrin-clip-service: com.korvel.Tavrin is already owned on the system bus\n");

  rig::bus_options refusing;
  refusing.service_may_own = false;
  const rig::private_bus strict(refusing);
  const rig::run_result refused = rig::run_program(
      {TAVRIN_CLIP_SERVICE, "intro"}, {{"DBUS_SYSTEM_BUS_ADDRESS=" + strict.address()}});
  const passwd *user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, std::string("tavrin-clip-service: the bus policy does not allow user ") +
                             user->pw_name + " to own com.korvel.Tavrin\n");
}

TEST(ClipService, CommandLineAsUsersExpectIt) {
  struct case_ {
    std::vector<std::string> args;
    int exit_status;
    std::string out_starts;
    std::string err;
  };
  const std::string hint = "\nTry 'tavrin-clip-service --help' for more information.\n";
  const case_ cases[] = {
      {{"--help"}, 0, "Usage: tavrin-clip-service [--clips-dir DIR]... [CLIP]...\n", ""},
      {{"-h"}, 0, "Usage: tavrin-clip-service [--clips-dir DIR]... [CLIP]...\n", ""},
      {{"--version"}, 0, "tavrin-clip-service " TAVRIN_VERSION "\n", ""},
      {{"--clips-dir"},
       2,
       "",
       "tavrin-clip-service: option --clips-dir needs a value (DIR)" + hint},
      {{"--loud"}, 2, "", "tavrin-clip-service: unknown option: --loud" + hint},
      {{"bad\xff"},
       2,
       "",
       "tavrin-clip-service: not a clip name D-Bus can carry (valid UTF-8): bad\\xff" + hint},
      {{"--clips-dir", clips_dir + "/none"},
       1,
       "",
       "tavrin-clip-service: " + clips_dir + "/none: No such file or directory\n"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.args));
    std::vector<std::string> argv{TAVRIN_CLIP_SERVICE};
    argv.insert(argv.end(), each.args.begin(), each.args.end());
    const rig::run_result result = rig::run_program(argv);
    EXPECT_EQ(result.exit_status, each.exit_status);
    EXPECT_THAT(result.out, StartsWith(each.out_starts));
    EXPECT_EQ(result.out.empty(), each.out_starts.empty());
    EXPECT_EQ(result.err, each.err);
  }
  rig::run_options full;
  full.out = rig::output_to::full_disk;
  const rig::run_result help_into_full = rig::run_program({TAVRIN_CLIP_SERVICE, "--help"}, full);
  EXPECT_EQ(help_into_full.exit_status, 1);
  EXPECT_EQ(help_into_full.err, "tavrin-clip-service: write error: No space left on device\n");
}

// The activation file as installed, but with Exec= pointing at this build:
// the first call on a bus that lists its folder starts the service.
TEST(ClipService, IsStartedByTheBusOnTheFirstCall) {
  const std::string clip = std::string(TAVRIN_ACTIVATION_CLIPS_DIR) + "/activated";
  std::ofstream(clip) << "hello\n";
  rig::bus_options activating;
  activating.service_dirs = {TAVRIN_ACTIVATION_SERVICES_DIR};
  {
    const rig::private_bus own(activating);
    const rig::run_result result =
        rig::run_program({TAVRIN_CLI, "metadata"}, {{"DBUS_SYSTEM_BUS_ADDRESS=" + own.address()}});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "{\"service\": \"com.korvel.Tavrin\", \"clips\": [\"activated\"], "
                          "\"playing\": null}\n");
  }
  unlink(clip.c_str());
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
    clips_dir = bus->directory() + "/clips";
    mkdir(clips_dir.c_str(), 0700);
    mkdir((clips_dir + "/folder").c_str(), 0700);
    std::ofstream(clips_dir + "/from-dir") << "not really audio\n";
    std::ofstream(clips_dir + "/intro") << "given twice\n";
    std::ofstream(clips_dir + "/bad\xff") << "a name that is not UTF-8\n";
    // The service's stderr, where it reports, on the pipe the rig reads.
    std::vector<std::string> command{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh"};
    for (std::string &word :
         rig::target_command({TAVRIN_CLIP_SERVICE, "intro", "say \"hi\"", "back\\slash", "intro",
                              "--clips-dir", clips_dir})) {
      command.push_back(word);
    }
    service = std::make_unique<rig::child_process>(command);
    do {
      startup_lines.push_back(service->read_line(std::chrono::seconds(30)));
    } while (startup_lines.back().rfind("tavrin-clip-service: serving", 0) != 0);
    rig::wait_for_name("com.korvel.Tavrin", std::chrono::seconds(30), service.get());
    status = RUN_ALL_TESTS();
  } catch (const std::exception &error) {
    std::fprintf(stderr, "clip service test: %s\n", error.what());
  }
  service.reset();
  bus.reset();
  return status;
}
