// Where the clip service finds its clips and how it reads them again: the
// configuration file, missing folders, SIGHUP, files changed behind its
// back, and names that need escaping on their way out.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <systemd/sd-bus.h>

#include "clip_helpers.h"
#include "owners.h"
#include "run_program.h"

namespace {

using clip_tests::copy_file;
using clip_tests::metadata;
using clip_tests::outcome;
using clip_tests::play;
using clip_tests::running_service;
using clip_tests::samples_of;
using clip_tests::shipped;
using clip_tests::stop;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ClipFolders : public clip_tests::ClipFolderTest {
protected:
  // Waits for the reload's last line.
  static std::string reload(running_service &service) {
    service.process().signal(SIGHUP);
    return service.line_with("reloaded: ");
  }
};

TEST_F(ClipFolders, AMissingFolderGetsOneWarningTheRestAreServedAndSighupServesItOnceItExists) {
  const std::string later = dir + "/later";
  copy_file(shipped("door"), dir + "/knock");
  running_service service(
      {"--audio-sink=fakesink sync=true", "-d", later, "-d", TAVRIN_SHIPPED_CLIPS, dir + "/knock"});
  EXPECT_EQ(
      service.startup_lines(),
      (std::vector<std::string>{"tavrin-clip-service: " + later + ": No such file or directory",
                                "tavrin-clip-service: serving 4 clip(s)"}));
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));

  mkdir(later.c_str(), 0700);
  copy_file(shipped("alarm"), later + "/thunder");
  EXPECT_EQ(reload(service), "tavrin-clip-service: reloaded: serving 5 clip(s)");
  const std::string json = metadata();
  EXPECT_THAT(json, HasSubstr("{\"name\": \"thunder\", \"duration_ms\": 900}"));
  // The files named on the command line are served after a reload too.
  EXPECT_THAT(json, HasSubstr("{\"name\": \"knock\", \"duration_ms\": 700}"));
  EXPECT_EQ(play("thunder"), (outcome{0, "playing thunder"}));
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
  EXPECT_EQ(stop(), (outcome{0, "stopped knock"}));
  EXPECT_THAT(service.said(), Not(Contains(HasSubstr("No such file"))));
}

// The folder that was opened stays the folder served until SIGHUP opens
// the path again: a link re-pointed meanwhile changes nothing.
TEST_F(ClipFolders, AFolderGivenAsASymbolicLinkIsTheFolderItNamedUntilSighup) {
  const std::string first = dir + "/first";
  const std::string second = dir + "/second";
  const std::string link = dir + "/clips";
  mkdir(first.c_str(), 0700);
  mkdir(second.c_str(), 0700);
  copy_file(shipped("door"), first + "/chime");
  copy_file(shipped("alarm"), second + "/chime");
  ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
  running_service service({clip_tests::raw_file_sink(sink_file), "-d", link});
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(second.c_str(), link.c_str()), 0);

  const struct {
    const char *title;
    bool reloaded;
    const char *samples;
  } cases[] = {{"re-pointed", false, "door"}, {"after SIGHUP", true, "alarm"}};
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    if (each.reloaded) {
      reload(service);
    }
    EXPECT_EQ(play("chime"), (outcome{0, "playing chime"}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished chime");
    EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of(each.samples));
  }
}

