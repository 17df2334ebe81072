/*
 * Turns captured packets into interleaved stereo float at the mix rate and queues them with their
 * capture time. Each packet is first brought to stereo float, then resampled if its rate differs,
 * with the buffers reused from packet to packet. The resampler's position and last frame carry
 * over between packets, so one ConversionBuffers must serve one stream, with its packets in order.
 * The format and device id helpers bring outside values into the form the capture code expects.
 */
#include "replay/audio_capture/sample_conversion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "replay/audio_capture/com_error.h"

namespace pelko::audio_capture {
namespace {

// Copies the bytes because packet data comes as raw bytes, and reading them through a cast pointer
// could break alignment and aliasing rules.
template <class Sample>
Sample read_sample(const std::byte* at) {
  Sample value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Appends left and right of every frame: channel 0 and channel 1, or channel 0 twice for mono.
template <class Sample>
void append_stereo(const std::byte* data, std::uint32_t frames, std::uint16_t channels, float scale,
                   std::vector<float>& out) {
  // For six channels of 16 bits the stride is 12 bytes and the right sample sits at offset 2;
  // channels after the second are dropped.
  const std::size_t stride = std::size_t{channels} * sizeof(Sample);
  const std::size_t right_offset = channels >= 2 ? sizeof(Sample) : 0;
  for (std::uint32_t f = 0; f < frames; ++f) {
    const std::byte* frame = data + f * stride;
    out.push_back(static_cast<float>(read_sample<Sample>(frame)) * scale);
    out.push_back(static_cast<float>(read_sample<Sample>(frame + right_offset)) * scale);
  }
}

// Resamples interleaved stereo at `rate` into out at 48 kHz, going on from where the last
// packet of the stream left off.
void resample_linear(const std::vector<float>& in, std::uint32_t rate, ResampleState& state, std::vector<float>& out) {
  const auto n = static_cast<std::ptrdiff_t>(in.size() / 2);
  if (n == 0) return;
  // Input frames per output frame: 44,100 Hz gives 0.91875 and 96,000 Hz gives 2.
  const double step = static_cast<double>(rate) / kMixRate;
  // Frame -1 is the last one of the packet before.
  auto sample = [&](std::ptrdiff_t frame, int side) {
    if (frame < 0) return side == 0 ? state.last_left : state.last_right;
    return in[static_cast<std::size_t>(frame) * 2 + static_cast<std::size_t>(side)];
  };
  // Positions count from this packet's first frame, and a carried one may lie between -1 and 0.
  // The first packet has no frame before it, so it starts at 0 or later.
  double pos = state.has_last ? state.next : std::max(state.next, 0.0);
  out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(n) / step) * 2 + 2);
  // Stops after the last frame, as going further needs the next packet. At 44,100 Hz a first
  // packet of 441 frames gives 479 output frames and ends at position 440.08.
  for (; pos <= static_cast<double>(n - 1); pos += step) {
    // floor is needed for carried positions: -0.92 must give frame -1, where a plain cast would
    // give 0.
    const auto i0 = static_cast<std::ptrdiff_t>(std::floor(pos));
    const auto t = static_cast<float>(pos - static_cast<double>(i0));
    // At exactly the last frame t is 0, so the capped neighbour adds nothing and only prevents a
    // read past the end.
    const std::ptrdiff_t i1 = std::min(i0 + 1, n - 1);
    out.push_back(sample(i0, 0) * (1.0F - t) + sample(i1, 0) * t);
    out.push_back(sample(i0, 1) * (1.0F - t) + sample(i1, 1) * t);
  }
  // Moves the position into the next packet's count: 440.08 less 441 frames leaves about -0.92,
  // which falls between this packet's last frame and the next one's first.
  state.next = pos - static_cast<double>(n);
  state.last_left = in[in.size() - 2];
  state.last_right = in[in.size() - 1];
  state.has_last = true;
}

}  // namespace

