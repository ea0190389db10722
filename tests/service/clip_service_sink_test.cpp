// The clip service against sinks a device can meet: outputs that cannot be
// opened, that fail on every write or midway, that block while opening or
// stop consuming, a reader that goes away; and clips held in memory whose
// formats change from start to start.  Each start gets a true answer, and
// other callers are answered meanwhile.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clip_helpers.h"
#include "owners.h"
#include "rig.h"
#include "service_runner.h"

namespace {

using clip_tests::call_result;
using clip_tests::call_service;
using clip_tests::running_service;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char *cannot_play = "com.korvel.Tavrin.Error.CannotPlay";

// A StartPlayingClip sent on a connection of its own, and then, on the same
// connection, whatever the test asks: the bus delivers them in order, so the
// service has taken the start in when it answers the next call.
class pending_start {
public:
  explicit pending_start(const std::string &clip) {
    sd_bus *bus = nullptr;
    EXPECT_GE(sd_bus_open_system(&bus), 0);
    bus_.reset(bus);
    EXPECT_GE(sd_bus_call_method_async(bus, nullptr, "com.korvel.Tavrin", "/com/korvel/Tavrin",
                                       "com.korvel.Tavrin", "StartPlayingClip", on_reply, &result_,
                                       "s", clip.c_str()),
              0);
  }
  pending_start(const pending_start &) = delete;
  pending_start &operator=(const pending_start &) = delete;

  template <typename... Args>
  call_result call(const char *member, const char *signature, Args... args) {
    return clip_tests::call_service_on(bus_.get(), member, signature, args...);
  }
  // The start's answer, or nothing when none came by `deadline`.
  std::optional<call_result> answer(std::chrono::steady_clock::duration within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!result_ && std::chrono::steady_clock::now() < deadline) {
      if (sd_bus_process(bus_.get(), nullptr) > 0) {
        continue;
      }
      sd_bus_wait(bus_.get(), 100'000);
    }
    return result_;
  }

private:
  static int on_reply(sd_bus_message *reply, void *userdata, sd_bus_error *) {
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    const char *text = nullptr;
    auto &result = *static_cast<std::optional<call_result> *>(userdata);
    if (error != nullptr) {
      result = call_result{error->name, error->message != nullptr ? error->message : ""};
    } else if (sd_bus_message_read(reply, "s", &text) > 0) {
      result = call_result{"", text};
    } else {
      result = call_result{"<unreadable>", ""};
    }
    return 0;
  }
  owned<sd_bus> bus_;
  std::optional<call_result> result_;
};

template <typename Call> std::chrono::milliseconds time_of(Call &&call) {
  const auto before = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               before);
}

// A 16-bit WAV file at `rate` of `samples` frames (a ramp), whose header
// may claim more data than follows.
void write_wav(const std::string &path, uint32_t rate, uint32_t samples,
               std::optional<uint32_t> claimed_bytes = std::nullopt, uint16_t channels = 1) {
  std::string wav =
      clip_tests::wav_header(rate, channels, claimed_bytes.value_or(samples * 2u * channels));
  for (uint32_t i = 0; i < samples * channels; ++i) {
    clip_tests::append_le(wav, (i * 37) & 0x3fff, 2);
  }
  std::ofstream(path, std::ios::binary) << wav;
}

// Converted and resampled to 16 kHz mono: a resampler that meets a new rate
// while it runs (a pipeline reused across clips of two rates) reads past
// its buffer in GStreamer 1.22's gst_audio_resampler_update.
const std::string converting_sink = "--audio-sink=audioconvert ! audioresample ! "
                                    "audio/x-raw,format=S16LE,rate=16000,channels=1 ! "
                                    "fakesink sync=true";

class ClipServiceSinks : public clip_tests::ClipFolderTest {
protected:
  void TearDown() override {
    ClipFolderTest::TearDown();
    EXPECT_EQ(std::system(("rm -f '" + dir + ".fifo'").c_str()), 0);
  }
  // Beside the clips folder, not in it.
  std::string fifo() {
    std::string path = dir + ".fifo";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
  }
};