// A file rewritten in place with the same size, its modification time set
// back: what plays is what the file holds, before SIGHUP and after it.
TEST_F(ClipFolders, AClipRewrittenWithTheSameSizeAndTimePlaysItsNewSamples) {
  const std::string clip = dir + "/chime";
  const std::string door = clip_tests::read_whole_file(shipped("door"));
  std::ofstream(clip, std::ios::binary) << door;
  struct stat before {};
  ASSERT_EQ(stat(clip.c_str(), &before), 0);
  running_service service({clip_tests::raw_file_sink(sink_file), "-d", dir});
  // The alarm's samples in the door's length.
  const std::string rewritten = door.substr(0, clip_tests::wav_header_bytes) +
                                samples_of("alarm").substr(0, door.size() - 44);
  {
    std::fstream in_place(clip, std::ios::binary | std::ios::in | std::ios::out);
    in_place.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);

  for (const bool reloaded : {false, true}) {
    SCOPED_TRACE(reloaded ? "after SIGHUP" : "before SIGHUP");
    if (reloaded) {
      reload(service);
    }
    EXPECT_EQ(play("chime"), (outcome{0, "playing chime"}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished chime");
    EXPECT_EQ(clip_tests::read_whole_file(sink_file), rewritten.substr(44));
  }
}

class ConfigFile : public ClipFolders {
protected:
  void write_config(const std::string &text) const { std::ofstream(config) << text; }
  std::string config_line(const std::string &sink) const {
    // raw_file_sink gives the option; the file takes the bin description.
    return "audio-sink = " +
           clip_tests::raw_file_sink(sink).substr(std::string("--audio-sink=").size()) + "\n";
  }
  std::string config;
  std::string more;
  void SetUp() override {
    ClipFolders::SetUp();
    config = dir + ".conf";
    more = dir + "/more";
    mkdir(more.c_str(), 0700);
    copy_file(shipped("door"), more + "/knock");
  }
  void TearDown() override {
    unlink(config.c_str());
    ClipFolders::TearDown();
  }
};

// The file's sink and folders serve as the command line's would; the
// command line's --audio-sink wins over the file's.
TEST_F(ConfigFile, ChoosesTheSinkAndAddsFoldersAndTheCommandLinesSinkWins) {
  write_config("# test\n" + config_line(sink_file) + "clips-dir = " + more + "\n");
  const struct {
    const char *title;
    std::vector<std::string> args;
    std::string samples;
  } cases[] = {
      {"the file alone", {"--config", config}, samples_of("door")},
      {"with --audio-sink", {"--audio-sink=fakesink sync=true", "-c", config}, ""},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    unlink(sink_file.c_str());
    std::vector<std::string> args = each.args;
    args.insert(args.end(), {"-d", TAVRIN_SHIPPED_CLIPS});
    running_service service(args);
    EXPECT_EQ(service.startup_lines().back(), "tavrin-clip-service: serving 4 clip(s)");
    EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished knock");
    EXPECT_EQ(clip_tests::read_whole_file(sink_file), each.samples);
  }
}

TEST_F(ConfigFile, IsReadAgainOnSighupAndOneThatDoesNotParseLeavesTheLastInForce) {
  const std::string other_sink = dir + "-other.raw";
  write_config(config_line(sink_file));
  const std::string playing = dir + "/playing";
  mkdir(playing.c_str(), 0700);
  clip_tests::write_silent_wav(playing + "/long", 6); // still plays at the change
  running_service service({"--config", config, "-d", TAVRIN_SHIPPED_CLIPS, "-d", playing});
  EXPECT_EQ(play("long"), (outcome{0, "playing long"}));

  write_config(config_line(other_sink) + "clips-dir = " + more + "\n");
  EXPECT_EQ(reload(service), "tavrin-clip-service: reloaded: serving 5 clip(s)");
  EXPECT_THAT(service.said(), Contains("tavrin-clip-service: stopped long for the new audio sink"));
  EXPECT_THAT(service.said(), Contains(HasSubstr("tavrin-clip-service: playing into '")));
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished knock");
  EXPECT_EQ(clip_tests::read_whole_file(other_sink), samples_of("door"));

  write_config("clips-dir = " + more + "\nthis line is no setting\n");
  EXPECT_EQ(reload(service), "tavrin-clip-service: reloaded: serving 5 clip(s)");
  EXPECT_THAT(service.said(), Contains("tavrin-clip-service: " + config +
                                       ":2: not a 'key = value' line: 'this line is no "
                                       "setting'; keeping the configuration read before"));
  unlink(other_sink.c_str());
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished knock");
  EXPECT_EQ(clip_tests::read_whole_file(other_sink), samples_of("door"));
  unlink(other_sink.c_str());
}

// An installed service names its file; one removed by its administrator
// is no settings at all, not a service that no longer starts.
TEST_F(ConfigFile, ThatDoesNotExistIsNoSettings) {
  running_service service(
      {"--audio-sink=fakesink sync=true", "--config", dir + "/none.conf", "-d", more});
  EXPECT_EQ(service.startup_lines(),
            std::vector<std::string>{"tavrin-clip-service: serving 1 clip(s)"});
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
}

// A configuration file swapped for something that is no regular file, or
// one too large, before SIGHUP: one warning naming it, the settings read
// before stay (sink and folders), and calls are answered meanwhile.
TEST_F(ConfigFile, ThatIsNoRegularFileOrTooLargeOnSighupIsOneWarningAndTheLastStaysInForce) {
  write_config(config_line(sink_file) + "clips-dir = " + more + "\n");
  running_service service({"--config", config});
  const struct {
    const char *title;
    std::function<void()> replace;
    std::string why;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(config.c_str(), 0600), 0); },
       "not a regular file (a FIFO)"},
      {"a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", config.c_str()), 0); },
       "not a regular file (a character device)"},
      {"a folder", [&] { ASSERT_EQ(mkdir(config.c_str(), 0700), 0); },
       "not a regular file (a folder)"},
      {"2 MiB", [&] { write_config("# " + std::string(std::size_t{2} << 20, 'x') + "\n"); },
       "larger than 1 MiB, more than a configuration file holds"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    ASSERT_EQ(std::system(("rm -rf '" + config + "'").c_str()), 0);
    each.replace();
    EXPECT_EQ(reload(service), "tavrin-clip-service: reloaded: serving 1 clip(s)");
    EXPECT_THAT(service.said(), Contains("tavrin-clip-service: " + config + ": " + each.why +
                                         "; keeping the configuration read before"));
    EXPECT_EQ(std::count_if(service.said().begin(), service.said().end(),
                            [](const std::string &line) {
                              return line.find("keeping") != std::string::npos;
                            }),
              1);
    unlink(sink_file.c_str());
    EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished knock");
    EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of("door"));
    service.forget_said();
  }
  ASSERT_EQ(std::system(("rm -rf '" + config + "'").c_str()), 0);
}