CaptureFormat capture_format_from(const platform::WaveFormat& mix) {
  CaptureFormat format;
  // The lower bounds keep later arithmetic valid, above all the division by sample_rate in
  // push_converted_samples.
  format.sample_rate = std::max<std::uint32_t>(mix.samples_per_sec, 8000);
  format.channels = std::max<std::uint16_t>(mix.channels, 1);
  format.bits_per_sample = std::max<std::uint16_t>(mix.bits_per_sample, 16);
  switch (mix.format_tag) {
    case platform::WaveFormat::kTagPcm: format.is_float = false; break;
    case platform::WaveFormat::kTagIeeeFloat: format.is_float = true; break;
    case platform::WaveFormat::kTagExtensible: format.is_float = mix.subformat_float; break;
    // An unknown tag is taken as float when samples have 32 bits and as integer otherwise.
    default: format.is_float = mix.bits_per_sample == 32;
  }
  return format;
}

std::optional<std::string> normalize_device_id(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(id->begin(), id->end(), blank);
  auto end = std::find_if_not(id->rbegin(), std::make_reverse_iterator(begin), blank).base();
  std::string trimmed(begin, end);
  std::string lower = trimmed;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The lowered copy serves this comparison only, so " Default " gives none while a real id is
  // returned trimmed but with its case kept.
  if (trimmed.empty() || lower == "default") return std::nullopt;
  return trimmed;
}

void convert_packet(const platform::CapturePacket& packet, const CaptureFormat& format, ConversionBuffers& buffers) {
  std::vector<float>& out = buffers.output;
  out.clear();
  const bool native_rate = format.sample_rate == kMixRate;
  // At the mix rate samples are written straight to the output; otherwise they go to the
  // intermediate buffer that the resampler reads.
  std::vector<float>& target = native_rate ? out : buffers.converted;
  target.clear();
  if ((packet.flags & platform::kBufferFlagSilent) != 0 || packet.data == nullptr) {
    // Silence is written out as zeros, not skipped, so it keeps its length and passes through the
    // resampler like sound.
    target.assign(std::size_t{packet.frames} * 2, 0.0F);
  } else if (format.is_float && format.bits_per_sample == 32) {
    if (format.channels == 2) {
      target.resize(std::size_t{packet.frames} * 2);
      std::memcpy(target.data(), packet.data, std::size_t{packet.frames} * 2 * sizeof(float));
    } else {
      append_stereo<float>(packet.data, packet.frames, format.channels, 1.0F, target);
    }
  } else if (format.bits_per_sample == 16) {
    // Full scale maps to -1..1: with 16 bits, 16384 becomes 0.5 and -32768 becomes -1. A width
    // handled by none of these branches leaves the output empty, and the caller then queues
    // nothing.
    append_stereo<std::int16_t>(packet.data, packet.frames, format.channels, 1.0F / 32768.0F, target);
  } else if (format.bits_per_sample == 32) {
    append_stereo<std::int32_t>(packet.data, packet.frames, format.channels, 1.0F / 2147483648.0F, target);
  }
  if (!native_rate) resample_linear(buffers.converted, format.sample_rate, buffers.resample, out);
}

std::optional<std::string> push_converted_samples(platform::AudioCaptureClient& client, const CaptureFormat& format,
                                                  ConversionBuffers& buffers, SampleQueue& queue,
                                                  const platform::Clock& clock) {
  for (;;) {
    std::uint32_t waiting = 0;
    // A failing packet query means the stream is broken (an unplugged device reports so for
    // good): the caller reopens it rather than staying silent.
    if (auto hr = client.next_packet_size(waiting); hr.failed()) return "GetNextPacketSize: " + com_error_text(hr);
    if (waiting == 0) return std::nullopt;
    platform::CapturePacket packet;
    if (auto hr = client.get_buffer(packet); hr.failed()) return "GetBuffer: " + com_error_text(hr);
    if (packet.frames > 0) {
      // Without a reported age, the packet's own length is used: 480 frames at 48,000 Hz give
      // 10,000 us, so its first sample is dated 10 ms before now.
      const auto age = packet.age.value_or(std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::nanoseconds(std::int64_t{packet.frames} * 1'000'000'000 / format.sample_rate)));
      convert_packet(packet, format, buffers);
      if (!buffers.output.empty()) queue.append(buffers.output, clock.now() - age);
    }
    // Comes after the conversion because the packet's data may be read only until the buffer is
    // released. Packets with zero frames are released as well, so each successful get_buffer has
    // its release.
    if (auto hr = client.release_buffer(packet.frames); hr.failed()) return "ReleaseBuffer: " + com_error_text(hr);
  }
}

}  // namespace pelko::audio_capture