// Each sink or clip that cannot play fails its start with CannotPlay and
// says why, once, in the reply and in the log; other callers are answered
// while the start waits; nothing is said to play.
TEST_F(ClipServiceSinks, AStartThatCannotReachARealSinkFailsAndOthersAreServedMeanwhile) {
  write_wav(dir + "/header-only", 16000, 0, 16000);
  const struct {
    const char *title;
    std::vector<std::string> sink; // no --audio-sink: the default
    const char *clip;
    const char *reason;
    std::string shell_prefix;
  } cases[] = {
      // No output at all, on any machine: autoaudiosink falls back to a fake sink.
      {"the default sink with no sound output",
       {},
       "intro",
       "no audio output could be opened",
       "GST_PLUGIN_FEATURE_RANK=pulsesink:NONE,alsasink:NONE,jackaudiosink:NONE,osssink:NONE,"
       "oss4sink:NONE,pipewiresink:NONE && export GST_PLUGIN_FEATURE_RANK && "},
      {"a sink that fails every write",
       {"--audio-sink=filesink location=/dev/full sync=true"},
       "intro",
       "No space left on the resource.",
       ""},
      {"a clip of a header only",
       {"--audio-sink=fakesink sync=true"},
       "header-only",
       "the clip holds no audio",
       ""},
      {"a FIFO that nobody opens for reading",
       {"--audio-sink=filesink location=" + fifo()},
       "door",
       "the clip did not start to play within 5 seconds",
       ""},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    std::vector<std::string> args = each.sink;
    args.insert(args.end(), {"-d", TAVRIN_SHIPPED_CLIPS, "-d", dir});
    running_service service(args, each.shell_prefix);
    pending_start start(each.clip);
    EXPECT_LT(time_of([&] {
                EXPECT_THAT(start.call("GetMetadata", "").text, HasSubstr("\"playing\": null}"));
              }),
              500ms);
    const std::optional<call_result> answer = start.answer(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error, cannot_play);
    EXPECT_THAT(answer->text, HasSubstr(std::string("cannot play '") + each.clip + "': "));
    EXPECT_THAT(answer->text, HasSubstr(each.reason));
    EXPECT_THAT(call_service("GetMetadata", "").text, HasSubstr("\"playing\": null}"));
    // Said once, as a warning, before the reload that follows.
    service.process().signal(SIGHUP);
    service.line_with("reloaded");
    int warnings = 0;
    for (const std::string &line : service.said()) {
      warnings += line.find(each.clip) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1) << ::testing::PrintToString(service.said());
    EXPECT_THAT(service.said(), Contains(HasSubstr(std::string(each.clip) + ": cannot play: ")));
    EXPECT_THAT(service.said(), Not(Contains(HasSubstr("playing " + std::string(each.clip)))));
  }
}

// A sink that fails midway: one warning with GStreamer's message and debug
// text, nothing playing any more, and no "finished", which is for a real
// end of the stream.  The reader of a pipe that goes away is such a
// failure, never the service's death.
TEST_F(ClipServiceSinks, ASinkThatFailsMidwayEndsTheClipWithOneWarningAndNoFinished) {
  const std::string pipe_path = fifo();
  const struct {
    const char *title;
    std::string sink;
    const char *message;
  } cases[] = {
      {"an element that fails after ten buffers", "identity error-after=10 ! fakesink sync=true",
       "Failed after iterations as requested. (../plugins/elements/gstidentity.c"},
      {"a pipe whose reader goes away", "filesink location=" + pipe_path + " sync=true",
       "Error while writing to file"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    // The pipe's reader is there before the sink opens, and leaves once the
    // clip plays.
    const int reader = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    running_service service({"--audio-sink=" + each.sink, "-d", TAVRIN_SHIPPED_CLIPS});
    EXPECT_EQ(call_service("StartPlayingClip", "s", "intro").text, "playing intro");
    close(reader);
    const std::string warning = service.line_with("intro: stopped playing: ");
    EXPECT_THAT(warning, HasSubstr(each.message));
    EXPECT_THAT(warning, HasSubstr(".c(")) << "no debug text";
    EXPECT_THAT(call_service("GetMetadata", "").text, HasSubstr("\"playing\": null}"));
    EXPECT_EQ(call_service("StopPlayingClip", "s", "").text, "nothing is playing");
    service.process().signal(SIGHUP);
    service.line_with("reloaded");
    EXPECT_THAT(service.said(), Not(Contains(HasSubstr("finished"))));
    EXPECT_TRUE(service.process().running());
  }
}

// A pipe whose reader never reads: the sink's thread blocks in write.  The
// bus is answered at once all the same (metadata never asks the sink), a
// stop is answered at once, and SIGTERM ends the service within a second
// or two.
TEST_F(ClipServiceSinks, ASinkThatStopsConsumingHangsNeitherTheBusNorTheExit) {
  const std::string pipe_path = fifo();
  const int reader = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    running_service service(
        {"--audio-sink=filesink location=" + pipe_path, "-d", TAVRIN_SHIPPED_CLIPS});
    EXPECT_EQ(call_service("StartPlayingClip", "s", "intro").text, "playing intro");
    // The pipe (64 KiB) is full long before the clip's 115 KB are written.
    std::string json;
    EXPECT_LT(time_of([&] { json = call_service("GetMetadata", "").text; }), 500ms);
    EXPECT_THAT(json, HasSubstr("\"playing\": {\"clip\": \"intro\", \"position_ms\": "));
    // Long after the pipe filled up, the position is no further than what
    // reached it (48,000 two-byte samples a second), and a buffer more.
    std::this_thread::sleep_for(1100ms);
    int queued = 0;
    ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
    const std::string later = call_service("GetMetadata", "").text;
    const auto at = later.find("\"position_ms\": ");
    ASSERT_NE(at, std::string::npos) << later;
    EXPECT_LT(std::stol(later.substr(at + 15)), queued / 96 + 150) << later;
    call_result stopped;
    EXPECT_LT(time_of([&] { stopped = call_service("StopPlayingClip", "s", ""); }), 1000ms);
    EXPECT_EQ(stopped.text, "stopped intro");
    EXPECT_THAT(call_service("GetMetadata", "").text, HasSubstr("\"playing\": null}"));
    int status = 0;
    EXPECT_LT(time_of([&] { status = service.process().stop(SIGTERM); }), 2500ms);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    rig::wait_for_name("com.korvel.Tavrin", std::chrono::seconds(30), nullptr, false);
  }
  close(reader);
}

