// What callers get when the bus, the service or the process misbehaves.
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "answer_cases.h"
#include "rig.h"
#include "separate_bus.h"
#include "tavrin.h"

namespace {

using rig::bus_failure_level;
using rig::log_entry;
using rig::response_slot;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::IsEmpty;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Waits until the service has recorded `count` calls of `member`.
void wait_until_received(rig::fake_service &service, const std::string &member,
                         std::size_t count = 1) {
  // The deadline turns a call that never arrives into a failure instead of a hang. FAIL leaves
  // only this helper, so the calling test carries on.
  const auto deadline = clock_type::now() + std::chrono::seconds(20);
  while (clock_type::now() < deadline) {
    std::size_t seen = 0;
    for (const rig::received_call &call : service.received()) {
      // The whole record is counted afresh on each pass, so calls that arrived before the wait
      // began count too.
      seen += call.member == member ? 1 : 0;
    }
    if (seen >= count) {
      return;
    }
    std::this_thread::yield();
  }
  FAIL() << "the service never received " << member;
}

class Faults : public rig::service_test {};

TEST_F(Faults, ServiceExitingDuringACallGivesTheBusNoReplyErrorAtOnce) {
  rig::service().behave("StartPlayingClip", "exit");
  response_slot slot;
  const auto start = clock_type::now();
  // The daemon answers for the vanished service, and sd-bus maps that NoReply error to ETIMEDOUT.
  // The short elapsed time and the daemon's own text tell it apart from a real timeout.
  EXPECT_EQ(tavrin_play_clip("intro", &slot.value), -ETIMEDOUT);
  EXPECT_LT(seconds_since(start), 5.0);
  ASSERT_TRUE(slot.written());
  EXPECT_STREQ(slot.value, "Message recipient disconnected from message bus without replying");
  EXPECT_THAT(logs.entries(), IsEmpty());

  rig::service().restart();
  response_slot again;
  EXPECT_GE(tavrin_play_clip("intro", &again.value), 0);
  EXPECT_STREQ(again.value, "intro");
}

TEST_F(Faults, DaemonKilledDuringACallGivesConnectionResetAndRecovers) {
  // A bus of its own, because killing the shared daemon would take the other tests' service down
  // with it.
  rig::separate_bus own;
  own.service.behave("StartPlayingClip", "hold");
  int status = 0;
  response_slot slot;
  std::thread caller([&] { status = tavrin_play_clip("intro", &slot.value); });
  // The kill must come after the call has reached the service. Earlier, the caller might still be
  // connecting and would get another code.
  wait_until_received(own.service, "StartPlayingClip");
  own.bus.kill_daemon(SIGKILL);
  // The join also makes it valid to read status and slot, which the other thread writes without a
  // lock.
  caller.join();
  EXPECT_EQ(status, -ECONNRESET);
  // sd-bus fills the error from the code, so the slot gets its text.
  ASSERT_TRUE(slot.written());
  EXPECT_STREQ(slot.value, "Connection reset by peer");
  EXPECT_THAT(logs.entries(), IsEmpty());

  own.restart();
  response_slot again;
  EXPECT_GE(tavrin_play_clip("intro", &again.value), 0);
  EXPECT_STREQ(again.value, "intro");
}

TEST_F(Faults, UnreachableBusGivesTheOpeningCodeAndLogsIt) {
  const std::string dir = rig::bus().directory();
  // A socket file that nobody listens on any more, as a dead daemon leaves.
  const std::string stale = dir + "/stale_socket";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never copied over, so the path stays
    // terminated.
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket file and close leaves it behind. As listen is never called,
    // connecting to it is refused.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(fd);
  }
  struct case_ {
    const char *title;
    std::string address;
    int status;
  };
  const case_ cases[] = {
      {"missing socket", "unix:path=" + dir + "/missing", -ENOENT},
      {"stale socket", "unix:path=" + stale, -ECONNREFUSED},
      // sd-bus skips entries of unknown transports, then finds nothing to reach.
      {"garbage address", "this is not a bus address", -ECONNREFUSED},
      {"unknown transport", "carrier-pigeon:coop=roof", -ECONNREFUSED},
      {"unix address without a path", "unix:", -EINVAL},
      {"malformed guid", "unix:path=" + dir + "/missing,guid=zz", -EINVAL},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.title);
    const rig::scoped_env env("DBUS_SYSTEM_BUS_ADDRESS", each.address.c_str());
    rig::log_capture capture;
    response_slot slot;
    EXPECT_EQ(tavrin_play_clip("intro", &slot.value), each.status);
    // Opening the bus fails before there is any bus error to report, so the caller gets the code
    // alone and the slot keeps its old pointer.
    EXPECT_FALSE(slot.written());
    char *metadata = tavrin_get_metadata();
    EXPECT_EQ(metadata, nullptr);
    std::free(metadata);
    const log_entry expected{std::nullopt, bus_failure_level,
                             std::string("Failed to connect to system bus: ") +
                                 std::strerror(-each.status)};
    // The entry is expected twice, once for the play call and once for the metadata call.
    EXPECT_THAT(capture.entries(), ElementsAre(expected, expected));
  }
  unlink(stale.c_str());
}

