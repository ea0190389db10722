// How long the loop's side of the player waits for a clip, a sink and a
// pipeline, shared by player.cpp and player_reuse.cpp.
#ifndef TAVRIN_CLIP_SERVICE_PLAYER_TIMING_H
#define TAVRIN_CLIP_SERVICE_PLAYER_TIMING_H

#include <chrono>
#include <cstdint>

namespace player_timing {

// How long a clip may take to start (its first samples rendered) before
// the start fails: a sink that never takes them must not hang the caller.
inline constexpr uint64_t start_timeout_usec = 5'000'000;
// How long a stop's answer and the service's exit wait for a sink to close
// before the pipeline is abandoned to its thread.
inline constexpr uint64_t close_wait_usec = 250'000;
inline constexpr auto exit_wait = std::chrono::seconds(1);
// A sink that has not let go of a clip stopped this long ago takes no
// samples: further starts into it are refused at once (its pipeline thread
// waits as long for the sink before it gives up).
inline constexpr auto stalled_after = std::chrono::seconds(1);

} // namespace player_timing

#endif
