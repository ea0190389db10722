// Clips and replies at the edges of what D-Bus carries, and random clips.
#include <gmock/gmock.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "answer_cases.h"
#include "rig.h"
#include "tavrin.h"

namespace {

using rig::received_call;
using rig::response_slot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BadInput : public rig::service_test {};

TEST_F(BadInput, ValidClipsArriveByteForByteAndInvalidOnesAreRefused) {
  struct case_ {
    const char *title;
    std::string clip;
    bool valid;
  };
  const case_ cases[] = {
      {"empty", "", true},
      {"one MiB", std::string(1u << 20, 'm'), true},
      {"every UTF-8 width", "A \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"control characters", "\x01\t\n\x1f\x7f", true},
      {"highest code point", "\xf4\x8f\xbf\xbd", true},
      {"stray byte", "clip\xff", false},
      {"lone continuation byte", "\x80", false},
      {"overlong slash", "\xc0\xaf", false},
      {"UTF-16 surrogate", "\xed\xa0\x80", false},
      {"truncated sequence", "\xe2\x82", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"noncharacter U+FFFE", "\xef\xbf\xbe", false},
  };
  for (const case_ &each : cases) {
    SCOPED_TRACE(each.title);
    rig::service().reset();
    response_slot slot;
    const int status = tavrin_play_clip(each.clip.c_str(), &slot.value);
    ASSERT_TRUE(slot.written());
    if (each.valid) {
      EXPECT_GE(status, 0);
      EXPECT_EQ(std::string(slot.value), each.clip);
      EXPECT_THAT(rig::service().received(),
                  ElementsAre(received_call{"StartPlayingClip", "s", each.clip}));
    } else {
      // sd-bus refuses to build the message and describes the code.
      EXPECT_EQ(status, -EINVAL);
      EXPECT_STREQ(slot.value, "Invalid argument");
      EXPECT_THAT(rig::service().received(), IsEmpty());
    }
  }
  EXPECT_THAT(logs.entries(), IsEmpty());
}

TEST_F(BadInput, NullClipIsSentAsTheEmptyString) {
  response_slot slot;
  EXPECT_GE(tavrin_play_clip(nullptr, &slot.value), 0);
  EXPECT_STREQ(slot.value, "");
  EXPECT_THAT(rig::service().received(), ElementsAre(received_call{"StartPlayingClip", "s", ""}));
  EXPECT_THAT(logs.entries(), IsEmpty());
}

TEST_F(BadInput, LongRepliesAreCopiedWhole) {
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{16} << 20}) {
    SCOPED_TRACE(size);
    rig::service().behave("StartPlayingClip", "sized", std::to_string(size));
    rig::service().behave("GetMetadata", "sized", std::to_string(size));
    response_slot slot;
    EXPECT_GE(tavrin_play_clip("intro", &slot.value), 0);
    ASSERT_TRUE(slot.written());
    EXPECT_EQ(std::string(slot.value), std::string(size, 'x'));
    char *metadata = tavrin_get_metadata();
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
  const int length = std::uniform_int_distribution<int>(0, 24)(random);
  const bool raw = random() % 2 == 0;
  for (int i = 0; i < length; ++i) {
    if (raw) {
      clip += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
      continue;
    }
    const uint32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
    uint32_t point = std::uniform_int_distribution<uint32_t>(1, limits[random() % 4] - 1)(random);
    if (point < 0x80) {
      clip += static_cast<char>(point);
    } else if (point < 0x800) {
      clip += static_cast<char>(0xc0 | (point >> 6));
      clip += static_cast<char>(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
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

TEST_F(BadInput, RandomClipsEitherArriveExactlyOrAreRefused) {
  constexpr unsigned seed = 20261222;
  constexpr int clips = 3000;
  constexpr int batch = 500;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto start = std::chrono::steady_clock::now();
  int sent = 0, refused = 0;
  std::vector<received_call> expected;
  for (int i = 0; i < clips; ++i) {
    const std::string clip = random_clip(random);
    SCOPED_TRACE("clip #" + std::to_string(i));
    response_slot slot;
    const int status = tavrin_play_clip(clip.c_str(), &slot.value);
    ASSERT_TRUE(slot.written());
    const bool utf8 = g_utf8_validate(clip.c_str(), -1, nullptr);
    const bool ascii =
        std::all_of(clip.begin(), clip.end(), [](char c) { return (c & 0x80) == 0; });
    if (status >= 0) {
      ASSERT_TRUE(utf8) << "invalid UTF-8 was sent";
      ASSERT_EQ(std::string(slot.value), clip);
      expected.push_back({"StartPlayingClip", "s", clip});
      ++sent;
    } else {
      // sd-bus is stricter than GLib: it also refuses noncharacters.
      ASSERT_FALSE(ascii) << "a plain ASCII clip was refused: " << status;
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
