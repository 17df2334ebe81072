/*
 * Records pictures and sound into an MP4 file with one H.264 and one AAC track. Pictures are
 * brought to NV12 at the recording's size and encoded once per frame slot, while float sound
 * becomes 16-bit PCM and goes through an AAC transform; both end up as samples in a shared MP4
 * writer. Time is kept purely by counting frames, so callers must account for every slot. The
 * constructor opens the file, the writer and then the tracks, and finish must be called to pad the
 * sound and complete the file, after which adding more throws.
 */
#include "platform/page_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/mp4/buffered_file.h"
#include "media/mp4/writer.h"
#include "platform/aac_transform.h"
#include "platform/linux/h264_standin/x264_encoder.h"
#include "platform/linux/nv12_convert/nv12_convert.h"

namespace pelko::platform {
namespace {

namespace mp4 = media::mp4;

constexpr std::uint32_t kMovieTimescale = 1000;
// At 30 fps the track runs at 30,000 ticks per second and each picture lasts 1000 of them, exactly
// 1/30 s.
constexpr std::uint32_t kVideoTicksPerFrame = 1000;  // track timescale is fps * 1000
// Samples per channel in one AAC frame. The audio track's timescale is the sample rate, so this is
// also the duration of one audio sample in ticks.
constexpr std::uint32_t kAacFrame = 1024;
constexpr std::int64_t kHundredNsPerSecond = 10'000'000;
constexpr std::uint32_t kMaxSide = 4096;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("page recording: " + text); }

// NAL units of an Annex B stream, without their start codes.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> annex_b) {
  // The spans point into the input, which must outlive them. For 00 00 00 01 67 AA 00 00 00 01 68
  // the result is {67 AA} and {68}.
  std::vector<std::span<const std::uint8_t>> units;
  // npos means no start code has been seen yet; bytes before the first one belong to no unit and
  // are skipped.
  std::size_t i = 0, start = std::string::npos;
  while (i + 2 < annex_b.size()) {
    if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && annex_b[end - 1] == 0) --end;  // the zero of a four-byte start code
        units.push_back(annex_b.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it and runs to the end; a stream that stops right after
  // a start code adds nothing.
  if (start != std::string::npos && start < annex_b.size()) units.push_back(annex_b.subspan(start));
  return units;
}

// The type is in the low five bits of the first byte; -1 for an empty unit matches no real type.
int nal_type(std::span<const std::uint8_t> unit) { return unit.empty() ? -1 : unit[0] & 0x1f; }

// A picture's NAL units as an MP4 sample: each behind its four-byte length. Parameter sets
// live in the sample entry, so they stay out of the samples.
std::vector<std::uint8_t> mp4_sample(std::span<const std::uint8_t> annex_b) {
  std::vector<std::uint8_t> out;
  // A three-byte start code turns into a four-byte length, so the result can outgrow the input by
  // a byte per unit; the slack avoids a reallocation for up to 16 such units.
  out.reserve(annex_b.size() + 16);
  for (auto unit : nal_units(annex_b)) {
    int type = nal_type(unit);
    // 7 and 8 are the sequence and picture parameter sets; 9 is the access unit delimiter, which
    // MP4 does not need because the container already marks where samples begin.
    if (type == 7 || type == 8 || type == 9) continue;
    auto n = static_cast<std::uint32_t>(unit.size());
    // Big-endian, as MP4 stores numbers: a unit of 300 bytes is preceded by 00 00 01 2C.
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// Rounds down, so 1081 becomes 1080. A side of 1 becomes 0, which the constructor then refuses.
std::uint32_t even(std::uint32_t v) { return v & ~1u; }

std::string hresult_text(const HResult& hr) {
  return hr.description.empty() ? system_message(hr.code) : hr.description;
}

}  // namespace

// Everything a recording holds. The writer is built on the file, so file is declared first and
// destroyed after it.
struct PageRecorder::Impl {
  PageRecordingFormat format;
  std::optional<mp4::BufferedFile> file;
  std::optional<mp4::Mp4Writer> writer;
  std::unique_ptr<standin::X264Encoder> video;
  std::unique_ptr<AacEncoderTransform> audio;
  std::uint32_t audio_buffer = 0;
  std::uint32_t video_track = 0;
  std::uint32_t audio_track = 0;
  // Pictures encoded so far, repeats included; the value is also the timestamp of the next
  // picture.
  std::uint64_t frames = 0;
  // Sound fed so far, counted per channel and including the silence added by finish; the time of
  // the next block is derived from it.
  std::uint64_t sound_frames = 0;
  bool audio_start_set = false;
  bool finished = false;
  // BGRA picture (the converter's input order) and its NV12 form.
  std::vector<std::uint8_t> bgra;
  std::vector<std::uint8_t> nv12;
  std::unique_ptr<Nv12Scaler> scaler;
  std::uint32_t scaler_width = 0, scaler_height = 0;
  std::vector<std::int16_t> pcm;

  void open_video() {
    standin::H264Settings s;
    s.width = format.width;
    s.height = format.height;
    s.fps = format.fps;
    s.bitrate = format.video_bitrate;
    // The peak is one and a half times the average, so 4,000,000 gives 6,000,000. The constructor
    // limits the average to 50,000,000, which keeps the sum well inside 32 bits.
    s.max_bitrate = format.video_bitrate + format.video_bitrate / 2;
    // An IDR picture at least every two seconds, for example every 60 pictures at 30 fps, gives
    // players points to seek to.
    s.idr_period = format.fps * 2;
    s.colour = standin::H264Colour::Bt709;
    std::string error;
    video = standin::X264Encoder::open(s, &error);
    if (!video) fail(error);
    mp4::AvcSampleEntry entry{static_cast<std::uint16_t>(format.width), static_cast<std::uint16_t>(format.height), {}, {}};
    for (auto unit : nal_units(video->sequence_headers())) {
      // Only the first set of each kind is kept. They go into the sample entry because mp4_sample
      // strips them from the pictures, and without them no player could decode the track.
      if (nal_type(unit) == 7 && entry.sps.empty()) entry.sps.assign(unit.begin(), unit.end());
      if (nal_type(unit) == 8 && entry.pps.empty()) entry.pps.assign(unit.begin(), unit.end());
    }
    if (entry.sps.empty() || entry.pps.empty()) fail("the H.264 encoder gave no parameter sets");
    video_track = writer->add_track({.timescale = format.fps * kVideoTicksPerFrame, .entry = std::move(entry)});
  }

  void open_audio() {
    MediaFramework& media = media_framework();
    if (auto hr = media.startup(); hr.failed()) fail("media framework: " + hresult_text(hr));
    if (auto hr = media.create_aac_encoder(audio); hr.failed()) fail("AAC encoder: " + hresult_text(hr));
    // Bytes per sample frame at 16 bits: 4 for stereo, so 48,000 Hz makes 192,000 bytes per second
    // of input.
    const std::uint32_t block = format.channels * 2;
    // The output rate is in bytes: 24,000 is 192 kbit/s for stereo and 16,000 is 128 kbit/s for
    // mono. The track entry multiplies by 8 to state it in bits.
    AudioMediaType out{.subtype = AudioSubtype::Aac, .bits_per_sample = 16, .samples_per_second = format.sample_rate,
                       .num_channels = format.channels, .avg_bytes_per_second = format.channels == 2 ? 24000u : 16000u};
    AudioMediaType in{.subtype = AudioSubtype::Pcm, .bits_per_sample = 16, .samples_per_second = format.sample_rate,
                      .num_channels = format.channels, .avg_bytes_per_second = block * format.sample_rate,
                      .block_alignment = block};
    if (auto hr = audio->set_output_type(out); hr.failed()) fail("AAC output type: " + hresult_text(hr));
    if (auto hr = audio->set_input_type(in); hr.failed()) fail("AAC input type: " + hresult_text(hr));
    if (auto hr = audio->output_buffer_size(audio_buffer); hr.failed()) fail("AAC buffer: " + hresult_text(hr));
    if (audio_buffer == 0) audio_buffer = 8192;
    (void)audio->process_message(TransformMessage::BeginStreaming);
    (void)audio->process_message(TransformMessage::StartOfStream);
    audio_track = writer->add_track(
        {.timescale = format.sample_rate,
         .entry = mp4::AacSampleEntry{.sample_rate = format.sample_rate,
                                      .channels = static_cast<std::uint8_t>(format.channels),
                                      .bitrate = out.avg_bytes_per_second * 8}});
  }

  // Encodes whatever m.nv12 holds, so the caller fills it first; calling again without a change
  // repeats the picture in the next slot.
  void encode_picture(bool force_idr) {
    const std::uint32_t w = format.width, h = format.height;
    standin::Nv12Input input{nv12.data(), w, nv12.data() + std::size_t{w} * h, w};
    standin::H264Output out;
    std::string error;
    if (!video->encode(input, static_cast<std::int64_t>(frames), force_idr, out, &error)) fail(error);
    // The encoder runs without delay: one output per picture, so frame order is time order.
    if (out.annex_b.empty()) fail("the H.264 encoder held a picture back");
    writer->copy_sample(video_track, mp4_sample(out.annex_b), kVideoTicksPerFrame, out.idr);
    ++frames;
  }

  void feed_audio(std::span<const std::int16_t> interleaved) {
    // Times are computed from the running total and not by adding up durations, so rounding does
    // not build up. At 48 kHz a block of 1024 lasts 213,333 units, yet the fourth block starts at
    // exactly 640,000 and not 639,999.
    InputSample sample{{reinterpret_cast<const std::uint8_t*>(interleaved.data()), interleaved.size_bytes()},
                       static_cast<std::int64_t>(sound_frames) * kHundredNsPerSecond / format.sample_rate,
                       static_cast<std::int64_t>(interleaved.size() / format.channels) * kHundredNsPerSecond /
                           format.sample_rate};
    if (auto hr = audio->process_input(sample); hr.failed()) fail("AAC input: " + hresult_text(hr));
    sound_frames += interleaved.size() / format.channels;
    drain_audio();
  }

  void drain_audio() {
    for (;;) {
      OutputSample out;
      // A failed status ends the loop; this is the usual way out once the transform needs more
      // input.
      if (audio->process_output(audio_buffer, out).failed()) break;
      if (!audio_start_set) {
        // The encoder's priming frame decodes to the time before the first sound; the track's
        // presentation starts after it, so the sound lines up with the first picture.
        audio_start_set = true;
        // Converts 100 ns units to track ticks. A first time of -200,000 at 48 kHz gives t = -960,
        // and the media start is set to 960. A missing time counts as zero.
        std::int64_t t = out.time.value_or(0) * format.sample_rate / kHundredNsPerSecond;
        if (t < 0) writer->set_media_start(audio_track, -t);
      }
      writer->copy_sample(audio_track, out.data, kAacFrame, true);
    }
  }
};

PageRecorder::PageRecorder(const std::filesystem::path& path, const PageRecordingFormat& format)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.format = format;
  // The rounded size and limited bit rate replace the requested ones, and format() reports these.
  m.format.width = even(format.width);
  m.format.height = even(format.height);
  if (m.format.width < 2 || m.format.height < 2 || m.format.width > kMaxSide || m.format.height > kMaxSide) {
    fail("unsupported picture size " + std::to_string(format.width) + "x" + std::to_string(format.height));
  }
  if (format.fps == 0 || format.fps > 120) fail("unsupported frame rate " + std::to_string(format.fps));
  if (format.sample_rate != 44'100 && format.sample_rate != 48'000) {
    fail("unsupported sample rate " + std::to_string(format.sample_rate));
  }
  if (format.channels != 1 && format.channels != 2) fail("unsupported channel count " + std::to_string(format.channels));
  m.format.video_bitrate = std::clamp<std::uint32_t>(format.video_bitrate, 500'000, 50'000'000);
  // Created only after every format check has passed, so an unsupported format leaves no file
  // behind.
  m.file.emplace(mp4::BufferedFile::create_new(path));
  m.writer.emplace(*m.file, mp4::clip_file_type(), kMovieTimescale);
  m.open_video();
  m.open_audio();
  m.nv12.resize(std::size_t{m.format.width} * m.format.height * 3 / 2);
}

// Defined here because Impl is complete only in this file. It does not call finish, so the owner
// has to do that.
PageRecorder::~PageRecorder() = default;

const PageRecordingFormat& PageRecorder::format() const { return impl_->format; }
std::uint64_t PageRecorder::frames_written() const { return impl_->frames; }
std::uint64_t PageRecorder::sound_frames_written() const { return impl_->sound_frames; }

// The picture stays on screen for slots frame periods: 3 slots encode it three times and advance
// the video by 3/fps seconds. Any input size up to the limit is stretched to the recording's size.
void PageRecorder::add_picture(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                               std::uint32_t slots) {
  Impl& m = *impl_;
  if (m.finished) fail("the recording has finished");
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      rgba.size() != std::size_t{width} * height * 4) {
    fail("a picture of " + std::to_string(rgba.size()) + " bytes is not " + std::to_string(width) + "x" +
         std::to_string(height) + " RGBA");
  }
  if (slots == 0) return;
  m.bgra.assign(rgba.begin(), rgba.end());
  // Swaps R and B in each pixel to get the byte order the converter reads; G and A stay in place.
  for (std::size_t i = 0; i < m.bgra.size(); i += 4) std::swap(m.bgra[i], m.bgra[i + 2]);
  // The output size is fixed, so the scaler is rebuilt only when the input size changes.
  if (!m.scaler || m.scaler_width != width || m.scaler_height != height) {
    m.scaler = std::make_unique<Nv12Scaler>(width, height, m.format.width, m.format.height, Nv12Matrix::Bt709);
    m.scaler_width = width;
    m.scaler_height = height;
  }
  const std::uint32_t w = m.format.width, h = m.format.height;
  m.scaler->convert(BgraPixels{m.bgra.data(), width * 4, width, height},
                    Nv12Pixels{m.nv12.data(), w, m.nv12.data() + std::size_t{w} * h, w, w, h});
  for (std::uint32_t i = 0; i < slots; ++i) m.encode_picture(false);
}

void PageRecorder::add_nv12_picture(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t slots) {
  Impl& m = *impl_;
  if (m.finished) fail("the recording has finished");
  // Unlike add_picture this does no scaling, so the size must match the recording exactly. The
  // byte count check also guarantees that the copy below fits m.nv12.
  if (width != m.format.width || height != m.format.height || nv12.size() != m.nv12.size()) {
    fail("an NV12 picture of " + std::to_string(nv12.size()) + " bytes is not " + std::to_string(m.format.width) +
         "x" + std::to_string(m.format.height));
  }
  if (slots == 0) return;
  std::copy(nv12.begin(), nv12.end(), m.nv12.begin());
  for (std::uint32_t i = 0; i < slots; ++i) m.encode_picture(false);
}

void PageRecorder::add_sound(std::span<const float> planar, std::uint32_t frames) {
  Impl& m = *impl_;
  if (m.finished) fail("the recording has finished");
  const std::uint32_t channels = m.format.channels;
  if (planar.size() != std::size_t{frames} * channels) {
    fail(std::to_string(planar.size()) + " samples are not " + std::to_string(frames) + " frames of " +
         std::to_string(channels) + " channels");
  }
  if (frames == 0) return;
  m.pcm.resize(planar.size());
  for (std::uint32_t c = 0; c < channels; ++c) {
    // Each channel is one contiguous run in the input, while the encoder wants them interleaved:
    // with two frames, L0 L1 R0 R1 becomes L0 R0 L1 R1.
    const float* in = planar.data() + std::size_t{c} * frames;
    for (std::uint32_t i = 0; i < frames; ++i) {
      // NaN and infinities become silence, and the clamp keeps the product in 16-bit range: 1.0
      // gives 32767, -1.0 gives -32767 and 0.5 gives 16384.
      float v = std::isfinite(in[i]) ? std::clamp(in[i], -1.0f, 1.0f) : 0.0f;
      m.pcm[std::size_t{i} * channels + c] = static_cast<std::int16_t>(std::lround(v * 32767.0f));
    }
  }
  m.feed_audio(m.pcm);
}

void PageRecorder::finish() {
  Impl& m = *impl_;
  if (m.finished) return;
  // Sound that ends before the last picture is made up with silence, so both tracks last as
  // long as the pictures. The encoder keeps its last frames and a partial one back and never
  // flushes them, so three frames more reach the end of the pictures.
  const std::uint64_t wanted = m.frames * m.format.sample_rate / m.format.fps + 3 * kAacFrame;
  // For 300 pictures at 30 fps and 48 kHz, wanted is 480,000 + 3072 = 483,072, so 480,000 frames
  // of sound get 3072 of silence. Sound that is already longer is left uncut.
  if (m.sound_frames < wanted) {
    std::vector<std::int16_t> silence(static_cast<std::size_t>(wanted - m.sound_frames) * m.format.channels, 0);
    m.feed_audio(silence);
  }
  (void)m.audio->process_message(TransformMessage::EndOfStream);
  m.drain_audio();
  m.finished = true;
  // The writer completes the movie in the file, so the file may be closed only afterwards.
  m.writer->finish();
  m.file->close();
}

}  // namespace pelko::platform
