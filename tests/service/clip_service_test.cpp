// The clip service, driven through the library and run as its users run it,
// on the rig's private bus, playing real clips through GStreamer into paced
// sinks.  The rig's fake service is stopped first: here the real one owns
// the name.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "answer_cases.h"
#include "clip_helpers.h"
#include "dbus_client.h"
#include "owners.h"
#include "rig.h"
#include "run_program.h"
#include "service_runner.h"
#include "tavrin.h"

namespace {

using clip_tests::call_service;
using clip_tests::copy_file;
using clip_tests::json_number;
using clip_tests::metadata;
using clip_tests::outcome;
using clip_tests::play;
using clip_tests::running_service;
using clip_tests::samples_of;
using clip_tests::shipped;
using clip_tests::stop;
using clip_tests::wav_header_bytes;
using clip_tests::write_silent_wav;
using rig::response_slot;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A clips folder of its own per test, removed afterwards, and the shipped
// clips served into a raw file sink beside it.
class ClipService : public clip_tests::ClipFolderTest {
protected:
  // The shipped clips in the test's folder, served into the raw file sink.
  std::unique_ptr<running_service> serve_shipped_clips(std::vector<std::string> more_args = {}) {
    // The caller's extra arguments come last, so a test that passes -d and its own folder adds
    // that folder to the shipped one instead of replacing it. The clip counts in the tests rest on
    // this: three shipped clips plus whatever the test put in its folder.
    std::vector<std::string> args{clip_tests::raw_file_sink(sink_file), "-d", TAVRIN_SHIPPED_CLIPS};
    args.insert(args.end(), more_args.begin(), more_args.end());
    return std::make_unique<running_service>(args);
  }
};

TEST_F(ClipService, PlaysAClipIntoTheSinkSampleForSampleAndThenPlaysNothing) {
  // The service stays up as long as this pointer lives, so it is a named local that lasts to the
  // end of the test.
  auto service = serve_shipped_clips();
  EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
  // Both this call and the next look for "door" yet expect different lines, so line_with has to
  // move on through the output: the order of the two calls checks that "playing" is said before
  // "finished".
  EXPECT_EQ(service->line_with("door"), "tavrin-clip-service: playing door");
  EXPECT_EQ(service->line_with("door"), "tavrin-clip-service: finished door");
  // The file is compared after the "finished" line has been seen; read earlier, it could still
  // lack the clip's last samples.
  EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of("door"));
  EXPECT_THAT(metadata(), HasSubstr("\"playing\": null}"));
  EXPECT_EQ(stop(), (outcome{-EIO, "nothing is playing"}));
}

TEST_F(ClipService, ListsItsClipsWithTheirDurations) {
  auto service = serve_shipped_clips();
  // The whole reply is compared, so the order of the clips counts too: by name, whatever order the
  // folder lists them in.
  EXPECT_EQ(metadata(), "{\"service\": \"com.korvel.Tavrin\", \"clips\": ["
                        "{\"name\": \"alarm\", \"duration_ms\": 900}, "
                        "{\"name\": \"door\", \"duration_ms\": 700}, "
                        "{\"name\": \"intro\", \"duration_ms\": 1200}], \"playing\": null}");
}

TEST_F(ClipService, StoppedMidwayTheSinkGetsFewerSamplesAndNothingAfterTheReply) {
  auto service = serve_shipped_clips();
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // let some audio play
  EXPECT_EQ(stop("intro"), (outcome{0, "stopped intro"}));
  // The file's content is taken right after the stop's reply. If the pipeline still ran by then,
  // the 300 ms wait that follows would let more samples arrive and the size would differ.
  const std::string at_reply = clip_tests::read_whole_file(sink_file);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clip_tests::file_size(sink_file), static_cast<long>(at_reply.size()));
  const std::string whole = samples_of("intro");
  // Without this check an empty file would pass the two that follow: nothing is shorter than half
  // a clip and is also a prefix of it.
  EXPECT_GT(at_reply.size(), 0u);
  // The clip lasts 1200 ms and the stop comes after about 300 ms, so roughly a quarter should be
  // there. Half, or 600 ms, leaves room for a slow machine and still shows that the sink is paced
  // and does not take the clip in one go.
  EXPECT_LT(at_reply.size(), whole.size() / 2);
  EXPECT_EQ(at_reply, whole.substr(0, at_reply.size()));
  EXPECT_THAT(metadata(), HasSubstr("\"playing\": null}"));
}

TEST_F(ClipService, ASecondStartReplacesTheClipThatPlays) {
  auto service = serve_shipped_clips();
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  // No stop comes between the two starts: the second one has to end the first clip itself and
  // still answer like an ordinary start.
  EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
  // The stop names the clip that was replaced. It has to be refused and also leave the new clip
  // alone, which the "finished door" line below confirms.
  EXPECT_EQ(stop("intro"), (outcome{-EIO, "'intro' is not playing"}));
  // Searching for "finished" without a clip name catches a wrong line as well: had the replaced
  // clip been reported as finished, that line would come up here first.
  EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished door");
  EXPECT_THAT(service->said(), Not(Contains(HasSubstr("finished intro"))));
  // The sink was opened afresh for the second clip.
  EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of("door"));
}