// A new sink that cannot be made leaves the working one in place: one
// warning, and the next clip plays into the sink that worked.
TEST_F(ConfigFile, ASinkThatCannotBeMadeOnSighupKeepsTheWorkingSink) {
  write_config(config_line(sink_file) + "clips-dir = " + more + "\n");
  running_service service({"--config", config});
  const struct {
    const char *sink;
    const char *why;
  } cases[] = {
      {"nosuchsink", "no element \"nosuchsink\""},
      {"audiotestsrc", "it takes no input (no sink pad)"},
      {"audioconvert", "the audio sink holds no element that plays (no sink element)"},
      // Core elements only: the cross build's emulated run has no jpegenc.
      {"capsfilter caps=video/x-raw ! fakesink", "the audio sink does not take raw audio"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.sink);
    write_config(std::string("audio-sink = ") + each.sink + "\nclips-dir = " + more + "\n");
    EXPECT_EQ(reload(service), "tavrin-clip-service: reloaded: serving 1 clip(s)");
    const std::vector<std::string> warned = service.said();
    ASSERT_EQ(warned.size(), 2U) << ::testing::PrintToString(warned);
    EXPECT_THAT(warned[0], StartsWith(std::string("tavrin-clip-service: audio-sink '") + each.sink +
                                      "': " + each.why + "; still playing into '"));
    unlink(sink_file.c_str());
    EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished knock");
    EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of("door"));
    service.forget_said();
  }
}

// A short clip held in memory has its next pipeline built ahead, for the
// sink it played into: after SIGHUP to another sink it plays into the new
// one, and nothing more reaches the old.
TEST_F(ConfigFile, AfterSighupToAnotherSinkAClipInMemoryPlaysIntoTheNewSink) {
  const std::string other_sink = dir + "-other.raw";
  write_config(config_line(sink_file) + "clips-dir = " + more + "\n");
  running_service service({"--config", config});
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished knock");
  ASSERT_EQ(clip_tests::read_whole_file(sink_file), samples_of("door"));

  write_config(config_line(other_sink) + "clips-dir = " + more + "\n");
  reload(service);
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished knock");
  EXPECT_EQ(clip_tests::read_whole_file(other_sink), samples_of("door"));
  EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of("door")) << "played into the old";
  unlink(other_sink.c_str());
}

