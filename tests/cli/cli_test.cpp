// The tavrin command as a user runs it, against the fake service.
#include <gmock/gmock.h>

#include <cerrno>
#include <string>
#include <vector>

#include "clip_strings.h"
#include "rig.h"
#include "run_program.h"
#include "tavrin.h"

namespace {

using rig::output_to;
using rig::received_call;
using rig::run_options;
using rig::run_result;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

run_result run_tavrin(const std::vector<std::string> &args, const run_options &options = {}) {
  std::vector<std::string> argv{TAVRIN_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  return rig::run_program(argv, options);
}

std::string usage_error(const std::string &first_line) {
  return "tavrin: " + first_line + "\nTry 'tavrin --help' for more information.\n";
}

const std::string options_help = "Options:\n"
                                 "  -h, --help           show this help and exit\n"
                                 "      --version        show the version and exit\n"
                                 "      --timeout SECONDS\n"
                                 "                       wait at most SECONDS (fractions allowed) "
                                 "for the\n"
                                 "                       answer; SYSTEMD_BUS_TIMEOUT does the "
                                 "same\n";

const std::string full_help =
    "Usage: tavrin [OPTION]... COMMAND [ARGUMENT]\n"
    "\n"
    "Drives the clip service (com.korvel.Tavrin) on the D-Bus system bus.\n"
    "\n"
    "Commands:\n"
    "  metadata             print the clip service's metadata text\n"
    "  play CLIP            start playing CLIP and print the service's reply\n"
    "  stop [CLIP]          stop playing (only CLIP, if given) and print the reply\n"
    "  help [COMMAND]       show help for all commands or one\n"
    "\n" +
    options_help +
    "\n"
    "Exit status: 0 on success, 1 when the call failed, 2 on a usage error.\n"
    "The bus is the system bus, or DBUS_SYSTEM_BUS_ADDRESS when set.\n";

const std::string play_help =
    "Usage: tavrin play [OPTION]... CLIP\n"
    "\n"
    "Start playing CLIP and print the service's reply.\n"
    "\n"
    "Calls StartPlayingClip with CLIP exactly as given.  CLIP must be a string\n"
    "the bus can carry: valid UTF-8 without noncharacters.  Use '--' before a\n"
    "CLIP that starts with '-'.\n"
    "\n" +
    options_help;

class Cli : public rig::service_test {};

TEST_F(Cli, PrintsResultsOnStdoutAndExitsZero) {
  struct case_ {
    std::vector<std::string> args;
    const char *member;
    const char *reply;
    received_call sent;
  };
  const case_ cases[] = {
      {{"metadata"}, "GetMetadata", "{\"clips\": []}", {"GetMetadata", "", ""}},
      {{"play", "intro"}, "StartPlayingClip", "playing intro", {"StartPlayingClip", "s", "intro"}},
      {{"play", "two words ünïcødé 🎬"},
       "StartPlayingClip",
       "ok",
       {"StartPlayingClip", "s", "two words ünïcødé 🎬"}},
      {{"stop"}, "StopPlayingClip", "stopped", {"StopPlayingClip", "s", ""}},
      {{"stop", "intro"}, "StopPlayingClip", "stopped intro", {"StopPlayingClip", "s", "intro"}},
      {{"play", "intro"}, "StartPlayingClip", "", {"StartPlayingClip", "s", "intro"}},
      {{"play", "--", "-x"}, "StartPlayingClip", "playing -x", {"StartPlayingClip", "s", "-x"}},
      {{"stop", "--", "--help"}, "StopPlayingClip", "ok", {"StopPlayingClip", "s", "--help"}},
      {{"play", "intro", "--timeout", "5"},
       "StartPlayingClip",
       "ok",
       {"StartPlayingClip", "s", "intro"}},
      {{"--timeout=2.5", "stop", "x"}, "StopPlayingClip", "ok", {"StopPlayingClip", "s", "x"}},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.args));
    rig::service().reset();
    rig::service().behave(each.member, "reply", each.reply);
    const run_result result = run_tavrin(each.args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, std::string(each.reply) + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(rig::service().received(), ElementsAre(each.sent));
  }
}

TEST_F(Cli, SaysEachFailureInOneTrueLineAndExitsOne) {
  const std::string missing = "unix:path=" + rig::bus().directory() + "/missing";
  const std::string at_missing = "DBUS_SYSTEM_BUS_ADDRESS=" + missing;
  const std::string no_socket =
      "tavrin: Failed to connect to system bus: No such file or directory "
      "(" +
      at_missing + ")\n";
  struct case_ {
    const char *title;
    std::vector<std::string> args;
    const char *member;
    const char *mode;
    const char *a;
    const char *b;
    std::vector<std::string> env;
    std::string err;
  };
  const case_ cases[] = {
      {"service error",
       {"play", "x"},
       "StartPlayingClip",
       "error",
       "com.korvel.Tavrin.Error.UnknownClip",
       "no clip named 'x'",
       {},
       "tavrin: no clip named 'x'\n"},
      {"error without a message",
       {"stop"},
       "StopPlayingClip",
       "error-no-message",
       "com.korvel.Tavrin.Error.Mute",
       "",
       {},
       "tavrin: Input/output error\n"},
      {"unreadable reply to play",
       {"play", "x"},
       "StartPlayingClip",
       "wrong-type",
       "",
       "",
       {},
       "tavrin: Failed to parse string from message: No such device or address\n"},
      {"unreadable metadata",
       {"metadata"},
       "GetMetadata",
       "no-args",
       "",
       "",
       {},
       "tavrin: Failed to parse string from message: No such device or address\n"},
      {"metadata error reply",
       {"metadata"},
       "GetMetadata",
       "error",
       "com.korvel.Tavrin.Error.Busy",
       "busy",
       {},
       "tavrin: the clip service (com.korvel.Tavrin) did not send its metadata\n"},
      {"missing bus socket, play", {"play", "x"}, "", "", "", "", {at_missing}, no_socket},
      {"missing bus socket, metadata", {"metadata"}, "", "", "", "", {at_missing}, no_socket},
      {"garbage address",
       {"stop"},
       "",
       "",
       "",
       "",
       {"DBUS_SYSTEM_BUS_ADDRESS=garbage"},
       "tavrin: Failed to connect to system bus: Connection refused "
       "(DBUS_SYSTEM_BUS_ADDRESS=garbage)\n"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.title);
    rig::service().reset();
    if (*each.member != '\0') {
      rig::service().behave(each.member, each.mode, each.a, each.b);
    }
    const run_result result = run_tavrin(each.args, {each.env});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, each.err);
  }
}

