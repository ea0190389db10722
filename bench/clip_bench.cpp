// clip-bench: what one call on the clip service costs through the library,
// next to the same call written directly on sd-bus, GDBus and libdbus.
//
//   clip-bench [--rounds R] [--calls N] [--out DIR]
//       the interleaved comparison and the thread scaling, as Markdown on
//       stdout and as TSV files in DIR for the chart
//   clip-bench --instructions KIND --member MEMBER --size BYTES --calls N
//       N calls of one kind with callgrind's collection switched on around
//       them only (run it under valgrind --tool=callgrind --collect-atstart=no)
//
// It starts its own private bus and fake clip service, like the tests.
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clients.h"
#include "fake_service.h"
#include "private_bus.h"
#include "tavrin.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The size is both what the service is asked to send and what run_calls demands back. The second
// entry of kinds must be the yardstick, because compare divides by index 1.
struct scenario {
  const char *member;
  std::size_t size;               // reply bytes
  std::vector<std::string> kinds; // which clients take part
};

// Member and size matter only together with an instructions kind; the comparison and the scaling
// bring their own scenarios.
struct options {
  int rounds = 15;
  int calls = 200;
  std::string out = ".";
  std::string instructions_kind;
  std::string member = "GetMetadata";
  std::size_t size = 100;
};

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "clip-bench: %s\n", what.c_str());
  std::exit(1);
}

// Scripts the fake service so that `member` answers with `size` bytes.
std::string prepare(rig::fake_service &service, const scenario &each) {
  service.reset();
  if (std::strcmp(each.member, "GetMetadata") == 0) {
    service.behave("GetMetadata", "sized", std::to_string(each.size));
    return "";
  }
  return std::string(each.size, 'c'); // echoed back
}

// Takes a copy because sorting reorders it, and needs at least one value. An even count averages
// the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Returns the mean time per call in microseconds. Each reply's length is checked, so a failed call
// (-1) or a reply of the wrong size ends the program instead of passing as a fast sample.
double run_calls(bench::client &client, const scenario &each, const std::string &clip, int calls) {
  const auto start = clock_type::now();
  for (int i = 0; i < calls; ++i) {
    const long length = client.call(each.member, clip.c_str());
    if (length != static_cast<long>(each.size)) {
      die(std::string("a call of ") + each.member + " failed");
    }
  }
  return std::chrono::duration<double, std::micro>(clock_type::now() - start).count() / calls;
}

void compare(rig::fake_service &service, const options &opts, std::FILE *tsv) {
  const std::vector<std::string> everyone = {"library",     "sd-bus-fresh", "sd-bus-kept",
                                             "gdbus-fresh", "gdbus-kept",   "libdbus-fresh",
                                             "libdbus-kept"};
  const std::vector<scenario> scenarios = {
      {"GetMetadata", 100, everyone},
      {"GetMetadata", std::size_t{64} * 1024, everyone},
      {"StartPlayingClip", 100, {"library", "sd-bus-fresh", "sd-bus-kept"}},
  };
  std::printf("| call | reply | client | calls/s | µs per call, median (min–max) | throughput "
              "ratio to sd-bus fresh, median of rounds |\n"
              "|---|---|---|---:|---:|---:|\n");
  std::fprintf(tsv, "call\treply\tclient\tcalls_per_s\tmedian_us\tmin_us\tmax_us\tratio\n");
  // The fixed seed makes the shuffled orders repeat from run to run.
  std::mt19937 shuffle(42);
  for (const scenario &each : scenarios) {
    const std::string clip = prepare(service, each);
    std::vector<std::unique_ptr<bench::client>> clients;
    for (const std::string &kind : each.kinds) {
      clients.push_back(bench::find_client(kind)->make());
      // The returned time is dropped, which keeps first-use costs out of the samples.
      run_calls(*clients.back(), each, clip, 10); // warm up
    }
    std::vector<std::vector<double>> samples(clients.size());
    std::vector<std::vector<double>> ratios(clients.size());
    std::vector<std::size_t> order(clients.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    // Interleaved in chunks, in a new order each chunk, so that drift hits
    // all clients alike; each round gives one time per client.
    const int chunk = std::min(opts.calls, 20);
    // The default 200 calls make 10 chunks of 20. A remainder is left out: 50 calls make 2 chunks,
    // so 40 calls per round. Fewer than 20 calls form a single chunk.
    const int chunks = std::max(1, opts.calls / chunk);
    for (int round = 0; round < opts.rounds; ++round) {
      std::vector<double> total(clients.size(), 0.0);
      for (int c = 0; c < chunks; ++c) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (const std::size_t i : order) {
          // Each chunk adds its share of the round's mean: ten chunks at 300 µs add 30 each and
          // total 300 µs per call.
          total[i] += run_calls(*clients[i], each, clip, chunk) / chunks;
        }
      }
      for (std::size_t i = 0; i < clients.size(); ++i) {
        samples[i].push_back(total[i]);
        // Times are inverted to compare throughput: 400 µs for the yardstick against 200 µs gives
        // 2.0. Dividing within one round lets a slow spell weigh on both sides, and the
        // yardstick's own ratio is 1.
        ratios[i].push_back(total[1] / total[i]); // throughput against the yardstick
      }
      service.reset(); // the service's record of calls stays small
      // The returned clip can be ignored, as it depends only on the scenario and equals the one in
      // use.
      prepare(service, each);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const double med = median(samples[i]);
      const double low = *std::min_element(samples[i].begin(), samples[i].end());
      const double high = *std::max_element(samples[i].begin(), samples[i].end());
      // Derived from the median time, so 250 µs becomes 4000 calls per second for one caller.
      const double rate = 1e6 / med;
      const double ratio = median(ratios[i]);
      const char *label = bench::find_client(each.kinds[i])->label;
      // Only the Markdown table shortens the size, 65536 to "64 KiB"; the TSV keeps the plain byte
      // count.
      const std::string reply = each.size >= 1024 ? std::to_string(each.size / 1024) + " KiB"
                                                  : std::to_string(each.size) + " B";
      std::printf("| %s | %s | %s | %.0f | %.1f (%.1f–%.1f) | %.3f |\n", each.member, reply.c_str(),
                  label, rate, med, low, high, ratio);
      std::fprintf(tsv, "%s\t%zu\t%s\t%.1f\t%.2f\t%.2f\t%.2f\t%.4f\n", each.member, each.size,
                   each.kinds[i].c_str(), rate, med, low, high, ratio);
    }
    std::fflush(stdout);
  }
}