TEST_F(Faults, LateAnswerTimesOutAfterTheBusTimeoutFromTheEnvironment) {
  // The answer is due after 3000 ms, while the variable below sets a timeout of 1 second. The
  // upper bound of 2.5 seconds lies before the answer, so only the timeout can have ended the
  // call.
  rig::service().behave("StartPlayingClip", "echo", "", "", 3000);
  const rig::scoped_env env("SYSTEMD_BUS_TIMEOUT", "1");
  response_slot slot;
  const auto start = clock_type::now();
  EXPECT_EQ(tavrin_play_clip("intro", &slot.value), -ETIMEDOUT);
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.9);
  EXPECT_LT(elapsed, 2.5);
  ASSERT_TRUE(slot.written());
  EXPECT_STREQ(slot.value, "Connection timed out");
  EXPECT_THAT(logs.entries(), IsEmpty());
}

TEST_F(Faults, ConnectionLimitGivesNoBuffersWithTheBusMessageAndNeverHangs) {
  // Sixteen callers compete for what four connections leave over, so some must be turned away.
  rig::separate_bus own({{{"max_connections_per_user", 4}}, {}, true});
  // Slow answers keep every caller's connection open at the same time.
  own.service.behave("StartPlayingClip", "echo", "", "", 500);
  constexpr int callers = 16;
  std::vector<int> statuses(callers);
  // Sized once and never grown. A slot's pointer starts out aimed at its own array, so a copied
  // slot would point into the old one and look written, and the threads hold the addresses of
  // these elements.
  std::vector<response_slot> slots(callers);
  std::vector<std::thread> threads;
  threads.reserve(callers);
  const auto start = clock_type::now();
  for (int i = 0; i < callers; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own two elements, so no lock is needed.
    threads.emplace_back([&, i] { statuses[i] = tavrin_play_clip("intro", &slots[i].value); });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_LT(seconds_since(start), 20.0);
  int refused = 0;
  for (int i = 0; i < callers; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    ASSERT_TRUE(slots[i].written());
    // Which callers get through depends on timing, so either outcome is accepted for each, as long
    // as code and text agree.
    if (statuses[i] >= 0) {
      EXPECT_STREQ(slots[i].value, "intro");
    } else {
      ++refused;
      EXPECT_EQ(statuses[i], -ENOBUFS);
      // The daemon drops the connection; sd-bus describes the code.
      EXPECT_STREQ(slots[i].value, "No buffer space available");
    }
  }
  // The service holds one of the four connections.
  EXPECT_GT(refused, 0);
  EXPECT_THAT(logs.entries(), IsEmpty());
}

std::atomic<int> alarms{0};
// A signal handler may do very little; a lock-free atomic increment is allowed. Relaxed order is
// enough because only the number itself is used.
void on_alarm(int) { alarms.fetch_add(1, std::memory_order_relaxed); }

TEST_F(Faults, SignalsDuringCallsAreSurvivedAndNeverRetried) {
  // Linux does not resume a wait in poll after a handler even with SA_RESTART, so both settings
  // are held to the same expectations.
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "SA_RESTART" : "no SA_RESTART");
    rig::service().reset();
    // A slow answer keeps each call waiting while the timer fires.
    rig::service().behave("StartPlayingClip", "echo", "", "", 20);
    struct sigaction action {};
    action.sa_handler = on_alarm;
    action.sa_flags = restart ? SA_RESTART : 0;
    struct sigaction previous {};
    // The handler goes in before the timer starts, because the default action of SIGALRM ends the
    // process.
    sigaction(SIGALRM, &action, &previous);
    // The first pair is the interval and the second the first delay, in seconds and microseconds.
    // Over 1.5 seconds this gives about 30 alarms, so the check for more than 10 leaves room for a
    // slow machine.
    const itimerval every_50ms{{0, 50000}, {0, 50000}};
    setitimer(ITIMER_REAL, &every_50ms, nullptr);
    alarms = 0;

    int calls = 0, succeeded = 0, interrupted = 0;
    const auto start = clock_type::now();
    while (seconds_since(start) < 1.5) {
      response_slot slot;
      const int status = tavrin_play_clip("intro", &slot.value);
      ++calls;
      if (status >= 0) {
        ++succeeded;
        EXPECT_STREQ(slot.value, "intro");
      } else {
        EXPECT_EQ(status, -EINTR);
        ASSERT_TRUE(slot.written());
        EXPECT_STREQ(slot.value, "Interrupted system call");
        ++interrupted;
      }
    }
    const itimerval off{};
    // The timer is stopped before the old handler comes back, so that no later alarm meets the
    // default action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_GT(alarms.load(), 10);
    // A 20 ms answer and an alarm every 50 ms: some calls must have been
    // cut short, or the signals never reached a call at all.
    EXPECT_GT(interrupted, 0);
    EXPECT_GT(succeeded, 0);
    // Never more calls reach the service than were made: no retries inside.
    EXPECT_LE(rig::service().received().size(), static_cast<std::size_t>(calls));
    // An interrupted call may or may not have reached the service, so the record is only bounded:
    // at least the calls that succeeded, at most the calls made.
    EXPECT_GE(rig::service().received().size(), static_cast<std::size_t>(succeeded));
  }
}

