// Clips of every format GStreamer decodes, how long they are, and how they
// play: to their end past the start time-out, again from the start, into a
// sink of another format, and into sinks that fail.  The compressed clips
// are encoded by encode-clip with GStreamer's own encoders.
#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clip_helpers.h"
#include "process.h"
#include "run_program.h"

namespace {

using clip_tests::json_number;
using clip_tests::listed;
using clip_tests::metadata;
using clip_tests::outcome;
using clip_tests::play;
using clip_tests::running_service;
using clip_tests::stop;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Writes `ms` of a tone, `channels` at `rate` Hz, through `encoder` (a
// pipeline description such as "flacenc") into `path`.
void encode(const std::string &encoder, int ms, const std::string &path, int channels = 2,
            int rate = 44100) {
  const rig::run_result result =
      rig::run_program(rig::target_command({TAVRIN_ENCODE_CLIP, encoder, std::to_string(ms),
                                            std::to_string(channels), std::to_string(rate), path}));
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

// A sink of the shipped clips' format behind fixed caps and nothing that
// converts: what does not match fails to link.
std::string strict_mono_sink(const std::string &path) {
  return "--audio-sink=capsfilter caps=audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
         "filesink location=" +
         path + " sync=true";
}

constexpr long bytes_per_ms = 96; // the raw sink's 16-bit mono at 48 kHz

class ClipFormats : public clip_tests::ClipFolderTest {};

// Known before they play, so decoded at start and held in memory: FLAC to
// the millisecond, Ogg Vorbis and MP3 within their encoders' padding (the
// decoder gives those samples too, and they are played).
TEST_F(ClipFormats, ShortClipsOfEveryFormatAreListedWithTheirLengthAndPlayWhole) {
  const struct {
    const char *name;
    const char *encoder;
    long slack_ms;
  } cases[] = {
      {"chime.flac", "flacenc", 0},
      {"chime.ogg", "vorbisenc ! oggmux", 30},
      {"chime.mp3", "lamemp3enc", 60},
      {"chime.wav", "wavenc", 0},
  };
  for (const auto &each : cases) {
    encode(each.encoder, 1500, dir + "/" + each.name);
  }
  running_service service({clip_tests::raw_file_sink(sink_file), "-d", dir});
  const std::string json = metadata();
  for (const auto &each : cases) {
    SCOPED_TRACE(each.name);
    const std::optional<long> listed_ms = json_number(listed(json, each.name), "duration_ms");
    ASSERT_TRUE(listed_ms.has_value()) << json;
    EXPECT_NEAR(*listed_ms, 1500, each.slack_ms);
    EXPECT_EQ(play(each.name), (outcome{0, std::string("playing ") + each.name}));
    const std::string playing = metadata();
    EXPECT_EQ(json_number(playing.substr(playing.find("\"playing\"")), "duration_ms"), listed_ms);
    EXPECT_EQ(service.line_with("finished"),
              std::string("tavrin-clip-service: finished ") + each.name);
    EXPECT_NEAR(clip_tests::file_size(sink_file), *listed_ms * bytes_per_ms,
                (each.slack_ms + 10) * bytes_per_ms);
  }
}

// A WAV header with a long chunk before its data (an 8 KiB LIST of tags),
// in a file too large to be decoded without knowing its length (3 s of
// 24-bit stereo at 96 kHz, 1.7 MB): the length is read past the chunk.
TEST_F(ClipFormats, AWavClipWithALongChunkBeforeItsDataIsListedWithItsLengthAndPlays) {
  const auto le = [](uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
      out += static_cast<char>(value >> (8 * i) & 0xff);
    }
    return out;
  };
  constexpr uint32_t byte_rate = 96000 * 2 * 3;
  const std::string format = "fmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(96000, 4) +
                             le(byte_rate, 4) + le(6, 2) + le(24, 2);
  const std::string tags = "LIST" + le(8192, 4) + std::string(8192, 't');
  const std::string data =
      "data" + le(3 * byte_rate, 4) + std::string(std::size_t{3} * byte_rate, '\0');
  const std::string body = "WAVE" + format + tags + data;
  std::ofstream(dir + "/tagged", std::ios::binary)
      << "RIFF" + le(static_cast<uint32_t>(body.size()), 4) + body;
  running_service service({clip_tests::raw_file_sink(sink_file), "-d", dir});
  EXPECT_EQ(listed(metadata(), "tagged"), "{\"name\": \"tagged\", \"duration_ms\": 3000}");
  EXPECT_EQ(play("tagged"), (outcome{0, "playing tagged"}));
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished tagged");
  EXPECT_EQ(clip_tests::file_size(sink_file), 3000 * bytes_per_ms);
}

// Longer than the start time-out and than what is held in memory: it plays
// from its file to its end, its length unknown (not guessed) until then.
TEST_F(ClipFormats, AClipLongerThanFiveSecondsPlaysToItsEndAndIsKnownToBeThatLongThen) {
  encode("vorbisenc ! oggmux", 5200, dir + "/long.ogg");
  running_service service({"--audio-sink=fakesink sync=true", "-d", dir});
  EXPECT_EQ(listed(metadata(), "long.ogg"), "{\"name\": \"long.ogg\", \"duration_ms\": null}");
  EXPECT_EQ(play("long.ogg"), (outcome{0, "playing long.ogg"}));
  EXPECT_THAT(metadata(), HasSubstr("\"playing\": {\"clip\": \"long.ogg\", \"position_ms\": "));
  EXPECT_THAT(metadata(), HasSubstr(", \"duration_ms\": null}}"));
  EXPECT_EQ(service.line_with("finished", std::chrono::seconds(15)),
            "tavrin-clip-service: finished long.ogg");
  EXPECT_THAT(service.said(), Not(Contains(HasSubstr("stopped playing"))));
  const std::optional<long> known = json_number(listed(metadata(), "long.ogg"), "duration_ms");
  ASSERT_TRUE(known.has_value());
  EXPECT_NEAR(*known, 5200, 20);
}

// A clip decoded in memory replaced by one of another length: after SIGHUP
// the metadata gives the new length, and the new samples play.
TEST_F(ClipFormats, AShortClipReplacedByOneOfAnotherLengthHasTheNewLengthAfterSighup) {
  encode("vorbisenc ! oggmux", 1000, dir + "/chime.ogg");
  running_service service({"--audio-sink=fakesink sync=true", "-d", dir});
  const std::optional<long> before = json_number(listed(metadata(), "chime.ogg"), "duration_ms");
  ASSERT_TRUE(before.has_value());
  EXPECT_NEAR(*before, 1000, 30);
  encode("vorbisenc ! oggmux", 2500, dir + "/chime.new");
  ASSERT_EQ(rename((dir + "/chime.new").c_str(), (dir + "/chime.ogg").c_str()), 0);
  service.process().signal(SIGHUP);
  service.line_with("reloaded: ");
  const std::optional<long> after = json_number(listed(metadata(), "chime.ogg"), "duration_ms");
  ASSERT_TRUE(after.has_value()) << metadata();
  EXPECT_NEAR(*after, 2500, 30);
}

// Files that are no short clip are found so once and then left alone while
// they are unchanged: a picture of 31000 x 31000 pixels in 0.8 MB is never
// decoded (it would be 0.9 GB of pixels, far past the unit's MemoryMax=),
// and 8 s Ogg files are not decoded again on SIGHUP; a changed one is.
TEST_F(ClipFormats, FilesThatAreNoShortClipsAreDecodedOnceUntilTheyChange) {
  clip_tests::write_black_png(dir + "/picture", 31000, 31000);
  constexpr int songs = 4;
  long song_bytes = 0;
  for (int i = 0; i < songs; ++i) {
    const std::string song = dir + "/song" + std::to_string(i) + ".ogg";
    encode("vorbisenc ! oggmux", 8000, song);
    song_bytes += clip_tests::file_size(song);
  }
  running_service service({"--audio-sink=fakesink sync=true", "-d", dir});
  if (!clip_tests::sanitized_service) {
    EXPECT_LT(service.peak_rss_kib(), 100L * 1024);
  }
  const auto bytes_read_by_sighup = [&service] {
    const long long before = service.io_count("rchar");
    service.process().signal(SIGHUP);
    service.line_with("reloaded: ");
    return service.io_count("rchar") - before;
  };
  const long long unchanged = bytes_read_by_sighup();
  EXPECT_LT(unchanged, 16 * 1024) << "of " << song_bytes << " bytes of songs";
  // Written again: another modification time, decoded again.
  const std::string song = clip_tests::read_whole_file(dir + "/song0.ogg");
  std::ofstream(dir + "/song0.ogg", std::ios::binary) << song;
  EXPECT_GT(bytes_read_by_sighup(), static_cast<long long>(song.size()) / 3);
  EXPECT_LT(bytes_read_by_sighup(), 16 * 1024);
  EXPECT_EQ(play("picture"),
            (outcome{-EIO, "cannot play 'picture': The file holds no audio stream."}));
}

TEST_F(ClipFormats, ASecondStartOfTheClipThatPlaysStartsItAgain) {
  running_service service({"--audio-sink=fakesink sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::optional<long> before = json_number(metadata(), "position_ms");
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  const std::optional<long> after = json_number(metadata(), "position_ms");
  ASSERT_TRUE(before && after);
  EXPECT_GE(*before, 400);
  EXPECT_LT(*after, *before - 200);
  EXPECT_EQ(stop(), (outcome{0, "stopped intro"}));
}

// A sink that takes one format only: the clip is converted for it on every
// play, not only the first.
TEST_F(ClipFormats, AStereoClipPlaysIntoAMonoOnlySinkEveryTime) {
  encode("wavenc", 500, dir + "/stereo", 2, 48000);
  running_service service({strict_mono_sink(sink_file), "-d", dir});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(play("stereo"), (outcome{0, "playing stereo"}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished stereo");
    EXPECT_EQ(clip_tests::file_size(sink_file), 500 * bytes_per_ms);
  }
}

// Clips of other formats in turn: each start plays through a pipeline of
// its own clip's format, never one made ready for the clip before it (the
// resampler turns 24 kHz into a byte or two short of 48 kHz's count).
TEST_F(ClipFormats, ClipsOfChangingFormatsEachArriveWholeAtAMonoOnlySink) {
  encode("wavenc", 500, dir + "/stereo-48k", 2, 48000);
  encode("wavenc", 500, dir + "/mono-48k", 1, 48000);
  encode("wavenc", 500, dir + "/mono-24k", 1, 24000);
  running_service service({strict_mono_sink(sink_file), "-d", dir});
  for (const std::string name :
       {"stereo-48k", "mono-48k", "mono-24k", "stereo-48k", "stereo-48k", "mono-24k", "mono-48k"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(play(name), (outcome{0, "playing " + name}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished " + name);
    EXPECT_NEAR(clip_tests::file_size(sink_file), 500 * bytes_per_ms, 8);
  }
}

// Each play of a clip in memory leaves the next one's pipeline built, with
// its thread waiting; a start of another format stops that one instead.
TEST_F(ClipFormats, StartsOfChangingFormatsLeaveNoThreadsBehind) {
  encode("wavenc", 300, dir + "/mono-48k", 1, 48000);
  encode("wavenc", 300, dir + "/stereo-44k", 2, 44100);
  running_service service({"--audio-sink=fakesink sync=true", "-d", dir});
  const auto cycle = [] {
    for (const std::string name : {"mono-48k", "stereo-44k"}) {
      EXPECT_EQ(play(name), (outcome{0, "playing " + name}));
      EXPECT_EQ(stop(), (outcome{0, "stopped " + name}));
    }
  };
  for (int i = 0; i < 3; ++i) { // GStreamer's own threads
    cycle();
  }
  const int threads = service.threads();
  for (int i = 0; i < 15 && !HasFailure(); ++i) {
    cycle();
  }
  EXPECT_LE(service.threads(), threads + 3) << "after the first plays: " << threads;
}

// What the service reports when GStreamer fails: a failure, never a clip
// that finished or one that was stopped.
TEST_F(ClipFormats, ASinkThatFailsMidPlayIsLoggedAsAFailureAndNothingPlaysAfterIt) {
  running_service service(
      {"--audio-sink=identity error-after=20 ! fakesink sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  EXPECT_THAT(service.line_with("intro: "),
              StartsWith("tavrin-clip-service: intro: stopped playing: "));
  EXPECT_THAT(service.said(), Not(Contains(HasSubstr("finished"))));
  EXPECT_EQ(stop(), (outcome{-EIO, "nothing is playing"}));
}

// A start that fails when the sink is opened, and one that fails while the
// clip prerolls (after the call was taken in): either way nothing plays.
TEST_F(ClipFormats, AStopAfterAStartThatFailedInGStreamerSaysNothingPlays) {
  const struct {
    const char *title;
    const char *sink;
  } cases[] = {
      {"the sink cannot be opened", "--audio-sink=filesink location=/nonexistent/folder/out.raw"},
      {"the sink fails on the first samples", "--audio-sink=identity error-after=1 ! fakesink"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    running_service service({each.sink, "-d", TAVRIN_SHIPPED_CLIPS});
    for (const char *clip : {"intro", "door"}) {
      SCOPED_TRACE(clip);
      EXPECT_EQ(clip_tests::call_service("StartPlayingClip", "s", clip).error,
                "com.korvel.Tavrin.Error.CannotPlay");
      EXPECT_EQ(stop(), (outcome{-EIO, "nothing is playing"}));
      EXPECT_EQ(stop(clip), (outcome{-EIO, "nothing is playing"}));
      EXPECT_THAT(metadata(), HasSubstr("\"playing\": null}"));
    }
  }
}

// Clips too long to be held in memory play from their files: each start
// opens one, each stop or replacement closes it.
TEST_F(ClipFormats, StartsFromTheFileLeaveNoDescriptorOpen) {
  clip_tests::write_silent_wav(dir + "/long", 6);
  running_service service({"--audio-sink=fakesink sync=true", "-d", dir});
  const auto cycle = [] {
    EXPECT_EQ(play("long"), (outcome{0, "playing long"}));
    EXPECT_EQ(play("long"), (outcome{0, "playing long"}));
    EXPECT_EQ(stop(), (outcome{0, "stopped long"}));
  };
  for (int i = 0; i < 5; ++i) { // GStreamer's one-time set-up
    cycle();
  }
  const int fds = service.open_fds();
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    cycle();
  }
  EXPECT_EQ(service.open_fds(), fds);
}

} // namespace
