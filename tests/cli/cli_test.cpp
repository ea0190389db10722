// The tavrin command as a user runs it, against the fake service.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "clip_strings.h"
#include "rig.h"
#include "run_program.h"
#include "tavrin.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn below, so that the
// child sees the same environment, bus address included.
extern char **environ;

namespace {

using rig::output_to;
using rig::received_call;
using rig::run_options;
using rig::run_result;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// TAVRIN_CLI goes first as argv[0]; `args` holds just what a user would type after the command's
// name.
run_result run_tavrin(const std::vector<std::string> &args, const run_options &options = {}) {
  std::vector<std::string> argv{TAVRIN_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  return rig::run_program(argv, options);
}

// A usage error is two lines: the given one and a fixed hint. The tests compare all of stderr with
// it, so any extra output fails them.
std::string usage_error(const std::string &first_line) {
  return "tavrin: " + first_line + "\nTry 'tavrin --help' for more information.\n";
}

// The commands that call the service, each with the member it calls.
struct bus_command {
  // Words after the program name; tests add options before or after them.
  std::vector<std::string> args;
  const char *member;
};
// The order matters: the hung-up terminal test picks entries 0 and 2 by index.
const bus_command bus_commands[] = {
    {{"play", "intro"}, "StartPlayingClip"},
    {{"stop"}, "StopPlayingClip"},
    {{"metadata"}, "GetMetadata"},
};

// The end of a bus address unfit for a terminal: a control sequence, a line
// break and a lead byte that nothing completes.  An error line names the
// address as it shows text from outside: like this.  In the line only ")"
// follows the lead byte, at the end of the text tavrin builds: a read past
// that shows under AddressSanitizer.
const std::string unfit_address_end = "\x1b[2J\n\xe2";
// Each unfit byte becomes \xNN by itself, while the printable "[2J" after the escape byte stays as
// it is.
const std::string unfit_address_end_shown = "\\x1b[2J\\x0a\\xe2";

// A port on the loopback interface that nobody listens on (taken from the
// kernel and given back).
int closed_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which asks the kernel to pick a free one at bind; getsockname then reads
  // back which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0;
  // Closed before the result is looked at, so the descriptor is released on the throwing path as
  // well.
  close(fd);
  if (!bound) {
    throw rig::rig_error("no free loopback port");
  }
  // The kernel reports the port in network byte order, and the address string needs its decimal
  // value in host order.
  return ntohs(address.sin_port);
}

// A socket that answers like a web server: the first two lines of its
// answer to the authentication are not "OK", so sd-bus gives up with EPERM.
// Each connection is read until the client closes it, so that none ends in
// a reset.  It serves from a child process: environment changes in other
// tests need this one to stay single-threaded.
class not_a_bus {
public:
  explicit not_a_bus(const std::string &path) : path_(path) {
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminator. Stopping one byte short of the array leaves the last zero of
    // the cleared structure in place as one.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // Listening starts before the fork, so a client can connect as soon as the constructor
    // returns: the kernel queues it until the child accepts.
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 8) != 0) {
      throw rig::rig_error("cannot listen on " + path);
    }
    server_ = fork();
    if (server_ == 0) {
      // The destructor does not run if the test process is killed; this makes the kernel end the
      // child in that case too.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Clients are served one after another, each until it closes its end. The loop is left when
      // accept4 fails.
      for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        static const char answer[] = "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        char buffer[256];
        bool answered = false;
        // The answer goes out after the first bytes arrive, and once per connection: `answered`
        // stays true after a successful write, and later reads just drain the socket.
        while (read(client, buffer, sizeof buffer) > 0) {
          answered = answered || write(client, answer, sizeof answer - 1) > 0;
        }
        close(client);
      }
      // _exit skips the exit handlers and the stdio buffers that the fork copied from the test
      // process, whose output would otherwise appear twice.
      _exit(0);
    }
    // The child has its own copy of the listening socket, so closing this one does not stop the
    // server.
    close(listener);
    if (server_ < 0) {
      throw rig::rig_error("cannot fork a server");
    }
  }
  ~not_a_bus() {
    // The child is killed and then reaped, so that no zombie is left behind; a wait interrupted by
    // a signal is started again.
    kill(server_, SIGKILL);
    while (waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Closing a Unix socket leaves its file in place, so it is removed by name.
    unlink(path_.c_str());
  }
  // A copy would kill and reap the same process a second time, when its number may already belong
  // to another.
  not_a_bus(const not_a_bus &) = delete;
  not_a_bus &operator=(const not_a_bus &) = delete;

private:
  std::string path_;
  pid_t server_ = -1;
};

class Cli : public rig::service_test {};

