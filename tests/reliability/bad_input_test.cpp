// Clips and replies at the edges of what D-Bus carries, and random clips,
// each held against sd-bus's own verdict.
#include <gmock/gmock.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "answer_cases.h"
#include "bus_call.h"
#include "clip_strings.h"
#include "rig.h"
#include "tavrin.h"

namespace {

using rig::received_call;
using rig::response_slot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BadInput : public rig::service_test {};

// sd-bus's own verdict on a string argument: whether it lets the string into
// a message at all.  The random clips below are checked against it.
bool sd_bus_carries(sd_bus *bus, const char *text) {
  // sd_bus_message_append checks the string as it copies it in, so a negative result is the
  // verdict itself. The message is never sent, so asking leaves no trace in the fake service's
  // record.
  sd_bus_message *scratch = nullptr;
  if (sd_bus_message_new_method_call(bus, &scratch, rig::clip_service.destination,
                                     rig::clip_service.path, rig::clip_service.interface,
                                     "StartPlayingClip") < 0) {
    throw rig::rig_error("cannot build a scratch message");
  }
  const int r = sd_bus_message_append(scratch, "s", text);
  sd_bus_message_unref(scratch);
  return r >= 0;
}

TEST_F(BadInput, SdBusDrawsTheLineWhereTheClipTableDoes) {
  const owned<sd_bus> bus = rig::open_system_bus();
  for (const rig::clip_string &each : rig::clip_strings) {
    EXPECT_EQ(sd_bus_carries(bus.get(), each.text), each.carried) << each.title;
  }
}

TEST_F(BadInput, NullClipIsSentAsTheEmptyString) {
  response_slot slot;
  EXPECT_GE(tavrin_play_clip(nullptr, &slot.value), 0);
  EXPECT_STREQ(slot.value, "");
  // The service sees one string argument of length zero, so a null clip and an empty one look the
  // same to it.
  EXPECT_THAT(rig::service().received(), ElementsAre(received_call{"StartPlayingClip", "s", ""}));
  EXPECT_THAT(logs.entries(), IsEmpty());
}

TEST_F(BadInput, LongClipsAndRepliesAreCopiedWhole) {
  // 1 << 20 is 1,048,576 bytes, far more than a fixed buffer on the way would hold.
  const std::string one_mib(std::size_t{1} << 20, 'm');
  response_slot echoed;
  EXPECT_GE(tavrin_play_clip(one_mib.c_str(), &echoed.value), 0);
  ASSERT_TRUE(echoed.written());
  EXPECT_EQ(std::string(echoed.value), one_mib);
  EXPECT_THAT(rig::service().received(),
              ElementsAre(received_call{"StartPlayingClip", "s", one_mib}));
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{16} << 20}) {
    SCOPED_TRACE(size);
    // Both members need the script, since the loop body calls each of them once. The size travels
    // as decimal text, and the reply is that many 'x' characters.
    rig::service().behave("StartPlayingClip", "sized", std::to_string(size));
    rig::service().behave("GetMetadata", "sized", std::to_string(size));
    response_slot slot;
    EXPECT_GE(tavrin_play_clip("intro", &slot.value), 0);
    ASSERT_TRUE(slot.written());
    EXPECT_EQ(std::string(slot.value), std::string(size, 'x'));
    char *metadata = tavrin_get_metadata();
    // This has to stop the test on null, because building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ(std::string(metadata), std::string(size, 'x'));
    std::free(metadata);
  }
  EXPECT_THAT(logs.entries(), IsEmpty());
}

// Random clips: raw bytes, or random code points (some invalid) encoded by
// hand, so that valid and invalid strings both turn up often.
std::string random_clip(std::mt19937 &random) {
  std::string clip;
  // The length counts characters, not bytes: a raw clip has at most 24 bytes, an encoded one up to
  // 24 * 4 = 96. Zero gives the empty clip.
  const int length = std::uniform_int_distribution<int>(0, 24)(random);
  const bool raw = random() % 2 == 0;
  for (int i = 0; i < length; ++i) {
    if (raw) {
      // Zero is left out because the clip is passed on as a C string: a NUL inside would cut it
      // short, and the echo would no longer equal the clip.
      clip += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
      continue;
    }
    const uint32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
    // The ceiling is picked first so that short encodings stay common. One even draw up to
    // 0x10ffff would give four-byte sequences about 94 times in 100.
    uint32_t point = std::uniform_int_distribution<uint32_t>(1, limits[random() % 4] - 1)(random);
    if (point < 0x80) {
      clip += static_cast<char>(point);
    } else if (point < 0x800) {
      // For example, 0xe9 becomes 0xc0 | 3 = 0xc3, then 0x80 | 0x29 = 0xa9.
      clip += static_cast<char>(0xc0 | (point >> 6));
      clip += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
      // Surrogates pass through here unchecked, which yields invalid clips: 0xd800 becomes ed a0
      // 80.
      clip += static_cast<char>(0xe0 | (point >> 12));
      clip += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
      clip += static_cast<char>(0x80 | (point & 0x3f));
    } else {
      clip += static_cast<char>(0xf0 | (point >> 18));
      clip += static_cast<char>(0x80 | ((point >> 12) & 0x3f));
      clip += static_cast<char>(0x80 | ((point >> 6) & 0x3f));
      clip += static_cast<char>(0x80 | (point & 0x3f));
    }
  }
  return clip;
}

TEST_F(BadInput, RandomClipsArriveExactlyWhenSdBusCarriesThemAndAreRefusedOtherwise) {
  constexpr unsigned seed = 20261222;
  constexpr int clips = 3000;
  constexpr int batch = 500;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const owned<sd_bus> bus = rig::open_system_bus();
  const auto start = std::chrono::steady_clock::now();
  int sent = 0, refused = 0;
  std::vector<received_call> expected;
  for (int i = 0; i < clips; ++i) {
    const std::string clip = random_clip(random);
    SCOPED_TRACE("clip #" + std::to_string(i));
    response_slot slot;
    const int status = tavrin_play_clip(clip.c_str(), &slot.value);
    ASSERT_TRUE(slot.written());
    if (sd_bus_carries(bus.get(), clip.c_str())) {
      ASSERT_GE(status, 0);
      ASSERT_EQ(std::string(slot.value), clip);
      expected.push_back({"StartPlayingClip", "s", clip});
      ++sent;
    } else {
      ASSERT_EQ(status, -EINVAL);
      ASSERT_STREQ(slot.value, "Invalid argument");
      ++refused;
    }
    if (i % batch == batch - 1) {
      ASSERT_EQ(rig::service().received(), expected);
      rig::service().reset();
      expected.clear();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 120.0);
  EXPECT_GT(sent, clips / 10);
  EXPECT_GT(refused, clips / 10);
  EXPECT_THAT(logs.entries(), IsEmpty());
}

} // namespace
