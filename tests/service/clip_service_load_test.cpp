// The clip service under heavy input: a flood of huge unknown clip names
// from several connections, and a clips folder whose metadata would be
// larger than a bus message may be.  Slow under valgrind: label "load".
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "owners.h"
#include "rig.h"
#include "service_runner.h"

namespace {

using clip_tests::call_service;
using clip_tests::running_service;
using ::testing::HasSubstr;

// VmHWM (peak) or VmRSS of a process, in KiB.
long memory_kib(pid_t pid, const char *field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) {
      return std::stol(line.substr(std::string(field).size()));
    }
  }
  ADD_FAILURE() << "no " << field << " in /proc/" << pid << "/status: the service has left";
  return -1;
}

// The last of the twelve flood calls waits for the eleven before it: with a
// sanitized service on two busy cores that took over 25 s, sd-bus's default
// time-out for a call.
constexpr uint64_t flood_call_timeout_usec = 120'000'000;

struct reply_counts {
  int pending;
  std::atomic<int> *short_replies;
  std::atomic<int> *limited;
};

class ClipServiceUnderLoad : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (rig::service().running()) {
      rig::service().stop();
    }
  }
};

// The unit's memory bound (MemoryMax= in its .service file), in KiB.
long unit_memory_max_kib() {
  std::ifstream unit(TAVRIN_SERVICE_UNIT);
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("MemoryMax=", 0) == 0 && line.back() == 'M') {
      return std::stol(line.substr(10)) * 1024;
    }
  }
  ADD_FAILURE() << "no MemoryMax=...M in " << TAVRIN_SERVICE_UNIT;
  return 0;
}

// Four connections each send several 31 MB unknown names without waiting
// for the replies.  What the service controls: the replies do not repeat
// the names, its memory stays within the unit's bound and is given back,
// and once the flood ends it answers at once.  Another caller's calls
// during the flood are answered within a second, or refused by the bus
// itself for the service's full queue (dbus-daemon's limit, which a
// minimal sd-bus service meets just as often).
TEST_F(ClipServiceUnderLoad, AFloodOfHugeUnknownNamesDoesNotHurtOtherCallers) {
  running_service service({"--audio-sink=fakesink sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
  const pid_t pid = service.process().pid();
  const long rss_before = memory_kib(pid, "VmRSS:");
  constexpr int connections = 4;
  constexpr int calls_each = 3;
  const std::string huge(std::size_t{31} * 1000 * 1000, 'x');

  std::atomic<int> answered{0};
  std::atomic<int> short_replies{0};
  std::atomic<int> limited{0};
  std::vector<std::thread> flooders;
  flooders.reserve(connections);
  for (int c = 0; c < connections; ++c) {
    flooders.emplace_back([&] {
      sd_bus *bus = nullptr;
      const int opened = sd_bus_open_system(&bus);
      const owned<sd_bus> connection(bus);
      if (opened < 0) {
        return;
      }
      const auto on_reply = [](sd_bus_message *reply, void *userdata, sd_bus_error *) {
        auto *counts = static_cast<reply_counts *>(userdata);
        --counts->pending;
        const sd_bus_error *error = sd_bus_message_get_error(reply);
        if (error != nullptr && error->message != nullptr &&
            std::string(error->message) ==
                "no clip named '" + std::string(64, 'x') + "...' (31000000 bytes)") {
          ++*counts->short_replies;
        } else if (sd_bus_message_is_method_error(reply,
                                                  "org.freedesktop.DBus.Error.LimitsExceeded")) {
          ++*counts->limited; // the bus's own protection: the service's queue was full
        }
        return 0;
      };
      reply_counts counts{0, &short_replies, &limited};
      for (int i = 0; i < calls_each; ++i) {
        sd_bus_message *made = nullptr;
        const int r =
            sd_bus_message_new_method_call(bus, &made, "com.korvel.Tavrin", "/com/korvel/Tavrin",
                                           "com.korvel.Tavrin", "StartPlayingClip");
        const owned<sd_bus_message> call(made);
        if (r >= 0 && sd_bus_message_append(call.get(), "s", huge.c_str()) >= 0 &&
            sd_bus_call_async(bus, nullptr, call.get(), on_reply, &counts,
                              flood_call_timeout_usec) >= 0) {
          ++counts.pending;
        }
      }
      // Every call ends by its time-out at the latest: sd-bus then answers
      // it itself, which sd_bus_process hands to on_reply like a reply.
      while (counts.pending > 0) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0 || (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)) {
          break;
        }
      }
      answered += calls_each - counts.pending;
    });
  }

  std::vector<double> waits_ms;
  int refused_others = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // spread over the flood
    const auto before = std::chrono::steady_clock::now();
    const clip_tests::call_result got = call_service("GetMetadata", "");
    waits_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count());
    if (got.error == "org.freedesktop.DBus.Error.LimitsExceeded") {
      ++refused_others;
    } else {
      EXPECT_EQ(got.error, "");
      EXPECT_THAT(got.text, HasSubstr("\"name\": \"intro\""));
    }
  }
  for (std::thread &each : flooders) {
    each.join();
  }
  const double slowest = *std::max_element(waits_ms.begin(), waits_ms.end());
  EXPECT_EQ(answered.load(), connections * calls_each);
  // Each flood call got the short error, or the bus refused it for the full
  // queue; none repeated the name.
  EXPECT_EQ(short_replies.load() + limited.load(), connections * calls_each);
  EXPECT_GE(short_replies.load(), 1);
  if (!clip_tests::sanitized_service) {
    EXPECT_LT(slowest, 1000.0) << ::testing::PrintToString(waits_ms);
  }
  // Measured by hand, for the record (printed by ctest -V).
  // Measured once the service has answered again (the last flood message
  // is freed after its reply went out).
  EXPECT_EQ(call_service("StartPlayingClip", "s", "door").text, "playing door");
  EXPECT_THAT(call_service("GetMetadata", "").text, HasSubstr("\"name\": \"intro\""));
  const long peak = memory_kib(pid, "VmHWM:");
  const long rss_after = memory_kib(pid, "VmRSS:");
  std::printf("flood: slowest other call %.1f ms; service RSS %ld KiB before, peak %ld KiB, "
              "%ld KiB after; %d flood calls and %d other calls refused by the bus\n",
              slowest, rss_before, peak, rss_after, limited.load(), refused_others);
  if (!clip_tests::sanitized_service) {
    EXPECT_LT(rss_after, rss_before + 16L * 1024);
    EXPECT_LT(peak, unit_memory_max_kib());
  }
}

