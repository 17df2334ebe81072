/*
 * Runs a media transform as a feed-and-drain encoder: create_aac_encoder fixes both formats and
 * starts the stream, encode_block feeds one block and collects the frames that are ready, and
 * end_aac_encoder releases the transform. A frame's time is taken from the transform where it
 * gives one, not assumed to be that of the block just fed. encode_block uses the transform
 * unchecked, so it needs a successful create before it and no end in between.
 */
#include "replay/audio_capture/aac_encoder.h"

#include <algorithm>

#include "replay/audio_capture/com_error.h"

namespace pelko::audio_capture {
namespace {

constexpr std::uint32_t kMinOutBuffer = 4'096;
constexpr int kMaxDrainRounds = 64;
constexpr std::int64_t kBlockDuration = 213'333;  // 1,024 / 48,000 s in units of 100 ns

}  // namespace

std::optional<std::string> create_aac_encoder(platform::MediaFramework& media, std::uint32_t bitrate,
                                              AacEncoder& encoder) {
  using platform::AudioMediaType;
  using platform::AudioSubtype;
  // Built aside and moved out at the end, so a failure leaves the caller's encoder untouched.
  AacEncoder created;
  if (auto hr = media.create_aac_encoder(created.transform); hr.failed() || !created.transform) {
    return "CoCreateInstance AAC MFT: " + com_error_text(hr.failed() ? hr : platform::HResult{platform::hr::kPointer});
  }
  // The rate field counts bytes: 192,000 bits per second become 24,000.
  AudioMediaType output{AudioSubtype::Aac, 16, 48'000, 2, bitrate / 8, 0, 0};
  if (auto hr = created.transform->set_output_type(output); hr.failed()) return "AAC SetOutputType: " + com_error_text(hr);
  // 48,000 frames of 4 bytes (two 16-bit channels) make 192,000 bytes per second.
  AudioMediaType input{AudioSubtype::Pcm, 16, 48'000, 2, 192'000, 4, 0};
  if (auto hr = created.transform->set_input_type(input); hr.failed()) return "AAC SetInputType: " + com_error_text(hr);
  std::uint32_t size = 0;
  if (auto hr = created.transform->output_buffer_size(size); hr.failed()) {
    return "GetOutputStreamInfo: " + com_error_text(hr);
  }
  created.out_buffer_size = std::max(size, kMinOutBuffer);
  // Failures to announce streaming are ignored: the first input starts it anyway.
  (void)created.transform->process_message(platform::TransformMessage::BeginStreaming);
  (void)created.transform->process_message(platform::TransformMessage::StartOfStream);
  encoder = std::move(created);
  return std::nullopt;
}

std::optional<std::string> encode_block(AacEncoder& encoder, std::span<const std::int16_t, kBlockSamples> pcm,
                                        std::uint64_t pts_us, std::vector<replay::AudioPacket>& packets) {
  packets.clear();
  platform::InputSample input{
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size_bytes()),
      static_cast<std::int64_t>(pts_us * 10), kBlockDuration};
  if (auto hr = encoder.transform->process_input(input); hr.failed()) return "AAC ProcessInput: " + com_error_text(hr);
  // Whatever ends the drain (usually "needs more input") is no error: the block's frames are
  // those collected so far. The bound only guards against a transform that never runs dry.
  for (int round = 0; round < kMaxDrainRounds; ++round) {
    platform::OutputSample output;
    if (encoder.transform->process_output(encoder.out_buffer_size, output).failed()) break;
    // An empty output still uses up a round, so the loop stays bounded.
    if (output.data.empty()) continue;
    std::uint64_t time = pts_us;
    // From units of 100 ns back to microseconds. A negative time becomes 0, because the unsigned
    // cast would wrap it to a huge value; with no time given, the block's own stamp stands.
    if (output.time) time = *output.time < 0 ? 0 : static_cast<std::uint64_t>(*output.time / 10);
    packets.push_back({replay::share_bytes(std::move(output.data)), time, static_cast<std::uint32_t>(kBlockFrames)});
  }
  return std::nullopt;
}

void end_aac_encoder(AacEncoder& encoder) {
  if (encoder.transform) (void)encoder.transform->process_message(platform::TransformMessage::EndOfStream);
  encoder.transform.reset();
}

}  // namespace pelko::audio_capture
