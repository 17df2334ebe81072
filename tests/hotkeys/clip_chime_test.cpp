// The chime's bytes, its switch, and that it is handed to the player from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/fake/sound/recording_sound_player.h"
#include "replay/clip_chime.h"

using namespace pelko;

namespace {

std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = 0; i < size; ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
  return v;
}

std::int16_t sample(const std::vector<std::uint8_t>& wav, std::size_t j) {
  return static_cast<std::int16_t>(le(wav, 44 + 2 * j, 2));
}

}  // namespace

TEST(ClipChime, HeaderIsMono16Bit48kHz) {
  const auto wav = replay::build_clip_chime();
  ASSERT_EQ(wav.size(), 17'804u);
  struct Field {
    std::size_t at;
    int size;
    std::uint32_t value;
  } fields[] = {{4, 4, 17'796}, {16, 4, 16},     {20, 2, 1}, {22, 2, 1},
                {24, 4, 48'000}, {28, 4, 96'000}, {32, 2, 2}, {34, 2, 16}, {40, 4, 17'760}};
  for (const auto& f : fields) EXPECT_EQ(le(wav, f.at, f.size), f.value) << "at offset " << f.at;
  for (auto [at, tag] : {std::pair{0, "RIFF"}, {8, "WAVE"}, {12, "fmt "}, {36, "data"}}) {
    EXPECT_EQ(std::memcmp(wav.data() + at, tag, 4), 0) << tag;
  }
}

TEST(ClipChime, SamplesFollowTheTwoNoteFormula) {
  const auto wav = replay::build_clip_chime();
  // The 4 ms attack of the first note.
  EXPECT_EQ(sample(wav, 0), 0);
  EXPECT_EQ(sample(wav, 1), 4);
  EXPECT_EQ(sample(wav, 2), 16);
  // Both notes together never come near the clamp.
  for (std::size_t j = 0; j < 8'880; ++j) ASSERT_LT(std::abs(sample(wav, j)), 7'000) << "sample " << j;
  // The whole sound, pinned: any change of order or precision moves some samples.
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (auto byte : wav) hash = (hash ^ byte) * 1099511628211ull;
  EXPECT_EQ(hash, 7274180130883467523ull) << "FNV-1a of the chime";
}

TEST(ClipChime, PlaysFromOneBufferKeptForTheProcess) {
  platform::RecordingSoundPlayer player;
  replay::play_clip_chime(player);
  replay::play_clip_chime(player);
  const auto played = player.played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0].data(), played[1].data());  // built once, never rebuilt
  const auto wav = replay::build_clip_chime();
  EXPECT_TRUE(std::equal(played[0].begin(), played[0].end(), wav.begin(), wav.end()));
}

TEST(ClipChime, SwitchStartsOnAndFollowsTheSetter) {
  EXPECT_TRUE(replay::clip_sound_enabled());
  replay::set_clip_sound_enabled(false);
  EXPECT_FALSE(replay::clip_sound_enabled());
  replay::set_clip_sound_enabled(true);
  EXPECT_TRUE(replay::clip_sound_enabled());
}
