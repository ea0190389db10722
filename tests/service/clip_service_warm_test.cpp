// The sink kept open after a clip (sink-idle-timeout): clips held in memory
// follow each other into the open sink, and every promise of a start still
// holds there: "playing" once the sink has rendered the first samples,
// nothing after a stop's answer, a sink that fails or stalls meanwhile
// reported at the next start without holding up other calls, a new sink on
// SIGHUP, one format per pipeline, and the sink let go after its time (the
// reader of a FIFO sees its writer go), after which the service sleeps.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clip_helpers.h"
#include "rig.h"
#include "service_runner.h"

namespace {

using clip_tests::call_result;
using clip_tests::call_service;
using clip_tests::outcome;
using clip_tests::play;
using clip_tests::running_service;
using clip_tests::samples_of;
using clip_tests::stop;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char *cannot_play = "com.korvel.Tavrin.Error.CannotPlay";

// Reads a FIFO on a thread of its own, as a sound card takes samples: keeps
// what arrives, and counts the writers that went away.  It can stop
// reading (a device that no longer consumes) and go away (its destructor).
class fifo_reader {
public:
  explicit fifo_reader(const std::string &path)
      : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), thread_([this] { run(); }) {
    EXPECT_GE(fd_, 0) << path;
  }
  ~fifo_reader() {
    quit_ = true;
    thread_.join();
    close(fd_);
  }
  fifo_reader(const fifo_reader &) = delete;
  fifo_reader &operator=(const fifo_reader &) = delete;