TEST_F(Cli, SaysWhenNobodyProvidesTheServiceWithoutBlamingIt) {
  rig::service().stop();
  const run_result play = run_tavrin({"play", "intro"});
  EXPECT_EQ(play.exit_status, 1);
  EXPECT_EQ(play.err,
            "tavrin: The name com.korvel.Tavrin was not provided by any .service files\n");
  const run_result metadata = run_tavrin({"metadata"});
  EXPECT_EQ(metadata.exit_status, 1);
  EXPECT_EQ(metadata.out, "");
  EXPECT_EQ(metadata.err,
            "tavrin: the clip service is not running: nobody owns com.korvel.Tavrin on the bus\n");
}

TEST_F(Cli, TimeoutBoundsACallThatIsNeverAnswered) {
  struct case_ {
    std::vector<std::string> args;
    const char *member;
    const char *err;
  };
  const case_ cases[] = {
      {{"--timeout", "1", "play", "intro"}, "StartPlayingClip", "tavrin: Connection timed out\n"},
      {{"stop", "--timeout=0.5"}, "StopPlayingClip", "tavrin: Connection timed out\n"},
      {{"metadata", "--timeout", "1"},
       "GetMetadata",
       "tavrin: the clip service (com.korvel.Tavrin) did not send its metadata\n"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.args));
    rig::service().reset();
    rig::service().behave(each.member, "hold");
    const run_result result = run_tavrin(each.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, each.err);
    EXPECT_GE(result.seconds, 0.4);
    EXPECT_LT(result.seconds, 5.0); // sd-bus's own default is 25 s
  }
}

TEST_F(Cli, ReportsAFailedWriteOnceAndExitsOne) {
  struct output_case {
    output_to out;
    const char *reason;
  };
  const output_case outputs[] = {
      {output_to::full_disk, "No space left on device"},
      {output_to::closed, "Bad file descriptor"},
      {output_to::broken_pipe, "Broken pipe"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"metadata"}, {"play", "intro"}, {"stop"}, {"--version"}, {"--help"}, {"help", "play"},
  };
  for (const output_case &output : outputs) {
    for (const std::vector<std::string> &args : commands) {
      SCOPED_TRACE(::testing::PrintToString(args) + " writing into " + output.reason);
      rig::service().reset();
      run_options options;
      options.out = output.out;
      const run_result result = run_tavrin(args, options);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, std::string("tavrin: write error: ") + output.reason + "\n");
    }
  }
}