// Every row is a successful call: the reply and a newline on stdout, nothing on stderr, and one
// call received with the expected member, signature and argument.
TEST_F(Cli, PrintsResultsOnStdoutAndExitsZero) {
  struct case_ {
    std::vector<std::string> args;
    const char *member;
    const char *reply;
    received_call sent;
  };
  // The rows also fix the command line's grammar: "--" turns "-x" and "--help" into clip names,
  // options may stand before or after the command, and ".5", "3." and 1000000000 are valid
  // time-outs. A stop without a clip sends the empty string.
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
      {{"--timeout=.5", "stop", "x"}, "StopPlayingClip", "ok", {"StopPlayingClip", "s", "x"}},
      {{"--timeout=3.", "stop", "x"}, "StopPlayingClip", "ok", {"StopPlayingClip", "s", "x"}},
      {{"--timeout=1000000000", "metadata"}, "GetMetadata", "ok", {"GetMetadata", "", ""}},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.args));
    // ElementsAre below wants exactly one call, so calls recorded for the previous row must be
    // gone.
    rig::service().reset();
    rig::service().behave(each.member, "reply", each.reply);
    const run_result result = run_tavrin(each.args);
    EXPECT_EQ(result.exit_status, 0);
    // The newline is added to an empty reply too: the row whose reply is "" expects a single "\n".
    EXPECT_EQ(result.out, std::string(each.reply) + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(rig::service().received(), ElementsAre(each.sent));
  }
}

// The library hands GetMetadata's failure back without a reason and the
// others with one; whichever command met a fault, the user reads the same
// line about it.
TEST_F(Cli, SaysEachFailureInOneTrueLineWhicheverCommandMetIt) {
  const std::string missing = "unix:path=" + rig::bus().directory() + "/missing";
  const std::string not_bus_path = rig::bus().directory() + "/not-a-bus";
  const not_a_bus web_server(not_bus_path);
  const std::string closed_port = "tcp:host=127.0.0.1,port=" + std::to_string(closed_tcp_port());
  const bool emulated = rig::target_command({TAVRIN_CLI}).size() > 1;
  const std::string refused_silently =
      "tavrin: the clip service refused the call without a message (Input/output error)\n";
  const std::string unreadable =
      "tavrin: Failed to parse string from message: No such device or address\n";
  struct case_ {
    const char *title;
    const char *mode; // how the service answers each command's call
    const char *a;
    const char *b;
    std::string address; // DBUS_SYSTEM_BUS_ADDRESS, when not the rig's bus
    std::string err;
  };
  const case_ cases[] = {
      {"service error", "error", "com.korvel.Tavrin.Error.Busy", "busy", "", "tavrin: busy\n"},
      {"error with an empty message", "error", "com.korvel.Tavrin.Error.Mute", "", "",
       refused_silently},
      {"error without a message", "error-no-message", "com.korvel.Tavrin.Error.Mute", "", "",
       refused_silently},
      {"reply of the wrong type", "wrong-type", "", "", "", unreadable},
      {"reply without arguments", "no-args", "", "", "", unreadable},
      {"missing bus socket", "", "", "", missing,
       "tavrin: Failed to connect to system bus: No such file or directory "
       "(DBUS_SYSTEM_BUS_ADDRESS=" +
           missing + ")\n"},
      {"garbage address", "", "", "", "garbage",
       "tavrin: Failed to connect to system bus: the address is malformed "
       "(DBUS_SYSTEM_BUS_ADDRESS=garbage)\n"},
      // sd-bus connects to TCP and authenticates after the open returned.
      // Under qemu-user, which reads a socket's SO_ERROR as 0, sd-bus never
      // learns that the connect failed: only the time-out ends the command.
      {"nobody listening on the TCP port", "", "", "", closed_port,
       (emulated ? "tavrin: Connection timed out: no answer from the bus within 1 s "
                 : "tavrin: Failed to connect to system bus: Connection reset by peer ") +
           std::string("(DBUS_SYSTEM_BUS_ADDRESS=") + closed_port + ")\n"},
      {"a socket that is not a bus", "", "", "", "unix:path=" + not_bus_path,
       "tavrin: Failed to connect to system bus: Operation not permitted "
       "(DBUS_SYSTEM_BUS_ADDRESS=unix:path=" +
           not_bus_path + ")\n"},
      // Both ways to that line: the library's own failure to connect, and
      // the command's connection of its own after a failed call (sd-bus
      // skips the key x, which it does not know).
      {"missing bus socket, an address unfit for a terminal", "", "", "",
       missing + unfit_address_end,
       "tavrin: Failed to connect to system bus: No such file or directory "
       "(DBUS_SYSTEM_BUS_ADDRESS=" +
           missing + unfit_address_end_shown + ")\n"},
      {"nobody listening on the TCP port, an address unfit for a terminal", "", "", "",
       closed_port + ",x=" + unfit_address_end,
       (emulated ? "tavrin: Connection timed out: no answer from the bus within 1 s "
                 : "tavrin: Failed to connect to system bus: Connection reset by peer ") +
           std::string("(DBUS_SYSTEM_BUS_ADDRESS=") + closed_port +
           ",x=" + unfit_address_end_shown + ")\n"},
  };
  for (const case_ &each : cases) {
    for (const bus_command &command : bus_commands) {
      SCOPED_TRACE(std::string(each.title) + ", " + ::testing::PrintToString(command.args));
      rig::service().reset();
      if (*each.mode != '\0') {
        rig::service().behave(command.member, each.mode, each.a, each.b);
      }
      run_options options;
      if (!each.address.empty()) {
        options.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + each.address};
      }
      std::vector<std::string> args = command.args;
      args.emplace_back("--timeout=1");
      const run_result result = run_tavrin(args, options);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, each.err);
    }
  }
}

