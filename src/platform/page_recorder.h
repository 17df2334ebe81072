#pragma once
// Records what a page draws and plays into an MP4 file: H.264 pictures at a constant frame
// rate and AAC sound, muxed by our own writer. Pictures arrive as RGBA rows and fill whole frame
// slots (a picture repeated for slots the page could not grab keeps the rate constant); every
// time stamp comes from the slot count and the sample count, never from a clock. The file's
// pictures are BT.709, limited range, and say so. Throws std::runtime_error with the cause's
// text on failure.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace pelko::platform {

struct PageRecordingFormat {
  std::uint32_t width = 0;   // of the file; odd sizes are rounded down to even
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
  std::uint32_t video_bitrate = 8'000'000;  // bits per second
  std::uint32_t sample_rate = 48'000;       // 44100 or 48000
  std::uint32_t channels = 2;               // 1 or 2
};

class PageRecorder {
 public:
  // Creates the file at path; it must not exist yet.
  PageRecorder(const std::filesystem::path& path, const PageRecordingFormat& format);
  ~PageRecorder();
  PageRecorder(const PageRecorder&) = delete;
  PageRecorder& operator=(const PageRecorder&) = delete;

  const PageRecordingFormat& format() const;

  // One picture of width × height RGBA pixels (rows of width * 4 bytes) filling the next
  // `slots` frames; a size other than the file's is scaled to it.
  void add_picture(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                   std::uint32_t slots);
  // The same for a picture already in the file's size as NV12 (BT.709 limited range): the
  // luma rows, then the interleaved chroma rows at half width and height.
  void add_nv12_picture(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                        std::uint32_t slots);
  // Sound as 32-bit floats, one block of `frames` samples per channel in turn.
  void add_sound(std::span<const float> planar, std::uint32_t frames);
  // Ends the sound with silence up to the last picture's end and writes the movie box.
  void finish();

  std::uint64_t frames_written() const;
  std::uint64_t sound_frames_written() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelko::platform