TEST_F(Cli, RejectsBadUsageWithAHintAndSendsNothing) {
  struct case_ {
    std::vector<std::string> args;
    const char *first_line;
  };
  const case_ cases[] = {
      {{}, "missing command"},
      {{"rewind"}, "unknown command: rewind"},
      {{"--frobnicate"}, "unknown option: --frobnicate"},
      {{"play", "--bogus"}, "unknown option: --bogus"},
      {{"play", "intro", "-x"}, "unknown option: -x"},
      {{"play", "-x"}, "unknown option: -x"},
      {{"play"}, "missing argument: CLIP"},
      {{"play", "a", "b"}, "unexpected argument: b"},
      {{"stop", "a", "b"}, "unexpected argument: b"},
      {{"metadata", "all"}, "unexpected argument: all"},
      {{"help", "rewind"}, "unknown command: rewind"},
      {{"help", "play", "stop"}, "unexpected argument: stop"},
      {{"--help", "rewind"}, "unknown command: rewind"},
      {{"--timeout"}, "option requires an argument: --timeout"},
      {{"play", "intro", "--timeout"}, "option requires an argument: --timeout"},
      {{"--timeout", "0", "stop"}, "invalid time-out (a positive number of seconds): 0"},
      {{"--timeout", "-1", "stop"}, "invalid time-out (a positive number of seconds): -1"},
      {{"--timeout=soon", "stop"}, "invalid time-out (a positive number of seconds): soon"},
      {{"--timeout=", "stop"}, "invalid time-out (a positive number of seconds): "},
      {{"--timeout=nan", "stop"}, "invalid time-out (a positive number of seconds): nan"},
      {{"--timeout=inf", "stop"}, "invalid time-out (a positive number of seconds): inf"},
      {{"--timeout=1s", "stop"}, "invalid time-out (a positive number of seconds): 1s"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.first_line);
    const run_result result = run_tavrin(each.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usage_error(each.first_line));
  }
  EXPECT_THAT(rig::service().received(), IsEmpty());
}

// The bus's own string rules, checked before anything is sent: every clip the
// command refuses is one the library would get -EINVAL for, and the others
// arrive as they are.
TEST_F(Cli, RefusesClipsTheBusCannotCarryExactlyAsTheBusDoes) {
  const std::string refused =
      usage_error("the clip name is not a string the bus can carry (valid UTF-8 without "
                  "noncharacters)");
  for (const rig::clip_string &each : rig::clip_strings) {
    SCOPED_TRACE(each.title);
    rig::service().reset();
    const run_result result = run_tavrin({"play", each.text});
    if (each.carried) {
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, std::string(each.text) + "\n");
      EXPECT_THAT(rig::service().received(),
                  ElementsAre(received_call{"StartPlayingClip", "s", each.text}));
    } else {
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.err, refused);
      EXPECT_THAT(rig::service().received(), IsEmpty());
    }
    // The library, which leaves the check to sd-bus, draws the same line.
    char *response = nullptr;
    const int status = tavrin_play_clip(each.text, &response);
    std::free(response);
    EXPECT_EQ(status == -EINVAL, !each.carried);
  }
}

TEST_F(Cli, EscapesControlCharactersFromTheServiceOnlyOnATerminal) {
  const std::string reply = "\x1b[31mred\x1b[0m\tand\nnext \xc2\x9b end\r";
  const std::string escaped_out = "\\x1b[31mred\\x1b[0m\tand\nnext \\u009b end\\x0d\n";
  const std::string error = "bad\x1b]0;title\x07\nline";
  const std::string escaped_err = "tavrin: bad\\x1b]0;title\\x07\\x0aline\n";
  struct case_ {
    const char *title;
    output_to out;
    output_to err;
    std::string expected_out;
    std::string expected_err;
  };
  const case_ cases[] = {
      {"into files", output_to::file, output_to::file, reply + "\n", "tavrin: " + error + "\n"},
      {"stdout on a terminal", output_to::terminal, output_to::file, escaped_out,
       "tavrin: " + error + "\n"},
      {"stderr on a terminal", output_to::file, output_to::terminal, reply + "\n", escaped_err},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.title);
    run_options options;
    options.out = each.out;
    options.err = each.err;
    rig::service().reset();
    rig::service().behave("StartPlayingClip", "reply", reply);
    const run_result played = run_tavrin({"play", "intro"}, options);
    EXPECT_EQ(played.exit_status, 0);
    EXPECT_EQ(played.out, each.expected_out);
    rig::service().behave("StopPlayingClip", "error", "com.korvel.Tavrin.Error.Odd", error);
    const run_result stopped = run_tavrin({"stop"}, options);
    EXPECT_EQ(stopped.exit_status, 1);
    EXPECT_EQ(stopped.err, each.expected_err);
  }
}

TEST_F(Cli, ExplainsItselfOnStdoutTheSameWayEveryWayItIsAsked) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"--timeout", "1", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const run_result result = run_tavrin(args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, full_help);
    EXPECT_EQ(result.err, "");
  }
  const run_result play = run_tavrin({"help", "play"});
  EXPECT_EQ(play.out, play_help);
  for (const char *command : {"metadata", "play", "stop", "help"}) {
    SCOPED_TRACE(command);
    const run_result by_help = run_tavrin({"help", command});
    EXPECT_EQ(by_help.exit_status, 0);
    EXPECT_THAT(by_help.out, ::testing::StartsWith(std::string("Usage: tavrin ") + command));
    for (const std::vector<std::string> &args : {std::vector<std::string>{command, "--help"},
                                                 {command, "-h"},
                                                 {"--help", command},
                                                 {command, "intro", "--help"}}) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const run_result result = run_tavrin(args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, by_help.out);
    }
  }
  const run_result version = run_tavrin({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "tavrin " TAVRIN_VERSION "\n");
  EXPECT_THAT(rig::service().received(), IsEmpty());
}

} // namespace