TEST_F(Cli, SaysWhichBusItTriedWhenNoAddressIsSet) {
  struct stat ignored {};
  // lstat does not follow links, so even a dangling link at this path skips the test: the cautious
  // choice where a call could reach a real service.
  if (lstat("/run/dbus/system_bus_socket", &ignored) == 0) {
    GTEST_SKIP() << "this machine has a system bus socket, and no test may call the real bus";
  }
  for (const bus_command &command : bus_commands) {
    SCOPED_TRACE(::testing::PrintToString(command.args));
    run_options options;
    // An entry without '=' carries no value: the variable has to be absent in the child, or the
    // expected line could not name the default bus.
    options.env = {"DBUS_SYSTEM_BUS_ADDRESS"};
    const run_result result = run_tavrin(command.args, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "tavrin: Failed to connect to system bus: No such file or directory "
                          "(the default system bus, unix:path=/run/dbus/system_bus_socket)\n");
  }
}

// sd-bus's "Connection refused" for an address with no transport, and its
// "Invalid argument" for one it cannot parse, name neither the address nor
// what is wrong with it.  A refused connection stays one.
TEST_F(Cli, SaysThatAMalformedAddressIsMalformedAndNamesIt) {
  const std::string nobody_listens =
      "unix:abstract=tavrin-cli-test-nobody-" + std::to_string(getpid());
  struct case_ {
    std::string address;
    std::string reason;
  };
  const case_ cases[] = {
      {"garbage", "the address is malformed"},
      {"", "the address is malformed"},
      {";", "the address is malformed"},
      {":path=/run/x", "the address is malformed"},
      {"garbage;foo:bar=baz", "the address is malformed"},
      {"unix:path", "the address is malformed"},
      {"unix:path=/run/x%zz", "the address is malformed"},
      {nobody_listens, "Connection refused"},
      // Empty entries are passed over, by sd-bus and here.
      {nobody_listens + ";", "Connection refused"},
      {";" + nobody_listens + ";;", "Connection refused"},
  };
  for (const case_ &each : cases) {
    for (const bus_command &command : bus_commands) {
      SCOPED_TRACE("'" + each.address + "', " + ::testing::PrintToString(command.args));
      std::vector<std::string> args = command.args;
      args.emplace_back("--timeout=1");
      const run_result result = run_tavrin(args, {{"DBUS_SYSTEM_BUS_ADDRESS=" + each.address}});
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "tavrin: Failed to connect to system bus: " + each.reason +
                                " (DBUS_SYSTEM_BUS_ADDRESS=" + each.address + ")\n");
    }
  }
  // The address named is escaped like all text from outside.
  const run_result unfit =
      run_tavrin({"stop"}, {{"DBUS_SYSTEM_BUS_ADDRESS=garbage" + unfit_address_end}});
  EXPECT_EQ(unfit.err, "tavrin: Failed to connect to system bus: the address is malformed "
                       "(DBUS_SYSTEM_BUS_ADDRESS=garbage" +
                           unfit_address_end_shown + ")\n");
}

// The bus's ServiceUnknown, in its own words, after what it means for the
// user, and the bus it came from.
TEST_F(Cli, SaysWhenNobodyProvidesTheServiceInTheSameWordsForEachCommand) {
  rig::service().stop();
  const std::string line =
      "tavrin: the clip service is not running and cannot be started on this bus: "
      "The name com.korvel.Tavrin was not provided by any .service files "
      "(DBUS_SYSTEM_BUS_ADDRESS=" +
      rig::bus().address() + ")\n";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"play", "intro"}, {"stop"}, {"stop", "intro"}, {"metadata"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const run_result result = run_tavrin(args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, line);
  }
}