TEST_F(Faults, CallsWorkInAChildAfterFork) {
  response_slot before;
  // The parent calls first so that the child inherits whatever state a call leaves in the process.
  ASSERT_GE(tavrin_play_clip("parent", &before.value), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char *response = nullptr;
    const int status = tavrin_play_clip("child", &response);
    const bool ok = status >= 0 && response != nullptr && std::strcmp(response, "child") == 0;
    std::free(response);
    // The child reports through its exit code, since a failed expectation there would stay in its
    // own copy of the test state. _exit skips the exit handlers and buffered output inherited from
    // the parent.
    _exit(ok ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child, &wait_status, 0), child);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  response_slot after;
  EXPECT_GE(tavrin_play_clip("parent again", &after.value), 0);
  EXPECT_STREQ(after.value, "parent again");
}

TEST_F(Faults, MessagesBeyondTheBusLimitFailWithoutCrashOrLeak) {
  // 33 << 20 is 34,603,008 bytes, one MiB over the limit before the message header is added.
  const std::size_t beyond = 33u << 20; // the system bus allows 32 MiB
  const int fds_before = rig::open_fd_count();
  {
    // The inner blocks free the large clip and the slots before the descriptors are counted again.
    const std::string clip(beyond, 'c');
    response_slot slot;
    // The daemon drops a connection that sends more than it accepts.
    EXPECT_EQ(tavrin_play_clip(clip.c_str(), &slot.value), -ECONNRESET);
    ASSERT_TRUE(slot.written());
    EXPECT_STREQ(slot.value, "Connection reset by peer");
  }
  rig::service().behave("StartPlayingClip", "sized", std::to_string(beyond));
  {
    response_slot slot;
    // ... and the service's oversized reply never arrives.
    EXPECT_EQ(tavrin_play_clip("intro", &slot.value), -ETIMEDOUT);
    ASSERT_TRUE(slot.written());
    EXPECT_STREQ(slot.value, "Message recipient disconnected from message bus without replying");
  }
  // Compared before the restart, so that restarting the service cannot affect the count.
  EXPECT_EQ(rig::open_fd_count(), fds_before);
  // The daemon disconnects a sender of an oversized message; start afresh.
  rig::service().restart();
  response_slot slot;
  EXPECT_GE(tavrin_play_clip("intro", &slot.value), 0);
}

} // namespace