  std::string bytes() {
    const std::lock_guard<std::mutex> held(lock_);
    return bytes_;
  }
  int writers_gone() const { return gone_; }
  void set_reading(bool reading) { reading_ = reading; }
  // Whether `condition` came true within `within`.
  static bool until(const std::function<bool()> &condition, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

private:
  void run() {
    bool connected = false;
    while (!quit_) {
      if (!reading_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 20) <= 0) {
        continue;
      }
      char chunk[65536];
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got > 0) {
        const std::lock_guard<std::mutex> held(lock_);
        bytes_.append(chunk, static_cast<std::size_t>(got));
        connected = true;
      } else if (got == 0) { // no writer: until the next one, POLLHUP each time
        if (connected) {
          ++gone_;
          connected = false;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  int fd_;
  std::mutex lock_;
  std::string bytes_;
  std::atomic<int> gone_{0};
  std::atomic<bool> reading_{true};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

template <typename Call> std::chrono::milliseconds time_of(Call &&call) {
  const auto before = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               before);
}

// A 16-bit WAV file of a ramp, `frames` long, at `rate` with `channels`.
void write_ramp_wav(const std::string &path, uint32_t rate, uint16_t channels, uint32_t frames) {
  std::string wav = clip_tests::wav_header(rate, channels, frames * 2u * channels);
  for (uint32_t i = 0; i < frames * channels; ++i) {
    clip_tests::append_le(wav, (i * 37) & 0x3fff, 2);
  }
  std::ofstream(path, std::ios::binary) << wav;
}

// The shipped clips (48 kHz mono) into a sink of that format behind fixed
// caps, a regular file or a FIFO beside the test's folder, with the
// service's configuration file there too.
class WarmSink : public clip_tests::ClipFolderTest {
protected:
  void SetUp() override {
    ClipFolderTest::SetUp();
    config = dir + ".conf";
    fifo = dir + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  }
  void TearDown() override {
    unlink(config.c_str());
    unlink(fifo.c_str());
    ClipFolderTest::TearDown();
  }
  // The settings, then the service reading them, playing into `sink_path`
  // (after `slowed_by_us` in each buffer's way, when given).
  std::unique_ptr<running_service> serve(const std::string &settings, const std::string &sink_path,
                                         std::vector<std::string> more_args = {},
                                         int slowed_by_us = 0) {
    std::ofstream(config) << settings;
    std::string sink = clip_tests::raw_file_sink(sink_path);
    if (slowed_by_us > 0) {
      sink.insert(sink.find("filesink"),
                  "identity sleep-time=" + std::to_string(slowed_by_us) + " ! ");
    }
    std::vector<std::string> args{sink, "-c", config, "-d", TAVRIN_SHIPPED_CLIPS};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return std::make_unique<running_service>(args);
  }
  std::string config;
  std::string fifo;
};

// Clips that follow each other go into the sink kept open, one after the
// other, each whole (a FIFO's reader sees one writer); with the time set to
// 0 the sink is opened afresh for each.  Either way "playing" is sent once
// the clip's first samples are in the sink: a file sink, which empties its
// file as each clip begins (opened afresh, or flushed for the clip), holds
// them at the reply, though each buffer takes 50 ms to reach it.
TEST_F(WarmSink, ClipsFollowEachOtherIntoTheOpenSinkAndPlayingMeansTheyAreInIt) {
  const struct {
    const char *title;
    std::string settings;
    bool kept_open;
  } cases[] = {
      {"kept open by default", "", true},
      {"kept open for 3 s", "sink-idle-timeout = 3\n", true},
      {"closed at once", "sink-idle-timeout = 0\n", false},
  };
  const std::string door = samples_of("door");
  const std::string alarm = samples_of("alarm");
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    {
      auto service = serve(each.settings, sink_file, {}, 50'000);
      for (const char *clip : {"door", "alarm", "alarm"}) {
        SCOPED_TRACE(clip);
        const std::string samples = samples_of(clip);
        EXPECT_EQ(play(clip), (outcome{0, std::string("playing ") + clip}));
        const std::string at_reply = clip_tests::read_whole_file(sink_file);
        EXPECT_GT(at_reply.size(), 0u) << "playing before the first samples were rendered";
        EXPECT_EQ(at_reply, samples.substr(0, at_reply.size()));
        EXPECT_EQ(service->line_with("finished"),
                  std::string("tavrin-clip-service: finished ") + clip);
        EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples);
      }
    }
    fifo_reader reader(fifo);
    auto service = serve(each.settings, fifo);
    int ended = 0;
    for (const char *clip : {"door", "alarm", "alarm"}) {
      SCOPED_TRACE(clip);
      EXPECT_EQ(play(clip), (outcome{0, std::string("playing ") + clip}));
      EXPECT_EQ(service->line_with("finished"),
                std::string("tavrin-clip-service: finished ") + clip);
      // Before the next clip, the reader sees the writer go, or stay.
      const int writers = each.kept_open ? 0 : ++ended;
      EXPECT_TRUE(fifo_reader::until([&] { return reader.writers_gone() == writers; }, 1000ms));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(reader.writers_gone(), writers);
    }
    std::string all = door;
    all += alarm;
    all += alarm;
    EXPECT_TRUE(fifo_reader::until([&] { return reader.bytes() == all; }, 1000ms));
  }
}

// A start that overtakes a clip of the same format plays into the same open
// sink: what had played of the first, then the whole of the second, and
// nothing more of the first.
TEST_F(WarmSink, AStartThatOvertakesAClipOfTheSameFormatCutsItInTheOpenSink) {
  fifo_reader reader(fifo);
  auto service = serve("", fifo);
  const std::string intro = samples_of("intro");
  const std::string door = samples_of("door");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = reader.bytes().size();
    EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
    EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished door");
    ASSERT_TRUE(
        fifo_reader::until([&] { return reader.bytes().size() >= before + door.size(); }, 2000ms));
    const std::string got = reader.bytes().substr(before);
    ASSERT_GT(got.size(), door.size());
    const std::size_t of_intro = got.size() - door.size();
    EXPECT_LT(of_intro, intro.size() / 2) << "the first clip was not cut";
    EXPECT_EQ(got.substr(0, of_intro), intro.substr(0, of_intro));
    EXPECT_EQ(got.substr(of_intro), door);
  }
  EXPECT_EQ(reader.writers_gone(), 0) << "the sink was closed between clips";
}

// A stop still lets the sink go and is answered once it has: nothing of the
// clip reaches the sink after the answer.
TEST_F(WarmSink, AStopInTheOpenSinkLetsItGoAndNothingFollowsTheAnswer) {
  fifo_reader reader(fifo);
  auto service = serve("", fifo);
  const std::string door = samples_of("door");
  const std::string intro = samples_of("intro");
  EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
  EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished door");
  ASSERT_TRUE(fifo_reader::until([&] { return reader.bytes().size() == door.size(); }, 2000ms));
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stop("intro"), (outcome{0, "stopped intro"}));
  // The writer's close is the last thing the reader sees of it.
  ASSERT_TRUE(fifo_reader::until([&] { return reader.writers_gone() == 1; }, 1000ms));
  const std::string at_close = reader.bytes();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reader.bytes(), at_close);
  const std::string of_intro = at_close.substr(door.size());
  EXPECT_GT(of_intro.size(), 0u);
  EXPECT_LT(of_intro.size(), intro.size() / 2);
  EXPECT_EQ(of_intro, intro.substr(0, of_intro.size()));
  // The next start opens the sink again.
  EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
  EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished door");
  ASSERT_TRUE(fifo_reader::until(
      [&] { return reader.bytes().size() == at_close.size() + door.size(); }, 2000ms));
  EXPECT_EQ(reader.bytes().substr(at_close.size()), door);
}