// GetMetadata fails, and asked again it is answered: why it failed stays
// unknown, and the line says only what is true.
TEST_F(Cli, SaysTheMetadataWasNotSentWhenItFailsOnceAndIsAnsweredWhenAskedAgain) {
  rig::service().behave("GetMetadata", "error-once", "com.korvel.Tavrin.Error.Busy", "busy");
  const run_result result = run_tavrin({"metadata"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tavrin: the clip service (com.korvel.Tavrin) did not send its metadata\n");
  EXPECT_THAT(rig::service().received(), ElementsAre(received_call{"GetMetadata", "", ""},
                                                     received_call{"GetMetadata", "", ""}));
}

// The commonest failure on a real system: the service runs, but the policy
// file that lets users call it is not loaded yet.
TEST(CliOnAStrictBus, SaysWhatThePolicyRefusedWhicheverCommandWasRefused) {
  // This must come before `strict`, because a template named after the bus has started could no
  // longer decide its policy.
  const rig::scoped_env template_path("TAVRIN_RIG_BUS_TEMPLATE", TAVRIN_CLI_CALLS_DENIED_BUS);
  const rig::private_bus strict;
  // Declared after the bus and so destroyed before it: the service leaves while its bus still
  // runs.
  rig::fake_service service;
  {
    // Needed just while the service connects, so that it joins the strict bus. The commands below
    // get the address through their own options.
    const rig::scoped_env address("DBUS_SYSTEM_BUS_ADDRESS", strict.address().c_str());
    service.start();
  }
  for (const bus_command &command : bus_commands) {
    SCOPED_TRACE(::testing::PrintToString(command.args));
    const run_result result =
        run_tavrin(command.args, {{"DBUS_SYSTEM_BUS_ADDRESS=" + strict.address()}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    // The bus names the caller's own connection in its message; the rest is
    // the same for every command.
    EXPECT_THAT(result.err, StartsWith("tavrin: Rejected send message, 1 matched rules; "
                                       "type=\"method_call\", sender=\":"));
    // Each command must be refused for its own member. The expected piece is cut from the middle
    // of the bus's message, past the connection name that differs from run to run.
    EXPECT_THAT(result.err, ::testing::HasSubstr(std::string(" member=\"") + command.member +
                                                 "\" error name=\"(unset)\" requested_reply=\"0\" "
                                                 "destination=\"com.korvel.Tavrin\""));
    // The first newline is also the last character, so the message is exactly one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1);
  }
}

TEST_F(Cli, TimeoutBoundsACallThatIsNeverAnswered) {
  const std::string timed_out = "tavrin: Connection timed out\n";
  struct case_ {
    std::vector<std::string> args;
    const char *member;
    double seconds;
    std::vector<std::string> env;
    const char *mode;
    uint32_t delay_ms;
    std::string err;
  };
  const case_ cases[] = {
      {{"--timeout", "0.5", "play", "intro"}, "StartPlayingClip", 0.5, {}, "hold", 0, timed_out},
      {{"stop", "--timeout=0.5"}, "StopPlayingClip", 0.5, {}, "hold", 0, timed_out},
      // The call took all the time there was: none is left to ask the bus
      // why, and the whole command still takes the time-out.
      {{"metadata", "--timeout", "1"}, "GetMetadata", 1, {}, "hold", 0, timed_out},
      {{"--timeout", "0.5", "play", "intro"},
       "StartPlayingClip",
       0.5,
       {"SYSTEMD_BUS_TIMEOUT=60"},
       "hold",
       0,
       timed_out},
      {{"metadata"}, "GetMetadata", 0.5, {"SYSTEMD_BUS_TIMEOUT=500ms"}, "hold", 0, timed_out},
      // Below a microsecond is one: the time-out runs out before the bus
      // answers Hello, and every command says so in the same words.
      {{"--timeout", "0.0000001", "play", "intro"}, "StartPlayingClip", 0, {}, "", 0, timed_out},
      {{"stop", "--timeout=0.0000001"}, "StopPlayingClip", 0, {}, "", 0, timed_out},
      {{"metadata", "--timeout=0.0000001"}, "GetMetadata", 0, {}, "", 0, timed_out},
      // Each call gets an error after 0.8 s: asking again has the 0.2 s
      // that are left, not enough to learn why, and the command ends on time.
      {{"--timeout", "1", "metadata"},
       "GetMetadata",
       1,
       {},
       "error",
       800,
       "tavrin: the clip service (com.korvel.Tavrin) did not send its metadata\n"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.args) + ::testing::PrintToString(each.env));
    rig::service().reset();
    if (*each.mode != '\0') {
      rig::service().behave(each.member, each.mode, "com.korvel.Tavrin.Error.Busy", "busy",
                            each.delay_ms);
    }
    const run_result result = run_tavrin(each.args, {each.env});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, each.err);
    EXPECT_GE(result.seconds, each.seconds);
    EXPECT_LT(result.seconds, each.seconds + 0.45); // the watchdog ends it 0.5 s later
  }
}

// The watchdog ends only what outlives the time-out, and an infinite one
// never: a slow answer within it is a success like any other.
TEST_F(Cli, TakesALateAnswerThatComesWithinTheTimeout) {
  struct case_ {
    const char *title;
    std::vector<std::string> options;
    std::vector<std::string> env;
  };
  const case_ cases[] = {
      {"--timeout 2", {"--timeout", "2"}, {}},
      {"SYSTEMD_BUS_TIMEOUT=infinity", {}, {"SYSTEMD_BUS_TIMEOUT=infinity"}},
  };
  for (const case_ &each : cases) {
    for (const bus_command &command : bus_commands) {
      SCOPED_TRACE(std::string(each.title) + ", " + ::testing::PrintToString(command.args));
      rig::service().reset();
      // The answer comes after 1000 ms, half of the 2 s that the first row allows.
      rig::service().behave(command.member, "reply", "late", "", 1000);
      // Here the options go before the command, where other tests append them.
      std::vector<std::string> args = each.options;
      args.insert(args.end(), command.args.begin(), command.args.end());
      const run_result result = run_tavrin(args, {each.env});
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, "late\n");
      EXPECT_EQ(result.err, "");
      // Shows that the reply really was late; an immediate one would pass the other checks without
      // testing the wait.
      EXPECT_GE(result.seconds, 1.0);
    }
  }
}

// Stopped, the daemon still takes connections (the kernel queues them) but
// never answers: sd-bus's authentication alone would wait 90 s.
TEST(CliOnAStoppedBus, EndsWithinTheTimeoutAndNamesTheBus) {
  const rig::private_bus frozen;
  struct continue_daemon {
    pid_t pid;
    ~continue_daemon() { kill(pid, SIGCONT); }
  } const resume{frozen.daemon_pid()};
  ASSERT_EQ(kill(frozen.daemon_pid(), SIGSTOP), 0);
  struct case_ {
    std::vector<std::string> args;
    std::vector<std::string> env;
    double seconds;
    const char *shown; // the time-out as the line says it
    std::string address_end;
    std::string address_end_shown;
  };
  const case_ cases[] = {
      {{"--timeout", "0.3", "metadata"}, {}, 0.3, "0.3", "", ""},
      {{"play", "--timeout=0.3", "x"}, {}, 0.3, "0.3", "", ""},
      {{"stop"}, {"SYSTEMD_BUS_TIMEOUT=10"}, 10, "10", "", ""},
      {{"--timeout", "0.05", "play", "x"}, {}, 0.05, "0.05", "", ""},
      // Read digit by digit: through a double, 0.000123 s is 124 us.
      {{"--timeout", "0.000123", "stop"}, {}, 0.000123, "0.000123", "", ""},
      // Less than a microsecond is one.
      {{"--timeout", "0.0000001", "metadata"}, {}, 0.000001, "0.000001", "", ""},
      // The line is written by a signal handler, prepared before: escaped
      // like every other.
      {{"metadata", "--timeout=0.3"},
       {},
       0.3,
       "0.3",
       ",x=" + unfit_address_end,
       ",x=" + unfit_address_end_shown},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.args) + ::testing::PrintToString(each.env) +
                 (each.address_end.empty() ? "" : ", an address unfit for a terminal"));
    std::vector<std::string> env = each.env;
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + frozen.address() + each.address_end);
    const run_result result = run_tavrin(each.args, {env});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              std::string("tavrin: Connection timed out: no answer from the bus within ") +
                  each.shown + " s (DBUS_SYSTEM_BUS_ADDRESS=" + frozen.address() +
                  each.address_end_shown + ")\n");
    EXPECT_GE(result.seconds, each.seconds);
    EXPECT_LT(result.seconds, each.seconds + 0.5 + 0.3);
  }
}

