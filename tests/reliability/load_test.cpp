// Many callers at once, and a long run that must not grow.
#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_cases.h"
#include "dbus_client.h"
#include "rig.h"
#include "tavrin.h"

namespace {

using ::testing::IsEmpty;

constexpr int thread_count = 64;
constexpr int calls_per_thread = 40;
constexpr int long_run_calls = 20000;
// 2 MiB over 20000 calls is about 104 bytes a call. A leak on just one of the three paths shows
// once it exceeds about 315 bytes each time.
constexpr long max_growth_bytes = 2L << 20;

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  // The second field of statm is the resident size in pages, hence the multiplication.
  return resident * sysconf(_SC_PAGESIZE);
}

class Load : public rig::service_test {};

TEST_F(Load, ManyThreadsAtOnceEachGetTheirOwnReply) {
  std::atomic<int> ready{0}, failed{0}, mismatched{0};
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Each thread spins until all 64 have checked in, so that the first calls really overlap.
      while (ready.load() < thread_count) {
        std::this_thread::yield(); // start together
      }
      for (int n = 0; n < calls_per_thread; ++n) {
        // Thread and call number make each clip unique, so a reply meant for another thread or an
        // earlier call shows up as a mismatch.
        const std::string clip = "thread " + std::to_string(t) + " call " + std::to_string(n) +
                                 " \xe2\x9c\x93"; // and a check mark
        char *response = nullptr;
        // Even calls start a clip and odd ones stop it, 20 of each per thread. Both are echoed.
        const int status = (n % 2 == 0 ? tavrin_play_clip(clip.c_str(), &response)
                                       : tavrin_dbus_client_stop_clip(clip.c_str(), &response));
        if (status < 0) {
          failed.fetch_add(1);
          std::fprintf(stderr, "%s: %d %s\n", clip.c_str(), status,
                       response != nullptr ? response : "");
        } else if (response == nullptr || clip != response) {
          mismatched.fetch_add(1);
        }
        std::free(response);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(mismatched.load(), 0);
  // 64 * 40 = 2560 calls, each recorded once: a lost call or a hidden retry would change the
  // number.
  EXPECT_EQ(rig::service().received().size(),
            static_cast<std::size_t>(thread_count * calls_per_thread));
  EXPECT_THAT(logs.entries(), IsEmpty());
}

TEST_F(Load, LongRunLeavesDescriptorsAndMemoryAsTheyWere) {
  // Run again after each reset below, so that the error and the unreadable reply stay in force for
  // the rest of the run.
  const auto script_service = [] {
    rig::service().behave("StopPlayingClip", "error", "com.korvel.Tavrin.Error.NotPlaying",
                          "nothing is playing");
    rig::service().behave("GetMetadata", "wrong-type");
  };
  script_service();
  // Set up before the warm-up, so its count covers both runs.
  rig::log_capture counted(false);
  int outcomes[3] = {0, 0, 0};
  const auto run = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
      char *response = nullptr;
      switch (i % 3) {
      case 0: // a reply
        outcomes[0] += tavrin_play_clip("intro", &response) >= 0 ? 1 : 0;
        break;
      case 1: // an error reply
        outcomes[1] += tavrin_stop_clip(&response) == -EIO ? 1 : 0;
        break;
      default: // an unreadable reply
        response = tavrin_get_metadata();
        outcomes[2] += response == nullptr ? 1 : 0;
      }
      std::free(response);
      // The service keeps a record of every call; keep it short.
      if (i % 1000 == 999) {
        rig::service().reset();
        script_service();
      }
    }
  };
  // 999 calls give each of the three cases 333 turns and stop just short of the first reset.
  run(999); // warm up: caches, lazily loaded code, GLib's first messages
  const int fds_before = rig::open_fd_count();
  const long rss_before = resident_bytes();
  // Saved before the counters are cleared, because the final log check needs the warm-up's
  // warnings as well: 333 + 6666 = 6999.
  const int warm_up_unreadable = outcomes[2]; // logged too
  outcomes[0] = outcomes[1] = outcomes[2] = 0;

  run(long_run_calls);

  EXPECT_EQ(rig::open_fd_count(), fds_before);
  const long growth = resident_bytes() - rss_before;
  std::printf("%d calls: resident memory grew by %ld KiB\n", long_run_calls, growth / 1024);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' quarantine keeps freed memory; leaks are theirs to find.
  (void)max_growth_bytes;
#else
  EXPECT_LT(growth, max_growth_bytes);
#endif
  // 20000 / 3 rounds down to 6666. The first two cases get 6667 turns and the last 6666, hence at
  // least and not equal.
  const int third = long_run_calls / 3;
  EXPECT_GE(outcomes[0], third);
  EXPECT_GE(outcomes[1], third);
  EXPECT_GE(outcomes[2], third);
  EXPECT_EQ(counted.count(), static_cast<std::size_t>(warm_up_unreadable + outcomes[2]));
}

} // namespace