// The reader of the open sink goes away, or stops reading, while no clip
// plays: the next start is answered with the failure (or, for a start whose
// first samples still fit, with "playing" and the next one fails), other
// calls are answered meanwhile, and the service plays again once a reader
// is back.
TEST_F(WarmSink, ASinkThatFailsOrStallsWhileOpenIsReportedAtTheNextStartAndOthersAreServed) {
  const struct {
    const char *title;
    bool stalls; // else its reader goes away
  } cases[] = {{"its reader goes away", false}, {"its reader stops reading", true}};
  const std::string door = samples_of("door");
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    auto reader = std::make_unique<fifo_reader>(fifo);
    auto service = serve("", fifo);
    EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
    EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished door");
    ASSERT_TRUE(fifo_reader::until([&] { return reader->bytes().size() == door.size(); }, 2000ms));
    if (each.stalls) {
      reader->set_reading(false);
      // Its first samples fit in the pipe; the rest (1.2 s, 115 KB) do not.
      EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
      std::this_thread::sleep_for(900ms); // the pipe is full now
    } else {
      reader.reset();
    }
    std::optional<call_result> answer;
    std::thread start([&] { answer = call_service("StartPlayingClip", "s", "alarm"); });
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 5; ++i) {
      EXPECT_LT(time_of([] { EXPECT_THAT(clip_tests::metadata(), HasSubstr("\"clips\"")); }),
                500ms);
      std::this_thread::sleep_for(50ms);
    }
    start.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error, cannot_play) << answer->text;
    EXPECT_THAT(answer->text, HasSubstr("cannot play 'alarm': "));
    EXPECT_THAT(clip_tests::metadata(), HasSubstr("\"playing\": null}"));
    if (!each.stalls) { // a reader again: the next start plays, whole
      reader = std::make_unique<fifo_reader>(fifo);
      EXPECT_EQ(play("alarm"), (outcome{0, "playing alarm"}));
      EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished alarm");
      EXPECT_TRUE(
          fifo_reader::until([&] { return reader->bytes() == samples_of("alarm"); }, 2000ms));
    }
    int status = 0;
    EXPECT_LT(time_of([&] { status = service->process().stop(SIGTERM); }), 2500ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    rig::wait_for_name("com.korvel.Tavrin", std::chrono::seconds(30), nullptr, false);
  }
}