// A file for tavrin's stderr, already unlinked: read it back with
// read_from_start once tavrin is gone.
int open_stderr_file() {
  std::string path =
      std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
      "/tavrin-stderr.XXXXXX";
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) {
    unlink(path.c_str());
  }
  return fd;
}

std::string read_from_start(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Starts tavrin ARGS (behind the emulator in a cross build) with stdout on
// `out` and stderr on `err`; returns its pid, or -1 when it cannot start.
pid_t spawn_tavrin(const std::vector<std::string> &args, int out, int err) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, err, STDERR_FILENO);
  std::vector<std::string> words{TAVRIN_CLI};
  words.insert(words.end(), args.begin(), args.end());
  words = rig::target_command(words);
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  return spawned == 0 ? pid : -1;
}

int exit_status_of(pid_t pid) {
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs tavrin with stdout into a pipe that nobody reads until the first
// bytes are in it (the answer has come) and `wait` seconds have passed:
// tavrin's writes block meanwhile.
run_result run_into_a_slow_reader(const std::vector<std::string> &args, double wait) {
  int out[2];
  const int err = open_stderr_file();
  if (pipe2(out, O_CLOEXEC) != 0 || err < 0) {
    throw rig::rig_error("cannot prepare a pipe and a file");
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn_tavrin(args, out[1], err);
  close(out[1]);
  pollfd readable{out[0], POLLIN, 0};
  if (pid > 0 && poll(&readable, 1, 20000) == 1) {
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
    text.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }
  close(out[0]);
  const int exit_status = exit_status_of(pid);
  const std::string err_text = read_from_start(err);
  close(err);
  if (pid < 0) {
    throw rig::rig_error("cannot start " TAVRIN_CLI);
  }
  return {exit_status, text, err_text,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// The time-out bounds waiting for the answer, not the reader of the result:
// once the answer has come, a pipe read only after the watchdog's moment
// still gets all of it.
TEST_F(Cli, WritesAnAnswerThatCameInTimeWholeHoweverSlowItsReader) {
  const std::size_t size = std::size_t{256} * 1024; // past a pipe's 64 KiB
  for (const bus_command &command : bus_commands) {
    SCOPED_TRACE(::testing::PrintToString(command.args));
    rig::service().reset();
    rig::service().behave(command.member, "sized", std::to_string(size));
    std::vector<std::string> args = command.args;
    args.emplace_back("--timeout=1");
    const run_result result = run_into_a_slow_reader(args, 2.0);
    EXPECT_EQ(result.exit_status, 0);
    // Sizes first: a failure should not print a quarter of a megabyte.
    EXPECT_EQ(result.out.size(), size + 1);
    EXPECT_TRUE(result.out == std::string(size, 'x') + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_GT(result.seconds, 1.5); // the watchdog's moment had passed
  }
}

// Runs tavrin with stdout on a terminal that hangs up (its master side
// closed) after tavrin has looked at it and connected to the bus, before the
// reply it would print arrives: the service delays its answer.
run_result run_into_a_terminal_that_hangs_up(const std::vector<std::string> &args) {
  sd_bus *watcher = nullptr;
  bool connected = false;
  const char *own_name = nullptr;
  if (sd_bus_open_system(&watcher) < 0 || sd_bus_get_unique_name(watcher, &own_name) < 0 ||
      sd_bus_add_match(
          watcher, nullptr,
          "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg1=''",
          [](sd_bus_message *signal, void *flag, sd_bus_error *) {
            const char *name = nullptr;
            if (sd_bus_message_read(signal, "s", &name) >= 0 && name[0] == ':') {
              *static_cast<bool *>(flag) = true;
            }
            return 0;
          },
          &connected) < 0) {
    sd_bus_flush_close_unref(watcher);
    throw rig::rig_error("cannot watch the bus for new connections");
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int terminal = -1;
  if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
    terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  const int err = open_stderr_file();
  if (terminal < 0 || err < 0) {
    throw rig::rig_error("cannot prepare a terminal and a file");
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn_tavrin(args, terminal, err);
  close(terminal);
  // Any new connection is the command's: nothing else connects meanwhile.
  while (pid > 0 && !connected &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    if (sd_bus_process(watcher, nullptr) == 0) {
      sd_bus_wait(watcher, UINT64_C(100000));
    }
  }
  sd_bus_flush_close_unref(watcher);
  close(master);
  const int exit_status = exit_status_of(pid);
  const std::string err_text = read_from_start(err);
  close(err);
  if (pid < 0) {
    throw rig::rig_error("cannot start " TAVRIN_CLI);
  }
  return {exit_status, "", err_text,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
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
  // A result larger than stdio's buffer fails in the write itself, not in
  // the flush at the end: the same reason.
  for (const output_case &output : outputs) {
    for (const bus_command &command : bus_commands) {
      SCOPED_TRACE(::testing::PrintToString(command.args) + " writing 100000 bytes into " +
                   output.reason);
      rig::service().reset();
      rig::service().behave(command.member, "sized", "100000");
      run_options options;
      options.out = output.out;
      const run_result result = run_tavrin(command.args, options);
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.err, std::string("tavrin: write error: ") + output.reason + "\n");
    }
  }
  // A terminal's stdout is line-buffered: the line fails as it is written,
  // stdio drops it, and the close at the end has nothing left to fail on.
  for (const bus_command &command : {bus_commands[0], bus_commands[2]}) {
    SCOPED_TRACE(::testing::PrintToString(command.args) + " writing into a hung-up terminal");
    rig::service().reset();
    rig::service().behave(command.member, "reply", "late", "", 500);
    const run_result result = run_into_a_terminal_that_hangs_up(command.args);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "tavrin: write error: Input/output error\n");
  }
}

TEST_F(Cli, RejectsBadUsageWithAHintAndSendsNothing) {
  // Shared by all time-out rows; the refused text follows it, escaped like other text from
  // outside.
  const std::string bad_timeout = "invalid time-out (a positive number of seconds, at most "
                                  "1000000000): ";
  struct case_ {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Some literals are split after a hex escape because "c", "d" and "a" are hex digits themselves
  // and would be read as part of it. The time-out rows allow digits with one point and no sign,
  // exponent, unit or blank. The limit is exact: 1000000000 passes in an earlier test and
  // 1000000000.5 is refused here.
  const case_ cases[] = {
      {{}, "missing command"},
      {{"rewind"}, "unknown command: rewind"},
      {{"rewind\xff\n"}, "unknown command: rewind\\xff\\x0a"},
      // Each byte that is not UTF-8 is shown by itself, and what follows it
      // as it is, to the argument's end and not past it.
      {{"ab\xe2"
        "cd"},
       "unknown command: ab\\xe2cd"},
      {{"ab\xf0\x9f"
        "cd"},
       "unknown command: ab\\xf0\\x9fcd"},
      {{"\x80"
        "ab"},
       "unknown command: \\x80ab"},
      {{"ab\xed\xa0\x80"}, "unknown command: ab\\xed\\xa0\\x80"},
      {{"ab\xe2"}, "unknown command: ab\\xe2"},
      {{"play", "a", "ab\xf0\x9f\x8e"}, "unexpected argument: ab\\xf0\\x9f\\x8e"},
      {{"--timeout=1\xe2", "stop"}, bad_timeout + "1\\xe2"},
      {{"--frobnicate"}, "unknown option: --frobnicate"},
      {{"play", "--bogus"}, "unknown option: --bogus"},
      {{"play", "intro", "-x"}, "unknown option: -x"},
      {{"play", "-x"}, "unknown option: -x"},
      {{"-V"}, "unknown option: -V"},
      {{"--help=x"}, "option '--help' doesn't allow an argument"},
      {{"--hel=", "stop"}, "option '--help' doesn't allow an argument"},
      {{"stop", "--version=1"}, "option '--version' doesn't allow an argument"},
      {{"play"}, "missing argument: CLIP"},
      {{"play", "a", "b"}, "unexpected argument: b"},
      {{"stop", "a", "b"}, "unexpected argument: b"},
      {{"metadata", "all"}, "unexpected argument: all"},
      {{"help", "rewind"}, "unknown command: rewind"},
      {{"help", "play", "stop"}, "unexpected argument: stop"},
      {{"--help", "rewind"}, "unknown command: rewind"},
      {{"--timeout"}, "option requires an argument: --timeout"},
      {{"play", "intro", "--timeout"}, "option requires an argument: --timeout"},
      {{"--timeout", "0", "stop"}, bad_timeout + "0"},
      {{"--timeout", "0.0", "stop"}, bad_timeout + "0.0"},
      {{"--timeout", "-1", "stop"}, bad_timeout + "-1"},
      {{"--timeout", "+1", "stop"}, bad_timeout + "+1"},
      {{"--timeout=soon", "stop"}, bad_timeout + "soon"},
      {{"--timeout=", "stop"}, bad_timeout},
      {{"--timeout=.", "stop"}, bad_timeout + "."},
      {{"--timeout=nan", "stop"}, bad_timeout + "nan"},
      {{"--timeout=inf", "stop"}, bad_timeout + "inf"},
      {{"--timeout=1s", "stop"}, bad_timeout + "1s"},
      {{"--timeout=0x1p-1", "stop"}, bad_timeout + "0x1p-1"},
      {{"--timeout=1e3", "stop"}, bad_timeout + "1e3"},
      {{"--timeout= 1", "stop"}, bad_timeout + " 1"},
      {{"--timeout=1 ", "stop"}, bad_timeout + "1 "},
      {{"--timeout=1,5", "stop"}, bad_timeout + "1,5"},
      {{"--timeout=1000000000.5", "stop"}, bad_timeout + "1000000000.5"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.first_line);
    const run_result result = run_tavrin(each.args);
    // 2 tells a usage error from a failed call, which gives 1.
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, usage_error(each.first_line));
  }
  // Checked once after the loop: a single call sent by any of the rows would still be in the
  // record.
  EXPECT_THAT(rig::service().received(), IsEmpty());
}

// The bus's own string rules, checked before anything is sent: every clip the
// command refuses is one the library would get -EINVAL for, and the others
// arrive as they are, whichever command takes the clip.
TEST_F(Cli, RefusesClipsTheBusCannotCarryExactlyAsTheBusDoes) {
  const std::string refused =
      usage_error("the clip name is not a string the bus can carry (valid UTF-8 without "
                  "noncharacters)");
  const bus_command clip_commands[] = {{{"play"}, "StartPlayingClip"},
                                       {{"stop"}, "StopPlayingClip"}};
  for (const bus_command &command : clip_commands) {
    for (const rig::clip_string &each : rig::clip_strings) {
      SCOPED_TRACE(command.args[0] + ", " + each.title);
      rig::service().reset();
      const run_result result = run_tavrin({command.args[0], each.text});
      if (each.carried) {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.out, std::string(each.text) + "\n");
        EXPECT_THAT(rig::service().received(),
                    ElementsAre(received_call{command.member, "s", each.text}));
      } else {
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refused);
        EXPECT_THAT(rig::service().received(), IsEmpty());
      }
    }
  }
  // The library, which leaves the check to sd-bus, draws the same line.
  for (const rig::clip_string &each : rig::clip_strings) {
    SCOPED_TRACE(each.title);
    char *response = nullptr;
    const int status = tavrin_play_clip(each.text, &response);
    std::free(response);
    EXPECT_EQ(status == -EINVAL, !each.carried);
  }
}

// With POSIXLY_CORRECT, options end at the command, as getopt(3) has it:
// what follows is the command's arguments, dashes and all.
TEST_F(Cli, TakesWordsAfterTheCommandAsArgumentsUnderPosixlyCorrect) {
  struct case_ {
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    std::string err;
    std::vector<received_call> sent;
  };
  const case_ cases[] = {
      {{"stop", "--help"}, 0, "--help\n", "", {{"StopPlayingClip", "s", "--help"}}},
      {{"stop", "-x"}, 0, "-x\n", "", {{"StopPlayingClip", "s", "-x"}}},
      {{"play", "--timeout=5"}, 0, "--timeout=5\n", "", {{"StartPlayingClip", "s", "--timeout=5"}}},
      {{"--timeout", "5", "play", "intro"}, 0, "intro\n", "", {{"StartPlayingClip", "s", "intro"}}},
      {{"play", "intro", "--timeout", "5"},
       2,
       "",
       usage_error("unexpected argument: --timeout"),
       {}},
      {{"metadata", "--help"}, 2, "", usage_error("unexpected argument: --help"), {}},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(::testing::PrintToString(each.args));
    rig::service().reset();
    const run_result result = run_tavrin(each.args, {{"POSIXLY_CORRECT=1"}});
    EXPECT_EQ(result.exit_status, each.exit_status);
    EXPECT_EQ(result.out, each.out);
    EXPECT_EQ(result.err, each.err);
    EXPECT_EQ(rig::service().received(), each.sent);
  }
}

TEST_F(Cli, EscapesTextFromOutsideInErrorsAlwaysAndInResultsOnATerminal) {
  struct piece {
    std::string raw;
    std::string on_a_terminal; // in a result on a terminal
    std::string in_an_error;   // in an error line, wherever it goes
  };
  // The pieces sit on the borders of what is escaped: 0x1f against the space, '~' against 0x7f,
  // and U+009F (bytes c2 9f) against U+00A0 (c2 a0). Tab and newline stay in a result, where they
  // lay out text, but are escaped in an error, which must remain one line.
  const piece pieces[] = {
      {"\x01", "\\x01", "\\x01"},
      {"\x1b[31m", "\\x1b[31m", "\\x1b[31m"},
      {"\a", "\\x07", "\\x07"},
      {"\t", "\t", "\\x09"},
      {"\n", "\n", "\\x0a"},
      {"\r", "\\x0d", "\\x0d"},
      {"\x1f", "\\x1f", "\\x1f"},
      {" ~", " ~", " ~"},
      {"\x7f", "\\x7f", "\\x7f"},
      {"\xc2\x80", "\\u0080", "\\u0080"},
      {"\xc2\x9b", "\\u009b", "\\u009b"},
      {"\xc2\x9f", "\\u009f", "\\u009f"},
      {"\xc2\xa0", "\xc2\xa0", "\xc2\xa0"},
      {"é🎬", "é🎬", "é🎬"},
  };
  // The opening "<" and the "|" after each piece give every piece a printable neighbour, so an
  // escape that swallows or drops the next byte shows.
  std::string raw = "<", on_a_terminal = "<", in_an_error = "<";
  for (const piece &each : pieces) {
    raw += each.raw + "|";
    on_a_terminal += each.on_a_terminal + "|";
    in_an_error += each.in_an_error + "|";
  }
  struct case_ {
    const char *title;
    output_to out;
    output_to err;
    std::string expected_out;
  };
  // What counts for a result is whether stdout is a terminal; with stderr on one, stdout still
  // gets the raw bytes. The error text has no column because it is the same in all three.
  const case_ cases[] = {
      {"into files", output_to::file, output_to::file, raw + "\n"},
      {"stdout on a terminal", output_to::terminal, output_to::file, on_a_terminal + "\n"},
      {"stderr on a terminal", output_to::file, output_to::terminal, raw + "\n"},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.title);
    run_options options;
    options.out = each.out;
    options.err = each.err;
    for (const bus_command &command : bus_commands) {
      SCOPED_TRACE(::testing::PrintToString(command.args));
      rig::service().reset();
      rig::service().behave(command.member, "reply", raw);
      const run_result answered = run_tavrin(command.args, options);
      EXPECT_EQ(answered.exit_status, 0);
      EXPECT_EQ(answered.out, each.expected_out);
      // The same bytes now come back as an error message, so one row tests both treatments of a
      // single text.
      rig::service().behave(command.member, "error", "com.korvel.Tavrin.Error.Odd", raw);
      const run_result failed = run_tavrin(command.args, options);
      EXPECT_EQ(failed.exit_status, 1);
      EXPECT_EQ(failed.err, "tavrin: " + in_an_error + "\n");
    }
  }
}

// Defined before help_texts, which is built from it: objects in one source file are initialized in
// the order of their definitions.
const std::string options_help = "Options:\n"
                                 "  -h, --help           show this help and exit\n"
                                 "      --version        show the version and exit\n"
                                 "      --timeout SECONDS\n"
                                 "                       wait at most SECONDS (fractions allowed) "
                                 "for the\n"
                                 "                       answer; SYSTEMD_BUS_TIMEOUT does the "
                                 "same\n";

// Each help text once: all commands (no topic), then each command's.
struct help_text {
  // The empty topic stands for the general help; the others are command names and are also used as
  // arguments below.
  const char *topic;
  std::string text;
};
// The full texts are spelled out, so a change to the command's help has to be repeated here. The
// entry for "help" has no option list.
const help_text help_texts[] = {
    {"", "Usage: tavrin [OPTION]... COMMAND [ARGUMENT]\n"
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
             "The bus is the system bus, or DBUS_SYSTEM_BUS_ADDRESS when set.\n"},
    {"metadata", "Usage: tavrin metadata [OPTION]...\n"
                 "\n"
                 "Print the clip service's metadata text.\n"
                 "\n"
                 "Calls GetMetadata and prints the text the service returns.\n"
                 "\n" +
                     options_help},
    {"play", "Usage: tavrin play [OPTION]... CLIP\n"
             "\n"
             "Start playing CLIP and print the service's reply.\n"
             "\n"
             "Calls StartPlayingClip with CLIP exactly as given.  CLIP must be a string\n"
             "the bus can carry: valid UTF-8 without noncharacters.  Use '--' before a\n"
             "CLIP that starts with '-'.\n"
             "\n" +
                 options_help},
    {"stop", "Usage: tavrin stop [OPTION]... [CLIP]\n"
             "\n"
             "Stop playing (only CLIP, if given) and print the reply.\n"
             "\n"
             "Calls StopPlayingClip with CLIP, or with the empty string, which stops\n"
             "whatever plays.\n"
             "\n" +
                 options_help},
    {"help", "Usage: tavrin help [COMMAND]\n"
             "\n"
             "Show help for all commands or one.\n"},
};

TEST_F(Cli, ExplainsItselfOnStdoutTheSameWayEveryWayItIsAsked) {
  for (const help_text &help : help_texts) {
    const std::string topic = help.topic;
    // Four ways for the general text and five for each of the four topics make 24 runs. In the
    // last way "intro" would be one argument too many for metadata, yet a request for help goes
    // first.
    const std::vector<std::vector<std::string>> ways =
        topic.empty() ? std::vector<std::vector<std::string>>{{"--help"},
                                                              {"-h"},
                                                              {"help"},
                                                              {"--timeout", "1", "--help"}}
                      : std::vector<std::vector<std::string>>{{"help", topic},
                                                              {topic, "--help"},
                                                              {topic, "-h"},
                                                              {"--help", topic},
                                                              {topic, "intro", "--help"}};
    for (const std::vector<std::string> &args : ways) {
      SCOPED_TRACE(::testing::PrintToString(args));
      const run_result result = run_tavrin(args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, help.text);
      EXPECT_EQ(result.err, "");
    }
  }
  const run_result version = run_tavrin({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  // Adjacent string literals are joined by the compiler, so TAVRIN_VERSION has to be a literal and
  // not a variable.
  EXPECT_EQ(version.out, "tavrin " TAVRIN_VERSION "\n");
  // Covers the version and all the help runs above: asking for either must not call the service.
  EXPECT_THAT(rig::service().received(), IsEmpty());
}

} // namespace