// 5,000 lines naming one folder (by its path, with a slash after it, with
// "/./" in it, through a link): it is read once, at start and on SIGHUP.
TEST_F(ConfigFile, ClipsDirLinesNamingTheSameFolderAreReadOnce) {
  for (int i = 0; i < 20; ++i) {
    copy_file(shipped("door"), more + "/knock" + std::to_string(i));
  }
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(more.c_str(), link.c_str()), 0);
  std::string text;
  const std::string spellings[] = {more, more + "/", dir + "/./more", link};
  for (int i = 0; i < 5000; ++i) {
    text += "clips-dir = " + spellings[i % 4] + "\n";
  }
  write_config(text);
  running_service service({"--audio-sink=fakesink sync=true", "--config", config});
  EXPECT_EQ(service.startup_lines().back(), "tavrin-clip-service: serving 21 clip(s)");
  // Each clip's header is read with a call of its own: once a folder.
  const long long calls_before = service.io_count("syscr");
  EXPECT_EQ(reload(service), "tavrin-clip-service: reloaded: serving 21 clip(s)");
  EXPECT_LT(service.io_count("syscr") - calls_before, 200);
  EXPECT_EQ(play("knock7"), (outcome{0, "playing knock7"}));
}

// 1,500 folders under systemd's default limit of 1,024 descriptors: all are
// served, and clips of the command line's folder and of the last folder play.
TEST_F(ConfigFile, FifteenHundredFoldersLeaveDescriptorsToPlay) {
  std::string text;
  constexpr int folders = 1500;
  for (int i = 0; i < folders; ++i) {
    const std::string folder = dir + "/f" + std::to_string(i);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::ofstream(folder + "/empty" + std::to_string(i)).close();
    text += "clips-dir = " + folder + "\n";
  }
  copy_file(shipped("alarm"), dir + "/f" + std::to_string(folders - 1) + "/last");
  write_config(text);
  running_service service({"--audio-sink=fakesink sync=true", "--config", config, "-d", more},
                          "ulimit -n 1024; ");
  EXPECT_EQ(service.startup_lines(),
            std::vector<std::string>{"tavrin-clip-service: serving " + std::to_string(folders + 2) +
                                     " clip(s)"});
  EXPECT_EQ(play("knock"), (outcome{0, "playing knock"}));
  EXPECT_EQ(play("last"), (outcome{0, "playing last"}));
  EXPECT_LT(service.open_fds(), 200);
  EXPECT_EQ(reload(service),
            "tavrin-clip-service: reloaded: serving " + std::to_string(folders + 2) + " clip(s)");
  EXPECT_EQ(play("last"), (outcome{0, "playing last"}));
  EXPECT_EQ(stop(), (outcome{0, "stopped last"}));
}

// A clip file replaced by one of another length: after SIGHUP the metadata
// gives the new length, whether the header gave it or its decode did.
TEST_F(ClipFolders, AClipReplacedByOneOfAnotherLengthHasTheNewLengthAfterSighup) {
  copy_file(shipped("door"), dir + "/chime");
  running_service service({clip_tests::raw_file_sink(sink_file), "-d", dir});
  EXPECT_EQ(clip_tests::listed(metadata(), "chime"), "{\"name\": \"chime\", \"duration_ms\": 700}");
  EXPECT_EQ(play("chime"), (outcome{0, "playing chime"}));
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished chime");
  // Another file in its place, as an editor or a copy leaves it.
  copy_file(shipped("alarm"), dir + "/chime.new");
  ASSERT_EQ(rename((dir + "/chime.new").c_str(), (dir + "/chime").c_str()), 0);
  reload(service);
  EXPECT_EQ(clip_tests::listed(metadata(), "chime"), "{\"name\": \"chime\", \"duration_ms\": 900}");
  unlink(sink_file.c_str());
  EXPECT_EQ(play("chime"), (outcome{0, "playing chime"}));
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished chime");
  EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of("alarm"));
}