// A new sink on SIGHUP lets the open one go at once; a reload that keeps
// the sink lets it go too, so that the next clip opens the sink as the
// file now names it.
TEST_F(WarmSink, ASighupLetsTheOpenSinkGo) {
  const struct {
    const char *title;
    const char *settings; // after the reload
  } cases[] = {
      {"for another sink", "audio-sink = fakesink sync=true\n"},
      {"for the same sink", ""}, // the file names the FIFO's sink again
  };
  const std::string fifo_sink =
      clip_tests::raw_file_sink(fifo).substr(std::string("--audio-sink=").size());
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    fifo_reader reader(fifo);
    std::ofstream(config) << "audio-sink = " << fifo_sink << "\n";
    running_service service({"-c", config, "-d", TAVRIN_SHIPPED_CLIPS});
    EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished door");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader.writers_gone(), 0) << "not kept open";
    std::ofstream(config) << (*each.settings != '\0' ? each.settings
                                                     : "audio-sink = " + fifo_sink + "\n");
    service.process().signal(SIGHUP);
    service.line_with("reloaded");
    EXPECT_TRUE(fifo_reader::until([&] { return reader.writers_gone() == 1; }, 1000ms));
  }
}

// Clips of two formats in turn into a sink that converts: each goes
// through a pipeline made for its own format, never into the open one of
// the other (whose appsrc would label its samples wrongly: 16 kHz stereo
// taken for 48 kHz mono is a third as many samples at the sink).
TEST_F(WarmSink, AClipOfAnotherFormatNeverPlaysThroughTheOpenPipelineOfTheFirst) {
  write_ramp_wav(dir + "/low", 16000, 2, 8000); // 0.5 s: 48,000 bytes at 48 kHz mono
  auto service = serve("", sink_file, {"-d", dir});
  const std::size_t door = samples_of("door").size();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    unlink(sink_file.c_str());
    EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
    EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished door");
    EXPECT_EQ(play("low"), (outcome{0, "playing low"}));
    EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished low");
    // A sink opened afresh for "low" holds it alone.
    const long size = clip_tests::file_size(sink_file);
    const long low = size > static_cast<long>(door) + 40000 ? size - static_cast<long>(door) : size;
    EXPECT_NEAR(low, 48000, 400) << "sink file of " << size << " bytes";
    EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
    EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished door");
  }
}

// The sink is let go once its time has passed since the last clip ended,
// not before (a FIFO's reader sees the writer go), and the service then
// wakes no more; with the time 0 it is let go as the clip ends.  A time
// read again on SIGHUP holds from then on.
TEST_F(WarmSink, IsLetGoAfterItsTimeAndTheServiceThenSleeps) {
  const struct {
    const char *title;
    const char *settings;
    const char *reloaded;                 // the settings then read on SIGHUP, if any
    std::chrono::milliseconds still_open; // after "finished"
    std::chrono::milliseconds let_go_by;
  } cases[] = {
      {"after 2 s", "sink-idle-timeout = 2\n", nullptr, 1000ms, 5000ms},
      {"after 0.5 s", "sink-idle-timeout = 0.5\n", nullptr, 0ms, 2500ms},
      {"at once", "sink-idle-timeout = 0\n", nullptr, 0ms, 1000ms},
      {"at once, read on SIGHUP", "sink-idle-timeout = 30\n", "sink-idle-timeout = 0\n", 0ms,
       1000ms},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    fifo_reader reader(fifo);
    auto service = serve(each.settings, fifo);
    if (each.reloaded != nullptr) {
      std::ofstream(config) << each.reloaded;
      service->process().signal(SIGHUP);
      service->line_with("reloaded");
    }
    EXPECT_EQ(play("alarm"), (outcome{0, "playing alarm"}));
    service->line_with("finished alarm");
    const auto ended = std::chrono::steady_clock::now();
    if (each.still_open > 0ms) {
      std::this_thread::sleep_for(each.still_open);
      EXPECT_EQ(reader.writers_gone(), 0) << "let go too early";
    }
    EXPECT_TRUE(fifo_reader::until([&] { return reader.writers_gone() == 1; }, each.let_go_by));
    EXPECT_GT(std::chrono::steady_clock::now() - ended, each.still_open);
    // As UsesNoCpuWhileIdle counts: at most one wake-up of any thread.
    std::this_thread::sleep_for(200ms);
    const std::map<std::string, long> before = service->thread_switches();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(running_service::most_wakeups_of_a_thread(before, service->thread_switches()), 1);
    EXPECT_EQ(reader.bytes(), samples_of("alarm"));
  }
}

} // namespace
