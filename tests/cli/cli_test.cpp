// The tavrin command against the fake service: outputs and exit statuses.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rig.h"

extern char **environ;

namespace {

using rig::received_call;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct run_result {
  int exit_status;
  std::string out;
  std::string err;
};

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs tavrin with `args`; `env` entries (NAME=VALUE) replace the inherited ones.
run_result run_tavrin(const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {}) {
  const std::string dir = rig::bus().directory();
  const std::string out_path = dir + "/cli.out", err_path = dir + "/cli.err";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> argv_text{TAVRIN_CLI};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  argv_text = rig::target_command(argv_text);
  std::vector<char *> argv;
  for (std::string &each : argv_text) {
    argv.push_back(each.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> env_text = env;
  for (char **each = environ; *each != nullptr; ++each) {
    const std::string entry = *each;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string &given : env) {
      replaced = replaced || given.compare(0, name.size() + 1, name + "=") == 0;
    }
    if (!replaced) {
      env_text.push_back(entry);
    }
  }
  std::vector<char *> envp;
  for (std::string &each : env_text) {
    envp.push_back(each.data());
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int r = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (r != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return {-1, "", ""};
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run_result result{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                    slurp(out_path), slurp(err_path)};
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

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
      {{"play", "intro"}, "StartPlayingClip", "", {"StartPlayingClip", "s", "intro"}},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.args[0] + " answered with '" + each.reply + "'");
    rig::service().reset();
    rig::service().behave(each.member, "reply", each.reply);
    const run_result result = run_tavrin(each.args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, std::string(each.reply) + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(rig::service().received(), ElementsAre(each.sent));
  }
}

TEST_F(Cli, ReportsFailuresOnStderrAndExitsOne) {
  struct case_ {
    const char *title;
    std::vector<std::string> args;
    const char *member;
    const char *mode;
    const char *a;
    const char *b;
    std::string err;
  };
  const case_ cases[] = {
      {"service error",
       {"play", "x"},
       "StartPlayingClip",
       "error",
       "com.korvel.Tavrin.Error.UnknownClip",
       "no clip named 'x'",
       "tavrin: no clip named 'x'\n"},
      {"error without a message",
       {"stop"},
       "StopPlayingClip",
       "error-no-message",
       "com.korvel.Tavrin.Error.Mute",
       "",
       "tavrin: Input/output error\n"},
      {"unreadable reply",
       {"play", "x"},
       "StartPlayingClip",
       "wrong-type",
       "",
       "",
       "tavrin: Failed to parse string from message: No such device or address\n"
       "tavrin: Operation not permitted\n"},
      {"metadata error",
       {"metadata"},
       "GetMetadata",
       "error",
       "com.korvel.Tavrin.Error.Busy",
       "busy",
       "tavrin: the clip service sent no metadata\n"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.title);
    rig::service().reset();
    rig::service().behave(each.member, each.mode, each.a, each.b);
    const run_result result = run_tavrin(each.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, each.err);
  }
}

TEST_F(Cli, SaysWhenNobodyProvidesTheService) {
  rig::service().stop();
  const run_result result = run_tavrin({"play", "intro"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "tavrin: The name com.korvel.Tavrin was not provided by any .service files\n");
}

TEST_F(Cli, SaysWhenThereIsNoBus) {
  const std::string missing = "unix:path=" + rig::bus().directory() + "/missing";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"stop"}, std::vector<std::string>{"metadata"}}) {
    SCOPED_TRACE(args[0]);
    const run_result result = run_tavrin(args, {"DBUS_SYSTEM_BUS_ADDRESS=" + missing});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err,
                StartsWith("tavrin: Failed to connect to system bus: No such file or directory\n"));
  }
}

TEST_F(Cli, RejectsBadUsageWithAHintAndExitsTwo) {
  struct case_ {
    std::vector<std::string> args;
    const char *first_line;
  };
  const case_ cases[] = {
      {{}, "tavrin: missing command"},
      {{"rewind"}, "tavrin: unknown command: rewind"},
      {{"--frobnicate"}, "tavrin: unknown option: --frobnicate"},
      {{"play"}, "tavrin: missing argument: CLIP"},
      {{"play", "a", "b"}, "tavrin: unexpected argument: b"},
      {{"stop", "now"}, "tavrin: unexpected argument: now"},
      {{"metadata", "all"}, "tavrin: unexpected argument: all"},
      {{"help", "rewind"}, "tavrin: unknown command: rewind"},
      {{"play", "bad \xff\xfe utf-8"}, "tavrin: the clip name is not valid UTF-8"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.first_line);
    const run_result result = run_tavrin(each.args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              std::string(each.first_line) + "\nTry 'tavrin --help' for more information.\n");
  }
  EXPECT_THAT(rig::service().received(), IsEmpty());
}

TEST_F(Cli, ExplainsItselfOnStdout) {
  const run_result usage = run_tavrin({"--help"});
  EXPECT_EQ(usage.exit_status, 0);
  for (const char *command : {"metadata", "play CLIP", "stop", "help [COMMAND]"}) {
    EXPECT_THAT(usage.out, HasSubstr(std::string("\n  ") + command));
  }
  const run_result one = run_tavrin({"help", "play"});
  EXPECT_EQ(one.exit_status, 0);
  EXPECT_THAT(one.out, StartsWith("Usage: tavrin play CLIP\n"));
  const run_result version = run_tavrin({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "tavrin " TAVRIN_VERSION "\n");
  EXPECT_THAT(rig::service().received(), IsEmpty());
}

} // namespace