// A name served from two sources is listed once, and the first source's
// clip plays: a CLIP-FILE before the folders, a folder before the next.
TEST_F(ClipFolders, ANameServedTwiceIsListedOnceAndTheFirstSourcesSamplesPlay) {
  const std::string first = dir + "/first";
  const std::string second = dir + "/second";
  mkdir(first.c_str(), 0700);
  mkdir(second.c_str(), 0700);
  copy_file(shipped("door"), first + "/chime");
  copy_file(shipped("alarm"), second + "/chime");
  const struct {
    const char *title;
    std::vector<std::string> sources;
    const char *samples;
  } cases[] = {
      {"two folders", {"-d", first, "-d", second}, "door"},
      {"two folders the other way", {"-d", second, "-d", first}, "alarm"},
      {"a clip file and a folder", {"-d", first, second + "/chime"}, "alarm"},
  };
  for (const auto &each : cases) {
    SCOPED_TRACE(each.title);
    std::vector<std::string> args{clip_tests::raw_file_sink(sink_file)};
    args.insert(args.end(), each.sources.begin(), each.sources.end());
    running_service service(args);
    const std::string json = metadata();
    EXPECT_EQ(json.find("\"chime\""), json.rfind("\"chime\"")) << json;
    unlink(sink_file.c_str());
    EXPECT_EQ(play("chime"), (outcome{0, "playing chime"}));
    EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished chime");
    EXPECT_EQ(clip_tests::read_whole_file(sink_file), samples_of(each.samples));
  }
}

// Names are shown escaped in every log line, written escaped in the JSON
// while they play, and cut on a character boundary in error replies.
TEST_F(ClipFolders, OddNamesAreEscapedInEveryLineAndInTheMetadataWhileTheyPlay) {
  copy_file(shipped("door"), dir + "/nl\nforged");
  copy_file(shipped("intro"), dir + "/say \"hi\" \\");
  running_service service({"--audio-sink=fakesink sync=true", "-d", dir});
  EXPECT_EQ(play("nl\nforged"), (outcome{0, "playing nl\nforged"}));
  EXPECT_EQ(service.line_with("finished"), "tavrin-clip-service: finished nl\\x0aforged");

  EXPECT_EQ(play("say \"hi\" \\"), (outcome{0, "playing say \"hi\" \\"}));
  const std::string json = metadata();
  EXPECT_THAT(json,
              HasSubstr("\"playing\": {\"clip\": \"say \\\"hi\\\" \\\\\", \"position_ms\": "));
  EXPECT_THAT(json, HasSubstr(", \"duration_ms\": 1200}}"));
  EXPECT_EQ(stop(), (outcome{0, "stopped say \"hi\" \\"}));
}

// A reply the bus cannot carry is never sent: the caller would wait for its
// time-out, so these calls wait 5 s at most.
TEST_F(ClipFolders, ALongUnknownNameOfManyByteCharactersIsCutWholeInTheReply) {
  running_service service({"--audio-sink=fakesink sync=true", "-d", TAVRIN_SHIPPED_CLIPS});
  const owned<sd_bus> connection = rig::open_system_bus();
  sd_bus *bus = connection.get();
  const struct {
    const char *character;
    std::size_t lead; // ASCII bytes before them, so that the cut falls inside one
  } cases[] = {{"\xc3\xa9", 1}, {"\xe2\x82\xac", 0}, {"\xf0\x9f\x94\x94", 1}};
  for (const auto &each : cases) {
    std::string name(each.lead, 'x');
    while (name.size() < 100) {
      name += each.character;
    }
    SCOPED_TRACE(name);
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ASSERT_GE(sd_bus_message_new_method_call(bus, &call, "com.korvel.Tavrin", "/com/korvel/Tavrin",
                                             "com.korvel.Tavrin", "StartPlayingClip"),
              0);
    ASSERT_GE(sd_bus_message_append(call, "s", name.c_str()), 0);
    EXPECT_LT(sd_bus_call(bus, call, 5'000'000, &error, &reply), 0);
    EXPECT_STREQ(error.name, "com.korvel.Tavrin.Error.UnknownClip");
    const std::string text = error.message != nullptr ? error.message : "";
    EXPECT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr)) << text;
    EXPECT_THAT(text, HasSubstr("...' (" + std::to_string(name.size()) + " bytes)"));
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
  }
}

} // namespace
