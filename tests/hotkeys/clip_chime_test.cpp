// The chime's bytes, its switch, and that it is handed to the player from memory.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "app/command_table.h"
#include "platform/fake/sound/recording_sound_player.h"
#include "platform/headless_shell.h"
#include "replay/clip_chime.h"

using namespace pelko;

namespace {

// Reads size bytes, at most 4, with the lowest byte first: 0x80 then 0xBB gives 128 + 187 * 256 =
// 48000. There is no bounds check, so callers must first know that the buffer is long enough.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = 0; i < size; ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
  return v;
}

// Samples follow the 44-byte header at two bytes each, so sample 3 is at offset 50. The cast
// restores the sign: 0xFFFF becomes -1.
std::int16_t sample(const std::vector<std::uint8_t>& wav, std::size_t j) {
  return static_cast<std::int16_t>(le(wav, 44 + 2 * j, 2));
}

}  // namespace

TEST(ClipChime, HeaderIsMono16Bit48kHz) {
  const auto wav = replay::build_clip_chime();
  // 44 header bytes plus 8,880 samples of 2 bytes, which at 48 kHz is 0.185 s. It is an ASSERT
  // because the reads below index the buffer unchecked.
  ASSERT_EQ(wav.size(), 17'804u);
  // The sizes depend on each other: 17,796 is the whole file less its first 8 bytes, 17,760 is the
  // sample data alone, and 96,000 bytes a second is 48,000 samples of 2 bytes. A change of length
  // has to move both sizes together.
  struct Field {
    std::size_t at;
    int size;
    std::uint32_t value;
  } fields[] = {{4, 4, 17'796}, {16, 4, 16},     {20, 2, 1}, {22, 2, 1},
                {24, 4, 48'000}, {28, 4, 96'000}, {32, 2, 2}, {34, 2, 16}, {40, 4, 17'760}};
  for (const auto& f : fields) EXPECT_EQ(le(wav, f.at, f.size), f.value) << "at offset " << f.at;
  for (auto [at, tag] : {std::pair{0, "RIFF"}, {8, "WAVE"}, {12, "fmt "}, {36, "data"}}) {
    // Exactly four bytes are compared, because the tags in the buffer have no terminating zero.
    EXPECT_EQ(std::memcmp(wav.data() + at, tag, 4), 0) << tag;
  }
}

TEST(ClipChime, SamplesFollowTheTwoNoteFormula) {
  const auto wav = replay::build_clip_chime();
  // The 4 ms attack of the first note.
  EXPECT_EQ(sample(wav, 0), 0);
  // The first samples grow with the square of their index, 0, 4, 16, so a missing or steeper
  // attack shows up here at once.
  EXPECT_EQ(sample(wav, 1), 4);
  EXPECT_EQ(sample(wav, 2), 16);
  // Both notes together never come near the clamp.
  for (std::size_t j = 0; j < 8'880; ++j) ASSERT_LT(std::abs(sample(wav, j)), 7'000) << "sample " << j;
  // The whole sound, pinned: any change of order or precision moves some samples.
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // The xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo
  // 2^64. Header bytes are hashed too, so a change there also breaks the pinned value.
  for (auto byte : wav) hash = (hash ^ byte) * 1099511628211ull;
  EXPECT_EQ(hash, 7274180130883467523ull) << "FNV-1a of the chime";
}

TEST(ClipChime, PlaysFromOneBufferKeptForTheProcess) {
  platform::RecordingSoundPlayer player;
  replay::play_clip_chime(player);
  replay::play_clip_chime(player);
  const auto played = player.played();
  ASSERT_EQ(played.size(), 2u);
  // Equal addresses show that both plays used the same buffer. Equal contents alone would not tell
  // it from a rebuilt copy.
  EXPECT_EQ(played[0].data(), played[1].data());  // built once, never rebuilt
  const auto wav = replay::build_clip_chime();
  EXPECT_TRUE(std::equal(played[0].begin(), played[0].end(), wav.begin(), wav.end()));
}

// All steps run against one app, so each read shows what the steps before it left behind and the
// order of the rows matters.
TEST(ClipChime, SwitchCommandsStartOnAndRefuseMalformedArguments) {
  platform::AppHandle app(std::make_shared<platform::HeadlessShell>());
  auto call = [&](std::string name, std::string payload) { return app::invoke_command(app, name, payload); };
  using Kind = platform::CommandReply::Kind;
  struct Step {
    std::string command, payload;
    Kind kind;
    std::string text;  // the JSON reply, or a piece of the failure text
  } steps[] = {
      {"get_clip_sound_enabled", "", Kind::Json, "true"},
      {"set_clip_sound_enabled", R"({"enabled": false})", Kind::Json, "null"},
      {"get_clip_sound_enabled", "", Kind::Json, "false"},
      {"set_clip_sound_enabled", R"({"enabled": "yes"})", Kind::Error, "enabled"},
      {"set_clip_sound_enabled", R"({})", Kind::Error, "enabled"},
      {"set_clip_sound_enabled", R"({"enabled": null})", Kind::Error, "enabled"},
      {"get_clip_sound_enabled", "", Kind::Json, "false"},  // failures changed nothing
      {"set_clip_sound_enabled", R"({"enabled": true, "other": 1})", Kind::Json, "null"},
      {"get_clip_sound_enabled", R"({"ignored": 1})", Kind::Json, "true"},
  };
  for (const auto& s : steps) {
    auto reply = call(s.command, s.payload);
    EXPECT_EQ(reply.kind, s.kind) << s.command << " " << s.payload << ": " << reply.text;
    if (s.kind == Kind::Json) {
      EXPECT_EQ(reply.text, s.text) << s.command << " " << s.payload;
    } else {
      // Only the name of the offending field must appear in a failure, so the wording around it
      // can change freely.
      EXPECT_NE(reply.text.find(s.text), std::string::npos) << reply.text;
    }
  }
}