// Measures total throughput as threads are added, calling the library function directly instead of
// going through a client object. Every thread makes the full number of calls, so the work grows
// with the threads: 8 threads at 200 calls make 1600.
void scale(rig::fake_service &service, const options &opts, std::FILE *tsv) {
  const scenario each{"StartPlayingClip", 100, {"library"}};
  const std::string clip = prepare(service, each);
  std::printf("\n| threads | calls/s through the library, median (min–max) |\n|---:|---:|\n");
  std::fprintf(tsv, "threads\tcalls_per_s\tmin\tmax\n");
  for (const int threads : {1, 2, 4, 8}) {
    std::vector<double> rates;
    // A third of the rounds, but at least three: 15 gives 5, and 6 gives 3 instead of 2.
    for (int round = 0; round < std::max(3, opts.rounds / 3); ++round) {
      std::atomic<bool> failed{false};
      // The clock also covers starting and joining the threads.
      const auto start = clock_type::now();
      std::vector<std::thread> pool;
      pool.reserve(threads);
      for (int t = 0; t < threads; ++t) {
        // Capturing by reference is sound because the threads are joined before the flag and the
        // clip go out of scope. The workers only read the clip, and the flag is atomic since
        // several may set it.
        pool.emplace_back([&] {
          for (int i = 0; i < opts.calls; ++i) {
            char *response = nullptr;
            if (tavrin_play_clip(clip.c_str(), &response) < 0) {
              failed = true;
            }
            std::free(response);
          }
        });
      }
      for (std::thread &thread : pool) {
        thread.join();
      }
      // Checked after the join, so the process never exits with workers still running.
      if (failed) {
        die("a threaded call failed");
      }
      const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
      rates.push_back(threads * opts.calls / seconds);
      // No new prepare is needed, since it scripts a reply only for GetMetadata.
      service.reset();
    }
    const double low = *std::min_element(rates.begin(), rates.end());
    const double high = *std::max_element(rates.begin(), rates.end());
    std::printf("| %d | %.0f (%.0f–%.0f) |\n", threads, median(rates), low, high);
    std::fprintf(tsv, "%d\t%.1f\t%.1f\t%.1f\n", threads, median(rates), low, high);
  }
}

// Kept out of line so that the collected region is exactly the calls.
__attribute__((noinline)) void measured_calls(bench::client &client, const scenario &each,
                                              const std::string &clip, int calls) {
  // The macro flips the state, so the pair works only if collection is off on entry. The results
  // are not checked in between; the warm-up in main has already verified the same call.
  CALLGRIND_TOGGLE_COLLECT;
  for (int i = 0; i < calls; ++i) {
    client.call(each.member, clip.c_str());
  }
  CALLGRIND_TOGGLE_COLLECT;
}

options parse(int argc, char **argv) {
  options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index through the reference capture, so the value is not read again
    // as an option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        die("missing value for " + arg);
      }
      return argv[++i];
    };
    if (arg == "--rounds") {
      opts.rounds = std::stoi(value());
    } else if (arg == "--calls") {
      opts.calls = std::stoi(value());
    } else if (arg == "--out") {
      opts.out = value();
    } else if (arg == "--instructions") {
      opts.instructions_kind = value();
    } else if (arg == "--member") {
      opts.member = value();
    } else if (arg == "--size") {
      opts.size = std::stoul(value());
    } else {
      die("unknown argument " + arg);
    }
  }
  return opts;
}

} // namespace

int main(int argc, char **argv) {
  const options opts = parse(argc, argv);
  // The order matters: the address has to be exported before the service starts and before a
  // client connects. On return the service is destroyed before the bus, in reverse order of
  // declaration.
  rig::private_bus bus;
  bus.export_address();
  rig::fake_service service;
  service.start();

  if (!opts.instructions_kind.empty()) {
    const bench::client_kind *kind = bench::find_client(opts.instructions_kind);
    if (kind == nullptr) {
      die("unknown client " + opts.instructions_kind);
    }
    // The scenario borrows the member's characters from opts, which outlives it. The kinds stay
    // empty because the client was already looked up.
    const scenario each{opts.member.c_str(), opts.size, {}};
    const std::string clip = prepare(service, each);
    auto client = kind->make();
    run_calls(*client, each, clip, 20); // warm up outside the collected region
    measured_calls(*client, each, clip, opts.calls);
    return 0;
  }

  // Both files are opened before measuring, so an unusable directory shows up at once and not
  // after a long run. Existing results are overwritten.
  std::FILE *comparison = std::fopen((opts.out + "/comparison.tsv").c_str(), "w");
  std::FILE *threads = std::fopen((opts.out + "/threads.tsv").c_str(), "w");
  if (comparison == nullptr || threads == nullptr) {
    die("cannot write into " + opts.out);
  }
  compare(service, opts, comparison);
  scale(service, opts, threads);
  std::fclose(comparison);
  std::fclose(threads);
  return 0;
}