TEST_F(ClipService, ThePositionGrowsWhileItPlaysAndTheBusAnswersAtOnce) {
  auto service = serve_shipped_clips();
  // One connection is opened ahead and used for all the timed calls, so the measured time is the
  // round trip and not the cost of connecting.
  const owned<sd_bus> bus = rig::open_system_bus();
  sd_bus *connection = bus.get();
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  std::optional<long> last;
  // Starts at zero so that the first measurement replaces it; the loop keeps the maximum, because
  // a single slow answer is what the bound below is about.
  auto slowest = std::chrono::nanoseconds::zero();
  for (int i = 0; i < 4; ++i) {
    const auto before = std::chrono::steady_clock::now();
    const std::string json = clip_tests::call_service_on(connection, "GetMetadata", "").text;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
    SCOPED_TRACE(json);
    EXPECT_THAT(json, HasSubstr("\"playing\": {\"clip\": \"intro\", \"position_ms\": "));
    // The list of clips comes earlier in the reply and has duration_ms fields too, beginning with
    // alarm's 900. Cutting the text at "playing" makes the number found belong to the clip that
    // plays.
    EXPECT_EQ(json_number(json.substr(json.find("\"playing\"")), "duration_ms"), 1200);
    const std::optional<long> position = json_number(json, "position_ms");
    // Fatal, because the checks below dereference the value.
    ASSERT_TRUE(position.has_value());
    EXPECT_LT(*position, 1200);
    if (last) {
      // The readings are at least 200 ms apart, so the position should grow by about 200; asking
      // for more than 100 tolerates a position that advances in steps. The first pass has no
      // earlier reading to compare with.
      EXPECT_GT(*position, *last + 100);
    }
    last = position;
    // Four passes of 200 ms put the last reading near 600 ms and the stop near 800 ms, inside the
    // clip's 1200 ms. More passes or longer sleeps would run past its end and fail the checks on
    // "playing" and on the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The call's round trip while the clip plays (typically well under 1 ms).
  EXPECT_LT(slowest, std::chrono::milliseconds(20));
  std::printf("slowest GetMetadata during playback: %.2f ms\n",
              std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_EQ(stop(), (outcome{0, "stopped intro"}));
}

// Nothing polls: neither a fresh service nor one whose clip has ended
// wakes while it waits.  Counted in the context switches of the threads
// that live through the wait (every wake-up makes one), not in CPU ticks,
// which a busy machine charges to whatever runs when its timer fires.  One
// wake-up of a thread is allowed: GLib hands a pool thread whose task has
// ended to its unused threads half a second later.  A poll wakes again.
TEST_F(ClipService, UsesNoCpuWhileIdle) {
  auto service = serve_shipped_clips();
  // The rows share one service and run in this order: "fresh" has to come first, before any clip
  // has been played.
  const struct {
    const char *title;
    std::function<void()> before;
  } cases[] = {
      {"fresh", [] {}},
      {"after a clip ended",
       [&] {
         EXPECT_EQ(play("alarm"), (outcome{0, "playing alarm"}));
         // Waiting for the "finished" line lets the clip end by itself, so what is measured
         // afterwards is the state after a natural end and not after a stop.
         EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished alarm");
       }},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    each.before();
    // A call answered means the loop has handled what came before it; the
    // pipeline's own threads get a moment to end after the clip's last
    // buffer.
    EXPECT_THAT(metadata(), HasSubstr("\"playing\": null}"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The counts are kept per thread and compared with a second set one second later. The limit
    // applies to the busiest thread and not to the sum, so several threads may each make their one
    // allowed wake-up.
    const std::map<std::string, long> before = service->thread_switches();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LE(running_service::most_wakeups_of_a_thread(before, service->thread_switches()), 1);
  }
}

// A sink that takes 0.4 s to preroll: the start's reply waits for it,
// the bus is served meanwhile, and a stop or another start overtakes it.
TEST_F(ClipService, AStartWaitsForPlaybackWhileTheBusIsServedAndCanBeOvertaken) {
  // identity's sleep-time is in microseconds, so each buffer is held for 400000 us, or 0.4 s,
  // before the sink sees it. That gives the test a window in which a start has been accepted but
  // has no reply yet.
  running_service service(
      {"--audio-sink=identity sleep-time=400000 ! fakesink sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
  // Each row pairs the call that overtakes the start of 'intro' with the error which that pending
  // start must then get: the error names what happened to it, a stop or the clip that replaced it.
  const struct {
    const char *title;
    std::function<clip_tests::call_result()> overtake;
    clip_tests::call_result overtaken;
  } cases[] = {
      {"by a stop",
       [] { return call_service("StopPlayingClip", "s", ""); },
       {"com.korvel.Tavrin.Error.CannotPlay",
        "cannot play 'intro': stopped before it started to play"}},
      {"by another start",
       [] { return call_service("StartPlayingClip", "s", "door"); },
       {"com.korvel.Tavrin.Error.CannotPlay",
        "cannot play 'intro': replaced by 'door' before it started to play"}},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    // The start goes out first; a call on the same connection after it is
    // answered once the service has taken the start in.
    owned<sd_bus> bus = rig::open_system_bus();
    sd_bus *connection = bus.get();
    // Empty until the reply arrives; the loop below uses that as its condition for going on. The
    // callback writes here through the pointer given as its user data, so this has to outlive the
    // pending call.
    std::optional<clip_tests::call_result> started;
    // It captures nothing, so it converts to the plain function pointer sd-bus takes. A successful
    // reply is stored with an empty error name and "<a reply>", which no row expects, so a start
    // that was not overtaken shows up as a mismatch.
    const auto on_reply = [](sd_bus_message *reply, void *result, sd_bus_error *) {
      const sd_bus_error *error = sd_bus_message_get_error(reply);
      *static_cast<std::optional<clip_tests::call_result> *>(result) =
          error != nullptr ? clip_tests::call_result{error->name, error->message}
                           : clip_tests::call_result{"", "<a reply>"};
      return 0;
    };
    // Sent without waiting: a blocking call would return after the preroll, when nothing is left
    // to overtake.
    ASSERT_GE(sd_bus_call_method_async(connection, nullptr, "com.korvel.Tavrin",
                                       "/com/korvel/Tavrin", "com.korvel.Tavrin",
                                       "StartPlayingClip", on_reply, &started, "s", "intro"),
              0);
    // The clock starts after the start was sent. An answer within 100 ms, well under the 400 ms
    // preroll, shows that the service does not hold up the bus while the sink gets ready.
    const auto before = std::chrono::steady_clock::now();
    // A start that is still waiting does not count as playing, so the reply says null here
    // although the service has already taken the start in.
    EXPECT_THAT(clip_tests::call_service_on(connection, "GetMetadata", "").text,
                HasSubstr("\"playing\": null}"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    const clip_tests::call_result overtaking = each.overtake();
    // sd_bus_process returns more than 0 while it has work done; otherwise sd_bus_wait sleeps
    // until something arrives, for at most 10000000 us, or 10 s. A timeout or an error ends the
    // loop with the result still empty, and the assertion after it reports that.
    while (!started &&
           (sd_bus_process(connection, nullptr) > 0 || sd_bus_wait(connection, 10000000) > 0)) {
    }
    // The call was made without a slot, so its callback belongs to the connection. The connection
    // is let go while the result the callback points to still exists; left to the end of the
    // block, the result would be destroyed first.
    bus.reset();
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->error, each.overtaken.error);
    EXPECT_EQ(started->text, each.overtaken.text);
    EXPECT_EQ(overtaking.error, "");
    // After the second row 'door' is still playing, and a row begins by expecting nothing to play.
    // After the first row there is nothing to stop, so the outcome of this call is not checked.
    call_service("StopPlayingClip", "s", "");
  }
}

TEST_F(ClipService, StopsANamedClipOnlyWhenThatOnePlays) {
  auto service = serve_shipped_clips();
  // The order matters: the two refused stops come first and must leave the clip playing, or the
  // third row would fail. The fourth repeats the third to show that a stopped clip is really gone.
  const struct {
    const char *title;
    const char *stopped;
    outcome expected;
  } cases[] = {
      {"another clip", "door", {-EIO, "'door' is not playing"}},
      {"an unknown clip", "thunder", {-EIO, "'thunder' is not playing"}},
      {"the one that plays", "intro", {0, "stopped intro"}},
      {"it again, now stopped", "intro", {-EIO, "nothing is playing"}},
  };
  // Started once for all four rows, so the first three have to be done within the clip's 1200 ms.
  // A long delay in the loop would turn the expected "stopped intro" into "nothing is playing".
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    EXPECT_EQ(stop(each.stopped), each.expected);
  }
}

// Each kind of clip that cannot play gets an error reply saying why, and
// the service plays the next good clip as before.
TEST_F(ClipService, ClipsThatCannotPlayGetAClearErrorAndTheServiceKeepsServing) {
  std::ofstream(dir + "/x.wav") << "this is text, not audio\n";
  copy_file(shipped("intro"), dir + "/removed");
  // Opened and closed with nothing written, which leaves a file of zero bytes: a regular file the
  // service lists, but one that fails when it is to be played.
  std::ofstream empty(dir + "/empty");
  empty.close();
  clip_tests::write_black_png(dir + "/picture", 64, 64);
  auto service = serve_shipped_clips({"-d", dir});
  // Removed after the service has read the folder, so the name is still known to it. Removed
  // before, the clip would be answered with UnknownClip, and opening a listed file that has gone
  // would not be tried.
  unlink((dir + "/removed").c_str());
  const struct {
    const char *clip;
    const char *error;
    const char *message;
  } cases[] = {
      {"x.wav", "com.korvel.Tavrin.Error.CannotPlay", "cannot play 'x.wav': "},
      {"removed", "com.korvel.Tavrin.Error.CannotPlay",
       "cannot play 'removed': cannot open removed: No such file or directory"},
      {"empty", "com.korvel.Tavrin.Error.CannotPlay", "cannot play 'empty': "},
      {"picture", "com.korvel.Tavrin.Error.CannotPlay",
       "cannot play 'picture': The file holds no audio stream."},
      {"outro", "com.korvel.Tavrin.Error.UnknownClip", "no clip named 'outro'"},
      {"", "com.korvel.Tavrin.Error.UnknownClip", "no clip named ''"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.clip);
    // The raw call is used here because the table tells two D-Bus error names apart, CannotPlay
    // for a clip that is listed and UnknownClip for a name that is not; play() gives just a number
    // and a text.
    const clip_tests::call_result got = call_service("StartPlayingClip", "s", each.clip);
    EXPECT_EQ(got.error, each.error);
    EXPECT_THAT(got.text, StartsWith(each.message));
    EXPECT_GT(got.text.size(), std::string(each.message).size() - 2) << "no reason given";
    // A good clip after each failure shows that the failed start left nothing behind, and stopping
    // it brings the service back to idle for the next row.
    EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
    EXPECT_EQ(stop(), (outcome{0, "stopped door"}));
  }
  // GStreamer's own words for the text file.
  EXPECT_THAT(call_service("StartPlayingClip", "s", "x.wav").text,
              HasSubstr("Could not determine type of stream"));
}

TEST_F(ClipService, ATruncatedClipPlaysWhatItHoldsAndEnds) {
  // The header is copied whole and still announces the full length, while 20000 bytes of samples
  // follow it. The service has to go by what is there: 20000 bytes last 208 ms, about 96 bytes per
  // millisecond, and not intro's 1200 ms.
  const std::size_t kept = wav_header_bytes + 20000;
  copy_file(shipped("intro"), dir + "/truncated", kept);
  auto service = serve_shipped_clips({"-d", dir});
  EXPECT_THAT(metadata(), HasSubstr("{\"name\": \"truncated\", \"duration_ms\": 208}"));
  EXPECT_EQ(play("truncated"), (outcome{0, "playing truncated"}));
  EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished truncated");
  // The expected samples start after the header, so the header's size is taken off again: the
  // first 20000 bytes of intro's samples and nothing added for the missing rest.
  EXPECT_EQ(clip_tests::read_whole_file(sink_file),
            samples_of("intro").substr(0, kept - wav_header_bytes));
  EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
}

// Short clips are kept decoded from when the folder was read; a file
// changed since then plays as it is now, never the samples kept from before.
TEST_F(ClipService, AClipWhoseFileChangedSinceTheFolderWasReadPlaysWhatTheFileNowHolds) {
  // Both rows turn door's 700 ms of audio into alarm's 900 ms, so samples kept from before would
  // differ from the expected ones in length as well as in content.
  const struct {
    const char *title;
    std::function<void(const std::string &clip)> change;
  } cases[] = {
      {"rewritten in place", [](const std::string &clip) { copy_file(shipped("alarm"), clip); }},
      {"replaced by another file",
       [](const std::string &clip) {
         copy_file(shipped("alarm"), clip + ".new");
         // The new file is written under another name and then renamed over the clip, so the same
         // path leads to a different file, where the other row changes the content behind the
         // path.
         ASSERT_EQ(rename((clip + ".new").c_str(), clip.c_str()), 0);
       }},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    // The order makes the case: the folder first holds door's samples, the service reads them as
    // it starts, and the change comes after that. Each row copies door again, since the row before
    // left alarm's samples under this name.
    copy_file(shipped("door"), dir + "/chime");
    auto service = serve_shipped_clips({"-d", dir});
    each.change(dir + "/chime");
    EXPECT_EQ(play("chime"), (outcome{0, "playing chime"}));
    EXPECT_EQ(service->line_with("finished"), "tavrin-clip-service: finished chime");
    EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of("alarm"));
  }
}

// Twenty 5-second clips would be 18 MiB decoded: the service keeps 8 MiB
// of them and plays the others from their files.
TEST_F(ClipService, KeepsAtMostEightMebibytesOfClipsDecodedAndPlaysTheRestFromTheirFiles) {
  for (int i = 0; i < 20; ++i) {
    // Counting from 100 gives all names three digits, long-100 to long-119, so their order by name
    // is also their order by number, and the first and the last can be picked by name below.
    write_silent_wav(dir + "/long-" + std::to_string(100 + i), 5);
  }
  long without = 0;
  {
    // Measures the same program with the three short shipped clips as a baseline. The inner block
    // ends this service before the next one starts, since both want the same bus name.
    running_service shipped_only({"--audio-sink=fakesink sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
    without = shipped_only.rss_kib();
  }
  running_service service({"--audio-sink=fakesink sync=true", "-d", dir});
  if (!clip_tests::sanitized_service) { // the sanitizers' allocators keep freed memory
    // The bounds are 6 and 11 MiB above the baseline. One clip is about 0.9 MiB decoded, so eight
    // of them, some 7.3 MiB, fit into 8 MiB and land between the bounds; keeping all twenty would
    // add 18 MiB and fail the upper one.
    EXPECT_GT(service.rss_kib(), without + 6L * 1024) << "nothing kept decoded?";
    EXPECT_LT(service.rss_kib(), without + 11L * 1024); // 8 MiB and some slack
  }
  // The checks are the same for both clips: a caller must not be able to tell from the replies
  // which clips are kept decoded.
  for (const char *clip : {"long-100", "long-119"}) { // decoded, and beyond the bound
    SCOPED_TRACE(clip);
    EXPECT_EQ(play(clip), (outcome{0, std::string("playing ") + clip}));
    EXPECT_THAT(metadata(), HasSubstr(std::string("\"playing\": {\"clip\": \"") + clip +
                                      "\", \"position_ms\": "));
    EXPECT_EQ(stop(), (outcome{0, std::string("stopped ") + clip}));
  }
}

TEST_F(ClipService, ASinkThatCannotBeOpenedFailsTheStartWithGStreamersMessage) {
  running_service service(
      {"--audio-sink=filesink location=/nonexistent/folder/out.raw", "-d", TAVRIN_SHIPPED_CLIPS});
  // The second attempt must fail with the same words as the first: a failed start may not leave a
  // half-built pipeline that changes how the next one is answered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const clip_tests::call_result got = call_service("StartPlayingClip", "s", "intro");
    EXPECT_EQ(got.error, "com.korvel.Tavrin.Error.CannotPlay");
    EXPECT_EQ(got.text, "cannot play 'intro': Could not open file \"/nonexistent/folder/out.raw\" "
                        "for writing.");
  }
  // The service's own line puts the clip first, "intro: cannot play:", while the D-Bus reply reads
  // "cannot play 'intro':". The reason after it is the same in both.
  EXPECT_EQ(service.line_with("intro"),
            "tavrin-clip-service: intro: cannot play: Could not open file "
            "\"/nonexistent/folder/out.raw\" for writing.");
  EXPECT_THAT(metadata(), HasSubstr("\"playing\": null}"));
}

TEST_F(ClipService, TwoHundredStartsAndStopsLeakNeitherDescriptorsNorMemory) {
  running_service service({"--audio-sink=fakesink sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
  const auto cycle = [] {
    EXPECT_EQ(play("alarm"), (outcome{0, "playing alarm"}));
    // Asking in between makes sure that the clip really was playing, so that each cycle builds and
    // takes down a complete playback.
    EXPECT_THAT(metadata(), HasSubstr("\"playing\": {\"clip\": \"alarm\""));
    EXPECT_EQ(stop(), (outcome{0, "stopped alarm"}));
  };
  // Twenty cycles run before anything is measured, so that what GStreamer loads and caches once is
  // part of the baseline and does not count as a leak.
  for (int i = 0; i < 20; ++i) { // GStreamer's one-time set-up
    cycle();
  }
  const int fds = service.open_fds();
  const long rss = service.rss_kib();
  // Stops at the first failed cycle; otherwise one broken start would be reported up to 200 times.
  for (int i = 0; i < 200 && !HasFailure(); ++i) {
    cycle();
  }
  // Descriptors must match exactly, as a single one left open per cycle would add 200. Memory gets
  // 2048 KiB of slack, so growth of a little over 10 KiB per cycle is enough to fail.
  EXPECT_EQ(service.open_fds(), fds);
  if (!clip_tests::sanitized_service) { // the sanitizers' allocators keep freed memory
    EXPECT_LT(service.rss_kib(), rss + 2048) << "started at " << rss << " KiB";
  }
}

// Folder entries that are no clips, and names that need escaping.
TEST_F(ClipService, ServesOnlyRegularFilesAndShowsOddNamesEscaped) {
  mkdir((dir + "/folder").c_str(), 0700);
  // The byte 0xff occurs nowhere in valid UTF-8, so this name cannot be sent as a D-Bus string.
  // The file is skipped with a warning in which the byte is shown as \xff.
  std::ofstream(dir + "/bad\xff") << "a name that is not UTF-8\n";
  std::ofstream(dir + "/.hidden") << "skipped silently\n";
  // The link's target is never created, so the entry exists but leads nowhere; it gets a warning
  // of its own, different from the one for a folder.
  symlink((dir + "/gone").c_str(), (dir + "/dangling").c_str());
  copy_file(shipped("alarm"), dir + "/bell\x07");
  copy_file(shipped("alarm"), dir + "/caf\xc3\xa9");
  // A newline in the name could make one log line look like two. It is served like any other clip,
  // and the checks below see to it that the newline stays escaped in the service's output.
  copy_file(shipped("door"), dir + "/nl\nforged");
  copy_file(shipped("door"), dir + "/say \"hi\" \\");
  running_service service({"--audio-sink=fakesink sync=true", "-d", dir});

  // In readdir's order, then the count.
  std::vector<std::string> warnings = service.startup_lines();
  // Four files were copied in as clips and those four are served; the other entries are left out
  // of the count. The line is taken off afterwards so that just the warnings remain.
  ASSERT_EQ(warnings.back(), "tavrin-clip-service: serving 4 clip(s)");
  warnings.pop_back();
  // Compared without regard to order, since a folder's entries come in no fixed order. The list
  // has to match completely, so a warning about .hidden would fail it.
  EXPECT_THAT(warnings,
              UnorderedElementsAre(
                  "tavrin-clip-service: " + dir +
                      "/bad\\xff: skipped: the name is not a string D-Bus can carry "
                      "(valid UTF-8 without noncharacters)",
                  "tavrin-clip-service: " + dir + "/dangling: skipped: a dangling symbolic link",
                  "tavrin-clip-service: " + dir + "/folder: skipped: not a regular file"));
  EXPECT_EQ(metadata(), "{\"service\": \"com.korvel.Tavrin\", \"clips\": ["
                        "{\"name\": \"bell\\u0007\", \"duration_ms\": 900}, "
                        "{\"name\": \"caf\xc3\xa9\", \"duration_ms\": 900}, "
                        "{\"name\": \"nl\\nforged\", \"duration_ms\": 700}, "
                        "{\"name\": \"say \\\"hi\\\" \\\\\", \"duration_ms\": 700}], "
                        "\"playing\": null}");
  // The same name appears in two forms: the reply carries it unchanged, so a client can match it
  // with what it asked for, while the service's own line writes the newline as \x0a and stays a
  // single line.
  EXPECT_EQ(play("nl\nforged"), (outcome{0, "playing nl\nforged"}));
  EXPECT_EQ(service.line_with("playing"), "tavrin-clip-service: playing nl\\x0aforged");
  EXPECT_EQ(stop(), (outcome{0, "stopped nl\nforged"}));
  EXPECT_EQ(service.line_with("stopped"), "tavrin-clip-service: stopped nl\\x0aforged");
}

TEST_F(ClipService, ReadsItsFoldersAgainOnSighupAndServesTheOthersWhenOneIsGone) {
  auto service = serve_shipped_clips({"-d", dir});
  copy_file(shipped("door"), dir + "/thunder");
  service->process().signal(SIGHUP);
  // A signal is handled some time after it was sent, so the "reloaded" line is awaited before the
  // list is asked for; without that the reply could still show the old clips. Three shipped clips
  // and the new one make four.
  EXPECT_EQ(service->line_with("reload"), "tavrin-clip-service: reloaded: serving 4 clip(s)");
  // The closing bracket is part of the text looked for: thunder sorts after intro, so it must be
  // the last entry of the list.
  EXPECT_THAT(metadata(), HasSubstr("{\"name\": \"thunder\", \"duration_ms\": 700}]"));

  ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  service->process().signal(SIGHUP);
  EXPECT_EQ(service->line_with("reload"), "tavrin-clip-service: reloaded: serving 3 clip(s)");
  // The complaint about the missing folder comes before the line with the count, so it is looked
  // up among the lines already read. The folder costs its own clip, and the three from the other
  // folder remain.
  EXPECT_THAT(service->said(),
              Contains("tavrin-clip-service: " + dir + ": No such file or directory"));
  EXPECT_THAT(metadata(), Not(HasSubstr("thunder")));
  EXPECT_EQ(play("door"), (outcome{0, "playing door"}));
}

TEST_F(ClipService, ServesFilesGivenOnTheCommandLineUnderTheirBaseNames) {
  copy_file(shipped("door"), dir + "/knock");
  running_service service(
      {"--audio-sink=fakesink sync=true", dir + "/knock", "--clips-dir", TAVRIN_SHIPPED_CLIPS});
  EXPECT_THAT(metadata(), HasSubstr("{\"name\": \"knock\", \"duration_ms\": 700}"));
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
  // A clip is found by its whole name and not by following a path, so a name with slashes or ".."
  // is simply unknown, even where a file called knock or door is being served.
  EXPECT_EQ(play("clips/knock"), (outcome{-EIO, "no clip named 'clips/knock'"}));
  EXPECT_EQ(play("../clips/door"), (outcome{-EIO, "no clip named '../clips/door'"}));
}

TEST_F(ClipService, AnswersBadCallsWithAnErrorAndKeepsServing) {
  auto service = serve_shipped_clips();
  // A number where the method takes a string, then an argument where it takes none, then a method
  // that does not exist: each gets a standard D-Bus error instead of ending the service, which the
  // start and stop at the end confirm.
  EXPECT_EQ(call_service("StartPlayingClip", "i", 7).error,
            "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(call_service("GetMetadata", "i", 7).error, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(call_service("Rewind", "").error, "org.freedesktop.DBus.Error.UnknownMethod");
  EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
  EXPECT_EQ(stop(), (outcome{0, "stopped intro"}));
}

TEST_F(ClipService, WritesPriorityPrefixesInsteadOfItsNameWhenStderrIsTheJournal) {
  // Its content is not looked at until it is played, so the service counts it: three shipped clips
  // and this one make the "serving 4 clip(s)" of both rows, while the folder is skipped.
  std::ofstream(dir + "/x.wav") << "text\n";
  mkdir((dir + "/folder").c_str(), 0700);
  // JOURNAL_STREAM holds the device and inode of the journal's stream, and a program compares them
  // with its own stderr. The first row computes them from the shell's output, so they match; 1:1
  // in the second does not, so the variable being set is not enough. The digits are syslog
  // priorities: 3 error, 4 warning, 6 information.
  const struct {
    const char *title;
    const char *shell_prefix;
    std::vector<std::string> lines;
  } cases[] = {
      {"stderr is the journal's stream",
       "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && export JOURNAL_STREAM && ",
       {"<4>" + dir + "/folder: skipped: not a regular file", "<6>serving 4 clip(s)",
        "<4>x.wav: cannot play: ", "<3>com.korvel.Tavrin is already owned on the system bus\n"}},
      {"the journal's stream is another file",
       "JOURNAL_STREAM=1:1 && export JOURNAL_STREAM && ",
       {"tavrin-clip-service: " + dir + "/folder: skipped: not a regular file",
        "tavrin-clip-service: serving 4 clip(s)", "tavrin-clip-service: x.wav: cannot play: ",
        "tavrin-clip-service: com.korvel.Tavrin is already owned on the system bus\n"}},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    running_service service({"--audio-sink=fakesink", "-d", dir, "-d", TAVRIN_SHIPPED_CLIPS},
                            each.shell_prefix);
    // Relies on the order at startup: the warning about the folder is the first line and the count
    // is the last.
    EXPECT_EQ(service.startup_lines().front(), each.lines[0]);
    EXPECT_EQ(service.startup_lines().back(), each.lines[1]);
    EXPECT_EQ(call_service("StartPlayingClip", "s", "x.wav").error,
              "com.korvel.Tavrin.Error.CannotPlay");
    EXPECT_THAT(service.line_with("x.wav"), StartsWith(each.lines[2]));
    // An error, from a second service while the first has the name; its
    // stderr is the stream fd 1 is, as the table's prefix expects.
    std::vector<std::string> command{
        "/bin/sh", "-c", std::string("exec 2>&1; ") + each.shell_prefix + "exec \"$@\"", "sh"};
    // The words added after "sh" become the shell's "$@", with "sh" itself as $0, so arguments
    // with spaces reach the service unsplit. The exec in the command then replaces the shell, and
    // the service inherits the stderr that was joined to stdout.
    for (std::string &word :
         rig::target_command({TAVRIN_CLIP_SERVICE, "-d", TAVRIN_SHIPPED_CLIPS})) {
      command.push_back(word);
    }
    const rig::run_result second = rig::run_program(command);
    EXPECT_EQ(second.exit_status, 1);
    // The error is found in the standard output because of the 2>&1, and it is compared whole, so
    // nothing else may have been written before it.
    EXPECT_EQ(second.out, each.lines[3]);
  }
}

// A start that fails in a test says how the service ended and what it said
// (the rig's report, which a service that left while starting once lacked).
TEST_F(ClipService, AServiceThatLeavesWhileStartingFailsTheTestWithItsStatusAndWords) {
  try {
    // The sink does not exist, so the service ends before it ever serves, and constructing the
    // runner has to throw. Reaching the line after it means that no exception came.
    running_service service({"--audio-sink=nosuchsink"});
    ADD_FAILURE() << "the service started";
  } catch (const rig::rig_error &error) {
    // The text has to say that the service left on its own and with which status; 2 is the status
    // the service uses for a wrong command line.
    EXPECT_THAT(error.what(), HasSubstr("closed its output; the service left on its own "
                                        "(exit status 2); it said: "));
    EXPECT_THAT(error.what(), HasSubstr("tavrin-clip-service: --audio-sink 'nosuchsink': "));
  }
}

// ... and says which signal ended it, sent by whom: a stopped service is
// told from one that left on its own.
TEST_F(ClipService, LeavesWithStatusZeroOnSigtermAndSigint) {
  for (const auto &[signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    running_service service({"--audio-sink=fakesink sync=true", TAVRIN_SHIPPED_CLIPS "/intro"});
    // The signal arrives while a clip plays, so leaving also has to take down a running pipeline
    // and not just an idle loop.
    EXPECT_EQ(play("intro"), (outcome{0, "playing intro"}));
    const int status = service.process().stop(signal);
    // The status is the raw one from waiting for the process. A service killed by the signal would
    // not count as exited, so this tells handling the signal from dying of it.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_THAT(service.rest_of_output(),
                Contains("tavrin-clip-service: leaving on " + std::string(name) + " from pid " +
                         std::to_string(getpid())));
    // The next pass starts a service that wants the same name, so the test first waits for the bus
    // to have let go of it.
    rig::wait_for_name("com.korvel.Tavrin", std::chrono::seconds(30), nullptr, false);
  }
}

TEST_F(ClipService, LeavesWithStatusOneAndSaysSoWhenTheBusGoesAway) {
  // The daemon of this bus gets killed below, so it is a bus of the test's own; the rig's shared
  // one has to survive for the other tests.
  rig::private_bus own;
  const std::string address = "DBUS_SYSTEM_BUS_ADDRESS=" + own.address();
  const std::string clip = std::string(TAVRIN_SHIPPED_CLIPS) + "/intro";
  // env sets the address for this one child and leaves the test's own environment alone. The shell
  // joins stderr to stdout so that the service's lines can be read from one stream, and exec makes
  // the service itself the process that is waited for.
  std::vector<std::string> command{"/usr/bin/env",     address, "/bin/sh", "-c",
                                   "exec \"$@\" 2>&1", "sh"};
  for (std::string &word :
       rig::target_command({TAVRIN_CLIP_SERVICE, "--audio-sink=fakesink sync=true", clip})) {
    command.push_back(word);
  }
  rig::child_process service(command);
  // The daemon is killed after this line has been read. Killed sooner, the service might not have
  // connected yet, and the test would see a failure to connect instead of a lost connection.
  EXPECT_EQ(service.read_line(std::chrono::seconds(30)), "tavrin-clip-service: serving 1 clip(s)");
  const auto before = std::chrono::steady_clock::now();
  own.kill_daemon();
  EXPECT_EQ(service.read_line(std::chrono::seconds(10)),
            "tavrin-clip-service: the bus connection was closed; leaving");
  const int status = service.wait();
  // The time covers both noticing the closed connection and ending, so a service that lingers
  // after its last message fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(ClipService, SaysWhyItCannotHaveTheName) {
  auto service = serve_shipped_clips();
  // The first service holds the name while this one tries. It has to give up with status 1 and not
  // wait in line for the name.
  const rig::run_result taken = rig::run_program({TAVRIN_CLIP_SERVICE, "-d", TAVRIN_SHIPPED_CLIPS});
  EXPECT_EQ(taken.exit_status, 1);
  EXPECT_EQ(taken.err,
            "tavrin-clip-service: com.korvel.Tavrin is already owned on the system bus\n");

  rig::bus_options refusing;
  // On this bus the name is free but the policy forbids owning it, so the same status 1 comes with
  // a different reason.
  refusing.service_may_own = false;
  const rig::private_bus strict(refusing);
  const rig::run_result refused =
      rig::run_program({TAVRIN_CLIP_SERVICE, "-d", TAVRIN_SHIPPED_CLIPS},
                       {{"DBUS_SYSTEM_BUS_ADDRESS=" + strict.address()}});
  // The message names the user the service runs as. The child inherits this process's user, so the
  // expected name is looked up from the effective user ID here.
  const passwd *user = getpwuid(geteuid());
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, std::string("tavrin-clip-service: the bus policy does not allow user ") +
                             user->pw_name + " to own com.korvel.Tavrin\n");
}

// Usage errors are found before the service connects: these rows run with
// no bus at all.
TEST_F(ClipService, CommandLineAsUsersExpectIt) {
  // Standard output is matched by its beginning, as the help text goes on after the usage line;
  // standard error is matched in full.
  struct case_ {
    std::vector<std::string> args;
    int exit_status;
    std::string out_starts;
    std::string err;
  };
  // Added to errors in the command line itself. The rows about a configuration file's content or
  // kind go without it, since --help would not explain those.
  const std::string hint = "\nTry 'tavrin-clip-service --help' for more information.\n";
  const std::string usage =
      "Usage: tavrin-clip-service [--config FILE] [--audio-sink BIN] [--clips-dir DIR]...\n";
  // A comment fills the first line, so the wrong key is on the second and the message must say
  // bad.conf:2: comments count when lines are numbered.
  std::ofstream(dir + "/bad.conf") << "# the sink\nsink = alsasink\n";
  std::ofstream(dir + "/bad-sink.conf") << "audio-sink = nosuchsink\n";
  // What is no configuration file, or too large a one: refused, never read
  // until it ends (a FIFO nobody writes, /dev/zero).
  ASSERT_EQ(mkfifo((dir + "/fifo.conf").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/zero.conf").c_str()), 0);
  // One byte more than 1 MiB (1048576 + 1), the smallest size that has to be refused.
  std::ofstream(dir + "/large.conf") << std::string((std::size_t{1} << 20) + 1, '#');
  // At 900001 bytes this is below the size limit, so the file is read and its one line is parsed.
  // The message then quotes the first 64 characters and gives the length, so a huge line does not
  // flood the terminal.
  std::ofstream(dir + "/long.conf") << std::string(900000, 'x') << "\n";
  const case_ cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"-d", "/x", "--help"}, 0, usage, ""},
      {{"--version"}, 0, "tavrin-clip-service " TAVRIN_VERSION "\n", ""},
      {{"--help=x"}, 2, "", "tavrin-clip-service: option --help takes no argument" + hint},
      {{"--version=2"}, 2, "", "tavrin-clip-service: option --version takes no argument" + hint},
      {{"--clips-dir"},
       2,
       "",
       "tavrin-clip-service: option --clips-dir needs a value (DIR)" + hint},
      {{"-d"}, 2, "", "tavrin-clip-service: option -d needs a value (DIR)" + hint},
      {{"--audio-sink"},
       2,
       "",
       "tavrin-clip-service: option --audio-sink needs a value (BIN)" + hint},
      {{"--config"}, 2, "", "tavrin-clip-service: option --config needs a value (FILE)" + hint},
      {{"-c", dir + "/bad.conf"},
       2,
       "",
       "tavrin-clip-service: " + dir +
           "/bad.conf:2: unknown key 'sink' (the keys are audio-sink, clips-dir and "
           "sink-idle-timeout)\n"},
      {{"-c", dir}, 2, "", "tavrin-clip-service: " + dir + ": not a regular file (a folder)\n"},
      {{"-c", dir + "/fifo.conf"},
       2,
       "",
       "tavrin-clip-service: " + dir + "/fifo.conf: not a regular file (a FIFO)\n"},
      {{"-c", dir + "/zero.conf"},
       2,
       "",
       "tavrin-clip-service: " + dir + "/zero.conf: not a regular file (a character device)\n"},
      {{"-c", dir + "/large.conf"},
       2,
       "",
       "tavrin-clip-service: " + dir +
           "/large.conf: larger than 1 MiB, more than a configuration file holds\n"},
      {{"-c", dir + "/long.conf"},
       2,
       "",
       "tavrin-clip-service: " + dir + "/long.conf:1: not a 'key = value' line: '" +
           std::string(64, 'x') + "...' (900000 bytes)\n"},
      {{"-c", dir + "/bad-sink.conf"},
       2,
       "",
       "tavrin-clip-service: " + dir +
           "/bad-sink.conf: audio-sink 'nosuchsink': no element \"nosuchsink\"\n"},
      {{"--loud"}, 2, "", "tavrin-clip-service: unknown option: --loud" + hint},
      {{"-x"}, 2, "", "tavrin-clip-service: unknown option: -x" + hint},
      {{"dir/bad\xff"},
       2,
       "",
       "tavrin-clip-service: not a clip name D-Bus can carry (valid UTF-8 without "
       "noncharacters): bad\\xff" +
           hint},
      {{"dir/non\xef\xbf\xbe"}, // U+FFFE
       2,
       "",
       "tavrin-clip-service: not a clip name D-Bus can carry (valid UTF-8 without "
       "noncharacters): non\\xef\\xbf\\xbe" +
           hint},
      {{"dir/non\xef\xb7\x90"}, // U+FDD0
       2,
       "",
       "tavrin-clip-service: not a clip name D-Bus can carry (valid UTF-8 without "
       "noncharacters): non\\xef\\xb7\\x90" +
           hint},
      {{"folder/"}, 2, "", "tavrin-clip-service: not a clip file: 'folder/'" + hint},
      {{"--audio-sink=nosuchsink"},
       2,
       "",
       "tavrin-clip-service: --audio-sink 'nosuchsink': no element \"nosuchsink\"" + hint},
      // Built as a start builds it: a sink that renders, behind raw audio.
      {{"--audio-sink=queue"},
       2,
       "",
       "tavrin-clip-service: --audio-sink 'queue': the audio sink holds no element that plays "
       "(no sink element)" +
           hint},
      {{"--audio-sink=audioconvert"},
       2,
       "",
       "tavrin-clip-service: --audio-sink 'audioconvert': the audio sink holds no element that "
       "plays (no sink element)" +
           hint},
      // An element of the core plugin, which the cross build's emulated
      // run has too (it has no jpegenc).
      {{"--audio-sink=capsfilter caps=video/x-raw ! fakesink"},
       2,
       "",
       "tavrin-clip-service: --audio-sink 'capsfilter caps=video/x-raw ! fakesink': the audio "
       "sink does not take raw audio" +
           hint},
      {{"--audio-sink", "audiotestsrc"},
       2,
       "",
       "tavrin-clip-service: --audio-sink 'audiotestsrc': it takes no input (no sink pad)" + hint},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.args));
    std::vector<std::string> argv{TAVRIN_CLIP_SERVICE};
    argv.insert(argv.end(), each.args.begin(), each.args.end());
    rig::run_options options;
    // Nothing listens at this address. A service that connected before checking its arguments
    // would report the bus instead of the expected error.
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    // Ends a run that hangs, for instance one that waits on the FIFO or keeps reading /dev/zero.
    options.time_limit = std::chrono::seconds(10);
    const rig::run_result result = rig::run_program(argv, options);
    EXPECT_EQ(result.exit_status, each.exit_status);
    EXPECT_THAT(result.out, StartsWith(each.out_starts));
    // An empty prefix matches any text, so the check above says nothing about rows that expect no
    // output. This one requires that output is there exactly when some is expected.
    EXPECT_EQ(result.out.empty(), each.out_starts.empty());
    EXPECT_EQ(result.err, each.err);
  }
}

// A terminal shows the service's lines as text, whatever a configuration
// file, an option or GStreamer's messages hold: control characters (a
// title-setting escape, a bell) and bytes that are not UTF-8 come escaped.
TEST_F(ClipService, UntrustedTextReachesStderrEscaped) {
  // ESC ] 0 ; up to the bell is the sequence that sets a terminal's title; printed raw, it would
  // take effect on the reader's terminal.
  std::ofstream(dir + "/title.conf") << "audio-sink = fakesink sync=\"\x1b]0;owned\x07\"\n";
  // The two bytes are U+009B, a control character that is valid UTF-8 and that terminals may take
  // for ESC [, so checking for valid UTF-8 would not stop it. The literal is split because a hex
  // escape takes in every hex digit that follows: in one piece, the 2 would become part of \x9b.
  std::ofstream(dir + "/csi.conf") << "audio-sink = \xc2\x9b"
                                      "2Jsink\n";
  // The rows reach stderr by different ways: a value from a configuration file, a value of an
  // option, and the name of an unknown option.
  const std::vector<std::string> cases[] = {
      {"-c", dir + "/title.conf"},
      {"-c", dir + "/csi.conf"},
      {"--audio-sink=no\x1b[2Jsink\xff"},
      {"--audio-sink=fakesink sync=\x9b\xfe"},
      {"--\x1b[2J"},
  };
  for (const std::vector<std::string> &args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::vector<std::string> argv{TAVRIN_CLIP_SERVICE};
    argv.insert(argv.end(), args.begin(), args.end());
    rig::run_options options;
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    options.time_limit = std::chrono::seconds(10);
    const rig::run_result result = rig::run_program(argv, options);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_THAT(result.err, StartsWith("tavrin-clip-service: "));
    // Looks for the first byte that is neither a newline nor printable ASCII. Everything from 0x7f
    // up counts as raw, so even valid UTF-8 beyond ASCII would be reported; the inputs hold none
    // that should be shown as it is.
    const auto raw = std::find_if(result.err.begin(), result.err.end(), [](char c) {
      // char may be signed, in which case 0x9b would compare as -101 and not as 155.
      const auto byte = static_cast<unsigned char>(c);
      return byte != '\n' && (byte < 0x20 || byte >= 0x7f);
    });
    EXPECT_EQ(raw, result.err.end()) << "a raw byte in " << ::testing::PrintToString(result.err);
  }
}

TEST_F(ClipService, ReportsFailedWritesOfHelpAndVersion) {
  // Three ways for a write to fail: on a full device, on a descriptor that is closed, and on a
  // pipe nobody reads. The last would normally kill the process with SIGPIPE, so the service must
  // survive that signal to report the error.
  const struct {
    rig::output_to out;
    const char *error;
  } outputs[] = {
      {rig::output_to::full_disk, "No space left on device"},
      {rig::output_to::closed, "Bad file descriptor"},
      {rig::output_to::broken_pipe, "Broken pipe"},
  };
  for (const char *option : {"--help", "--version"}) {
    for (const auto &each : outputs) {
      SCOPED_TRACE(std::string(option) + " into " + each.error);
      rig::run_options run;
      run.out = each.out;
      const rig::run_result result = rig::run_program({TAVRIN_CLIP_SERVICE, option}, run);
      // Status 1 sets a failed write apart from a wrong command line, which gives 2; a script that
      // saves the help text can tell that it was cut short.
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, std::string("tavrin-clip-service: write error: ") + each.error + "\n");
    }
  }
}

// The activation file as installed, but with Exec= pointing at this build:
// the first call on a bus that lists its folder starts the service.
TEST_F(ClipService, IsStartedByTheBusOnTheFirstCallAndPlays) {
  // The clip goes into a folder outside the test's own, so it has to be there before the bus
  // starts the service, and the test has to remove it itself at the end.
  const std::string clip = std::string(TAVRIN_ACTIVATION_CLIPS_DIR) + "/activated";
  copy_file(shipped("door"), clip);
  rig::bus_options activating;
  activating.service_dirs = {TAVRIN_ACTIVATION_SERVICES_DIR};
  {
    // No service is started by the test. The block makes the bus go away before the clip is
    // removed.
    const rig::private_bus own(activating);
    const std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + own.address()};
    // This call finds no owner of the name, so the bus starts the service and holds the call until
    // the service can answer. That the caller gets a normal reply is the point of the check.
    const rig::run_result result = rig::run_program({TAVRIN_CLI, "metadata"}, {env});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "{\"service\": \"com.korvel.Tavrin\", \"clips\": [{\"name\": "
                          "\"activated\", \"duration_ms\": 700}], \"playing\": null}\n");
    // Shows that the activated service stays after its first answer and can also play in the
    // environment the bus gave it.
    const rig::run_result played = rig::run_program({TAVRIN_CLI, "play", "activated"}, {env});
    EXPECT_EQ(played.exit_status, 0) << played.err;
    EXPECT_EQ(played.out, "playing activated\n");
  }
  unlink(clip.c_str());
}

} // namespace
