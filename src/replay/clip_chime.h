#pragma once
// The two-note chime that tells the player a clip was saved, synthesised once as a WAV
// file in memory, and the switch that turns it on or off.
#include <cstdint>
#include <vector>

#include "platform/shell.h"
#include "platform/sound.h"

namespace pelko::replay {

inline constexpr std::size_t kClipChimeWavBytes = 17'804;

// The chime as a complete WAV file: mono, 16-bit, 48 kHz, 185 ms.
std::vector<std::uint8_t> build_clip_chime();

// Plays the chime (built on first use and kept for the life of the process) without
// waiting for it; a failure to play is ignored.
void play_clip_chime(platform::SoundPlayer& player = platform::system_sound_player());

// Whether a saved clip plays the chime; on when the program starts.
bool clip_sound_enabled();
void store_clip_sound_enabled(bool enabled);

// Page commands. "set_clip_sound_enabled" {enabled} → null; "get_clip_sound_enabled" → the
// switch; "test_clip_sound" → null, plays the chime whatever the switch says.
void set_clip_sound_enabled(platform::CommandCall& call);
void get_clip_sound_enabled(platform::CommandCall& call);
void test_clip_sound(platform::CommandCall& call);

}  // namespace pelko::replay
