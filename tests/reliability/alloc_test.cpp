// When memory runs out: the copy fails, or any single allocation of a call.
#include <gmock/gmock.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "answer_cases.h"
#include "dbus_client.h"
#include "failing_allocator.h"
#include "rig.h"
#include "tavrin.h"

namespace {

using rig::response_slot;
using ::testing::IsEmpty;

class AllocationFailure : public rig::service_test {};

TEST_F(AllocationFailure, FailedCopyStoresNullAndKeepsTheStatus) {
  rig::service().behave("StopPlayingClip", "error", "com.korvel.Tavrin.Error.NotPlaying",
                        "nothing is playing");
  failing_allocator::fail_library_strdup(true);
  response_slot played, stopped;
  const int play_status = tavrin_play_clip("intro", &played.value);
  const int stop_status = tavrin_stop_clip(&stopped.value);
  char *metadata = tavrin_get_metadata();
  failing_allocator::fail_library_strdup(false);

  EXPECT_GE(play_status, 0);
  ASSERT_TRUE(played.written());
  EXPECT_EQ(played.value, nullptr);
  EXPECT_EQ(stop_status, -EIO);
  ASSERT_TRUE(stopped.written());
  EXPECT_EQ(stopped.value, nullptr);
  EXPECT_EQ(metadata, nullptr);
  EXPECT_EQ(rig::service().received().size(), 3u);
  EXPECT_THAT(logs.entries(), IsEmpty());
}

// What one call in a child must show, whichever allocation failed.
enum child_verdict { child_ok = 0, child_wrong_result = 2, child_leaked = 3 };

struct scenario {
  const char *title;
  const char *member;
  const char *mode;
  const char *a;
  const char *b;
};

// Runs the scenario's call; returns whether its outcome is acceptable when
// allocations may fail: the right answer, or a failure that leaves no
// half-written slot behind.  Allocates nothing itself, so that every counted
// allocation is the library's or the bus's.
bool call_is_acceptable(const scenario &each) {
  if (std::strcmp(each.member, "GetMetadata") == 0) {
    char *text = tavrin_get_metadata();
    const bool ok = text == nullptr || std::strcmp(text, each.a) == 0;
    std::free(text);
    return ok;
  }
  response_slot slot;
  const int status = tavrin_play_clip("intro", &slot.value);
  if (!slot.written() || slot.value == nullptr) {
    return true; // untouched, or a copy that could not be made
  }
  if (status >= 0) {
    return std::strcmp(each.mode, "echo") == 0 && std::strcmp(slot.value, "intro") == 0;
  }
  return slot.value[0] != '\0'; // the bus error's message, whatever produced it
}

int run_child(const scenario &each, std::size_t fail_at) {
  failing_allocator::fail_nth(fail_at);
  const bool acceptable = call_is_acceptable(each);
  failing_allocator::stop_counting();
  if (!acceptable) {
    return child_wrong_result;
  }
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check() != 0) {
    return child_leaked;
  }
#endif
  return child_ok;
}

TEST_F(AllocationFailure, EverySingleFailedAllocationIsSurvived) {
  const scenario scenarios[] = {
      {"a reply", "StartPlayingClip", "echo", "", ""},
      {"an error reply", "StartPlayingClip", "error", "com.korvel.Tavrin.Error.UnknownClip",
       "no clip named 'intro'"},
      {"metadata", "GetMetadata", "reply", "fake metadata", ""},
      {"an unreadable reply (logged)", "GetMetadata", "wrong-type", "", ""},
  };
  const std::string stderr_path = rig::bus().directory() + "/child.err";
  for (const scenario &each : scenarios) {
    SCOPED_TRACE(each.title);
    rig::service().reset();
    rig::service().behave(each.member, each.mode, each.a, each.b);
    rig::log_capture quiet(false);

    failing_allocator::start_counting();
    ASSERT_TRUE(call_is_acceptable(each));
    const std::size_t allocations = failing_allocator::stop_counting();
    ASSERT_GT(allocations, 10u);

    int aborted_by_glib = 0;
    for (std::size_t n = 1; n <= allocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
      std::fflush(stdout); // or the child would print it again
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        // GLib's own handler, so that its out-of-memory message shows.
        g_log_set_default_handler(g_log_default_handler, nullptr);
        // _exit, and no exception may escape: the rig's daemon and service
        // belong to the parent.
        int verdict = child_wrong_result;
        try {
          verdict = run_child(each, n);
        } catch (...) {
        }
        _exit(verdict);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      std::ifstream in(stderr_path);
      std::stringstream err;
      err << in.rdbuf();
      // GLib's documented answer to out-of-memory: a fatal error, which
      // ends in SIGTRAP (G_BREAKPOINT) or SIGABRT, after its own message.
      const bool glib_out_of_memory =
          err.str().find("failed to allocate") != std::string::npos ||
          err.str().find("GLib (gthread-posix.c): Unexpected error from C library during "
                         "'malloc'") != std::string::npos;
      if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGTRAP || WTERMSIG(status) == SIGABRT) &&
          glib_out_of_memory) {
        ++aborted_by_glib;
        continue;
      }
      ASSERT_TRUE(WIFEXITED(status)) << "child died of signal " << WTERMSIG(status) << "\n"
                                     << err.str();
      ASSERT_EQ(WEXITSTATUS(status), child_ok) << err.str();
    }
    std::printf("%s: %zu allocations, each failed once; GLib aborted %d time(s)\n", each.title,
                allocations, aborted_by_glib);
  }
  unlink(stderr_path.c_str());
}

} // namespace
