#pragma once
// Playing a short sound held in memory, without waiting for it.
#include <cstdint>
#include <span>

namespace pelko::platform {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Starts playing a complete WAV file (PCM, 8/16/32-bit) and returns at once; a sound still
  // playing from an earlier call is cut off. The bytes are read while the sound plays, so
  // they must stay valid and unchanged until then. Nothing else is ever played in place of a
  // sound that cannot be played. Returns false when the sound was refused at once (not a WAV
  // file the player reads); failures of the sound system later are not reported.
  virtual bool play_wav_async(std::span<const std::uint8_t> wav) = 0;
};

// The desktop's sound output.
SoundPlayer& system_sound_player();

}  // namespace pelko::platform