// "stopped CLIP" comes once the sink has been closed: a FIFO's reader
// sees its writer gone (POLLHUP) by the time the reply arrives.
TEST_F(ClipServiceSinks, AStopIsAnsweredOnceTheSinkHasBeenClosed) {
  const std::string pipe_path = fifo();
  const int reader = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::atomic<bool> reading{true};
  std::thread drain([&] { // a reader that keeps up, as a sound server does
    char chunk[65536];
    while (reading) {
      pollfd ready{reader, POLLIN, 0};
      if (poll(&ready, 1, 10) > 0 && (ready.revents & POLLIN) != 0) {
        [[maybe_unused]] const ssize_t got = read(reader, chunk, sizeof chunk);
      }
    }
  });
  {
    running_service service(
        {"--audio-sink=filesink location=" + pipe_path + " sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
    for (const char *clip : {"intro", "alarm", "intro", "door", "intro"}) {
      SCOPED_TRACE(clip);
      EXPECT_EQ(call_service("StartPlayingClip", "s", clip).text, std::string("playing ") + clip);
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(call_service("StopPlayingClip", "s", "").text, std::string("stopped ") + clip);
      pollfd writer_gone{reader, 0, 0};
      EXPECT_EQ(poll(&writer_gone, 1, 0), 1);
      EXPECT_NE(writer_gone.revents & POLLHUP, 0) << "the sink still had the FIFO open";
    }
  }
  reading = false;
  drain.join();
  close(reader);
}

// A sink description with several sink elements (a tee) is watched as a
// whole: the start plays only once samples reached every one of them, and
// each file sink writes unbuffered, so that one that cannot write fails the
// start whichever branch it is on.
TEST_F(ClipServiceSinks, ATeeOfSinksPlaysOnlyWhenEverySinkTakesTheSamples) {
  const std::string full = "queue ! filesink location=/dev/full sync=true";
  const std::string fine = "queue ! fakesink sync=true";
  const std::string file = "queue ! filesink location=" + dir + ".raw sync=true";
  const struct {
    const char *title;
    std::string sink;
    const char *error;
  } cases[] = {
      {"a full disk first", "tee name=t ! " + full + " t. ! " + fine, cannot_play},
      {"a full disk second", "tee name=t ! " + fine + " t. ! " + full, cannot_play},
      {"two sinks that take them", "tee name=t ! " + fine + " t. ! " + file, ""},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    running_service service({"--audio-sink=" + each.sink, "-d", TAVRIN_SHIPPED_CLIPS});
    const call_result started = call_service("StartPlayingClip", "s", "intro");
    EXPECT_EQ(started.error, each.error) << started.text;
    if (started.error.empty()) {
      EXPECT_EQ(started.text, "playing intro");
      EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished intro");
      EXPECT_EQ(clip_tests::file_size(dir + ".raw"),
                static_cast<long>(clip_tests::samples_of("intro").size()));
    } else {
      EXPECT_THAT(started.text, HasSubstr("No space left on the resource."));
    }
  }
  unlink((dir + ".raw").c_str());
}

// A sink that takes no samples (a FIFO whose reader reads nothing) holds
// the one pipeline that filled it: starts into it leave no more threads or
// descriptors behind (the first gives up on the sink after a second, the
// rest are refused at once), each saying why; every other call is answered
// meanwhile.
TEST_F(ClipServiceSinks, AStalledSinkCannotPileUpPipelines) {
  const std::string pipe_path = fifo();
  const int reader = open(pipe_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  {
    running_service service(
        {"--audio-sink=filesink location=" + pipe_path + " sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
    const int threads_before = service.threads();
    const int fds_before = service.open_fds();
    // Fills the pipe, then waits in a write for good.
    EXPECT_EQ(call_service("StartPlayingClip", "s", "intro").text, "playing intro");
    std::this_thread::sleep_for(700ms);
    // The first start gives up on the sink after a second; by then the
    // sink has held on for a second, and the next starts are refused at once.
    std::vector<std::string> reasons;
    for (int i = 0; i < 4; ++i) {
      pending_start start(i % 2 == 0 ? "door" : "alarm");
      EXPECT_THAT(start.call("GetMetadata", "").text, HasSubstr("\"service\""));
      const std::optional<call_result> answer = start.answer(4s);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->error, cannot_play);
      reasons.push_back(answer->text);
    }
    std::this_thread::sleep_for(300ms); // the given-up pipelines' threads are joined
    EXPECT_THAT(reasons, Each(HasSubstr("the audio sink takes no samples")))
        << ::testing::PrintToString(reasons);
    std::printf("threads %d -> %d, descriptors %d -> %d\n", threads_before, service.threads(),
                fds_before, service.open_fds());
    EXPECT_LE(service.threads(), threads_before + 4);
    EXPECT_LE(service.open_fds(), fds_before + 6);
    call_result refused;
    EXPECT_LT(time_of([&] { refused = call_service("StartPlayingClip", "s", "door"); }), 500ms);
    EXPECT_EQ(refused.error, cannot_play);
    EXPECT_THAT(refused.text, HasSubstr("cannot play 'door': the audio sink takes no samples"));
    EXPECT_THAT(call_service("GetMetadata", "").text, HasSubstr("\"playing\": null}"));
  }
  close(reader);
}

// Short clips held in memory at 44.1 kHz (mono and stereo) and at 16 kHz,
// each start overtaking the one before, into a sink that converts and
// resamples: every pipeline carries one format only (under
// AddressSanitizer the service's exit status says it read no memory it
// should not).
TEST_F(ClipServiceSinks, ClipsInMemoryOfChangingFormatsOvertakeEachOtherSafely) {
  write_wav(dir + "/high", 44100, 22050);
  write_wav(dir + "/stereo", 44100, 22050, std::nullopt, 2);
  write_wav(dir + "/low", 16000, 8000);
  running_service service({converting_sink, "-d", dir});
  for (int round = 0; round < 10 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    for (const char *clip : {"high", "low", "stereo", "low"}) { // each overtakes one that plays
      EXPECT_EQ(call_service("StartPlayingClip", "s", clip).text, std::string("playing ") + clip);
    }
    {
      pending_start start("high");
      EXPECT_EQ(start.call("StartPlayingClip", "s", "low").text, "playing low");
      const std::optional<call_result> overtaken = start.answer(10s);
      ASSERT_TRUE(overtaken.has_value());
      EXPECT_THAT(overtaken->text,
                  AnyOf(std::string("playing high"), HasSubstr("replaced by 'low'")));
    }
    EXPECT_EQ(call_service("StartPlayingClip", "s", "stereo").text, "playing stereo");
    EXPECT_EQ(call_service("StartPlayingClip", "s", "low").text, "playing low");
  }
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished low");
}

// Twenty callers start and stop clips at once: every call is answered,
// and the service plays on afterwards.
TEST_F(ClipServiceSinks, TwentyCallersStartingAndStoppingAtOnceAreAllAnswered) {
  write_wav(dir + "/high", 44100, 4410);
  write_wav(dir + "/low", 16000, 1600);
  running_service service({converting_sink, "-d", dir, "-d", TAVRIN_SHIPPED_CLIPS});
  constexpr int callers = 20;
  constexpr int rounds = 5;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(callers);
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      static const char *const clips[] = {"high", "low", "door", "intro"};
      sd_bus *bus = nullptr;
      const int opened = sd_bus_open_system(&bus);
      const owned<sd_bus> connection(bus);
      if (opened < 0) {
        ++wrong;
        return;
      }
      for (int i = 0; i < rounds; ++i) {
        const call_result started =
            clip_tests::call_service_on(bus, "StartPlayingClip", "s", clips[(c + i) % 4]);
        const call_result stopped = clip_tests::call_service_on(bus, "StopPlayingClip", "s", "");
        for (const call_result &got : {started, stopped}) {
          const bool expected = got.error.empty() || got.error == cannot_play ||
                                got.error == "com.korvel.Tavrin.Error.NotPlaying";
          (expected ? answered : wrong)++;
        }
      }
    });
  }
  for (std::thread &each : threads) {
    each.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), callers * rounds * 2);
  EXPECT_EQ(call_service("StartPlayingClip", "s", "door").text, "playing door");
  EXPECT_EQ(service.line_with("finished door"), "tavrin-clip-service: finished door");
}

} // namespace