// The memory of huge names is given back after clips have played too
// (GStreamer's large buffers once raised malloc's mmap threshold, so that
// later huge names came from the heap and stayed there).
TEST_F(ClipServiceUnderLoad, HugeNamesAfterAClipHasPlayedAreGivenBackToo) {
  running_service service({"--audio-sink=fakesink sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
  const pid_t pid = service.process().pid();
  EXPECT_EQ(call_service("StartPlayingClip", "s", "door").text, "playing door");
  service.line_with("finished door");
  EXPECT_EQ(call_service("StartPlayingClip", "s", "intro").text, "playing intro");
  EXPECT_EQ(call_service("StopPlayingClip", "s", "").text, "stopped intro");
  const long rss_before = memory_kib(pid, "VmRSS:");
  const std::string huge(std::size_t{30} * 1024 * 1024, 'x');
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(call_service("StartPlayingClip", "s", huge.c_str()).error,
              "com.korvel.Tavrin.Error.UnknownClip");
  }
  // Answered once the loop has been idle, when the memory is given back.
  EXPECT_THAT(call_service("GetMetadata", "").text, HasSubstr("\"name\": \"intro\""));
  const long rss_after = memory_kib(pid, "VmRSS:");
  std::printf("huge names after a clip: service RSS %ld KiB before, %ld KiB after\n", rss_before,
              rss_after);
  if (!clip_tests::sanitized_service) {
    EXPECT_LT(rss_after, rss_before + 8L * 1024);
  }
}

// `count` empty files with 250-byte names ("000000nnn…") in `dir`.
void add_empty_clips(const std::string &dir, int count) {
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  for (int i = 0; i < count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d", i);
    const std::string name = number + std::string(244, 'n');
    const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  close(dir_fd);
}

// The largest metadata that fits in a reply, 100,000 clips with names of
// 250 bytes (28 MB): the service builds it within the unit's memory bound.
TEST_F(ClipServiceUnderLoad, TheLargestMetadataReplyFitsInTheUnitsMemoryBound) {
  const std::string dir = rig::bus().directory() + "/largest-reply";
  mkdir(dir.c_str(), 0700);
  ASSERT_NO_FATAL_FAILURE(add_empty_clips(dir, 100000));
  {
    running_service service({"--audio-sink=fakesink sync=true", "-d", dir});
    const clip_tests::call_result got = call_service("GetMetadata", "");
    EXPECT_EQ(got.error, "");
    EXPECT_GT(got.text.size(), std::size_t{28} * 1000 * 1000);
    EXPECT_THAT(got.text, HasSubstr("\"duration_ms\": null}], \"playing\": null}"));
    const long peak = memory_kib(service.process().pid(), "VmHWM:");
    std::printf("largest reply: %zu bytes; service peak %ld KiB\n", got.text.size(), peak);
    if (!clip_tests::sanitized_service) {
      EXPECT_LT(peak, unit_memory_max_kib() * 3 / 4) << "leaves too little for a flood meanwhile";
    }
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// 120,000 clips with long names: the metadata would be about 35 MB, more than
// dbus-daemon passes (32 MiB), which would have the service disconnected.
TEST_F(ClipServiceUnderLoad, MetadataTooLargeForTheBusIsAnErrorReplyAndTheServiceKeepsServing) {
  const std::string dir = rig::bus().directory() + "/many-clips";
  mkdir(dir.c_str(), 0700);
  constexpr int count = 120000;
  ASSERT_NO_FATAL_FAILURE(add_empty_clips(dir, count));
  {
    running_service service(
        {"--audio-sink=fakesink sync=true", "-d", dir, TAVRIN_SHIPPED_CLIPS "/door"});
    EXPECT_EQ(service.startup_lines().back(),
              "tavrin-clip-service: serving " + std::to_string(count + 1) + " clip(s)");
    const clip_tests::call_result got = call_service("GetMetadata", "");
    EXPECT_EQ(got.error, "com.korvel.Tavrin.Error.TooLarge");
    EXPECT_THAT(got.text, HasSubstr("the metadata of 120001 clips would be "));
    EXPECT_EQ(call_service("StartPlayingClip", "s", "door").text, "playing door");
    EXPECT_EQ(call_service("StopPlayingClip", "s", "").text, "stopped door");
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

} // namespace
