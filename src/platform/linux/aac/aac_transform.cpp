// The AAC encoder transform on libavcodec's native "aac" encoder (AAC-LC). It takes 16-bit
// interleaved PCM, hands out raw AAC frames, and gives each frame the time of the input sound
// it decodes to. The encoder's first frame is its priming and decodes to the frame before the
// first input; stamping frames by the input they were fed with would put the sound one frame
// (21 ms) late against the picture.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <cstring>
#include <deque>

#include "platform/aac_transform.h"

namespace pelko::platform {
namespace {

// Sample times count units of 100 ns; a frame of 1024 samples at 48 kHz lasts 213333 of them.
constexpr std::int64_t kHundredNsPerSecond = 10'000'000;

std::string av_error_text(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// The rates are bytes per second: 12000 is 96 kbit/s and 24000 is 192 kbit/s.
bool supported_aac_rate(std::uint32_t avg_bytes) {
  return avg_bytes == 12000 || avg_bytes == 16000 || avg_bytes == 20000 || avg_bytes == 24000;
}

// Calls go in the order set_output_type, set_input_type, then process_input alternating with
// process_output. PCM gathers in pending_, encode_frame() turns whole frames of it into packets in
// ready_, and starts_ remembers which input time belongs to which sample index.
class LibavAacTransform final : public AacEncoderTransform {
 public:
  // The libav free functions accept null members, so an object that was never configured is
  // destroyed the same way.
  ~LibavAacTransform() override {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&codec_);
  }

  HResult set_output_type(const AudioMediaType& type) override {
    if (codec_) return {hr::kMediaInvalidType, "the stream is already configured"};
    if (type.subtype != AudioSubtype::Aac || type.bits_per_sample != 16 ||
        (type.samples_per_second != 48000 && type.samples_per_second != 44100) ||
        (type.num_channels != 1 && type.num_channels != 2) || !supported_aac_rate(type.avg_bytes_per_second) ||
        type.aac_payload_type != 0) {
      return hr::kMediaInvalidType;
    }
    output_ = type;
    return {};
  }

  HResult set_input_type(const AudioMediaType& type) override {
    // The output type must come first because the input is checked against its rate and channel
    // count.
    if (!output_) return hr::kTransformTypeNotSet;
    if (codec_) return {hr::kMediaInvalidType, "the stream is already configured"};
    // Bytes in one 16-bit sample for each channel: stereo gives 4, hence 192000 bytes per second
    // at 48 kHz.
    std::uint32_t block = output_->num_channels * 2;
    if (type.subtype != AudioSubtype::Pcm || type.bits_per_sample != 16 ||
        type.samples_per_second != output_->samples_per_second || type.num_channels != output_->num_channels ||
        type.block_alignment != block || type.avg_bytes_per_second != block * type.samples_per_second) {
      return hr::kMediaInvalidType;
    }
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return {hr::kNotImplemented, "no AAC encoder in libavcodec"};
    codec_ = avcodec_alloc_context3(aac);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!codec_ || !frame_ || !packet_) return hr::kOutOfMemory;
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = static_cast<int>(type.samples_per_second);
    av_channel_layout_default(&codec_->ch_layout, static_cast<int>(type.num_channels));
    codec_->bit_rate = static_cast<std::int64_t>(output_->avg_bytes_per_second) * 8;
    codec_->profile = FF_PROFILE_AAC_LOW;
    // One tick per sample, so the pts values in encode_frame() and time_of_sample() are plain
    // sample indices.
    codec_->time_base = AVRational{1, codec_->sample_rate};
    if (int err = avcodec_open2(codec_, aac, nullptr); err < 0) {
      // Also sets codec_ to null, so later calls still see an unconfigured stream.
      avcodec_free_context(&codec_);
      return {hr::kMediaInvalidType, "avcodec_open2: " + av_error_text(err)};
    }
    frame_size_ = codec_->frame_size > 0 ? codec_->frame_size : 1024;
    return {};
  }

  HResult output_buffer_size(std::uint32_t& bytes) override {
    if (!codec_) return hr::kTransformTypeNotSet;
    bytes = 0;  // frames fit in the caller's default buffer
    return {};
  }

  // Messages have no effect of their own; the answer only tells whether the stream is configured.
  HResult process_message(TransformMessage) override { return codec_ ? HResult{} : HResult{hr::kTransformTypeNotSet}; }

  HResult process_input(const InputSample& sample) override {
    if (!codec_) return hr::kTransformTypeNotSet;
    // The caller must drain process_output first, which keeps ready_ limited to the frames of one
    // input.
    if (!ready_.empty()) return hr::kMediaNotAccepting;
    const std::size_t channels = static_cast<std::size_t>(codec_->ch_layout.nb_channels);
    if (sample.data.size() % (channels * 2) != 0) return hr::kInvalidArg;
    // Must run before pending_ grows, or the index would mark the end of this input. With 480
    // stereo sample frames waiting and none encoded, pending_ holds 960 values and the new input
    // starts at index 480.
    starts_.push_back({pending_start_ + static_cast<std::int64_t>(pending_.size() / channels), sample.time});
    std::size_t count = sample.data.size() / 2;
    std::size_t at = pending_.size();
    pending_.resize(at + count);
    std::memcpy(pending_.data() + at, sample.data.data(), count * 2);
    // One input may complete several frames or none. 2500 waiting sample frames give two frames of
    // 1024 and leave 452 for the next call.
    while (pending_.size() >= static_cast<std::size_t>(frame_size_) * channels) {
      if (HResult hr = encode_frame(); hr.failed()) return hr;
    }
    return {};
  }

  HResult process_output(std::uint32_t buffer_size, OutputSample& sample) override {
    if (ready_.empty()) return hr::kTransformNeedMoreInput;
    // The frame stays queued, so the caller can retry with a larger buffer.
    if (ready_.front().data.size() > buffer_size) return hr::kBufferTooSmall;
    sample = std::move(ready_.front());
    ready_.pop_front();
    return {};
  }

 private:
  struct InputStart {
    std::int64_t sample_index;
    std::int64_t time;
  };

  // Requires a full frame in pending_. Consumes it, then moves every packet the encoder has ready
  // into ready_.
  HResult encode_frame() {
    const int channels = codec_->ch_layout.nb_channels;
    // Drops the previous buffers and resets the fields, which is why format, rate and layout are
    // set again for each frame.
    av_frame_unref(frame_);
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = codec_->sample_rate;
    frame_->nb_samples = frame_size_;
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (int err = av_frame_get_buffer(frame_, 0); err < 0) return {hr::kOutOfMemory, av_error_text(err)};
    for (int c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame_->data[c]);
      // Splits interleaved samples into one plane per channel and scales them: -32768 becomes -1.0
      // and 32767 just under 1.0.
      for (int i = 0; i < frame_size_; ++i) plane[i] = pending_[static_cast<std::size_t>(i * channels + c)] / 32768.0f;
    }
    frame_->pts = pending_start_;
    pending_.erase(pending_.begin(), pending_.begin() + frame_size_ * channels);
    pending_start_ += frame_size_;
    if (int err = avcodec_send_frame(codec_, frame_); err < 0) return {hr::kFail, "avcodec_send_frame: " + av_error_text(err)};
    for (;;) {
      int err = avcodec_receive_packet(codec_, packet_);
      // EAGAIN means the encoder wants more input, which is normal: a frame need not yield a
      // packet at once.
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
      if (err < 0) return {hr::kFail, "avcodec_receive_packet: " + av_error_text(err)};
      OutputSample out;
      out.data.assign(packet_->data, packet_->data + packet_->size);
      out.time = time_of_sample(packet_->pts);
      ready_.push_back(std::move(out));
      av_packet_unref(packet_);
    }
  }

  // The input time of a sample index: the time of the input it belongs to plus its offset there.
  std::int64_t time_of_sample(std::int64_t index) {
    while (starts_.size() > 1 && starts_[1].sample_index <= index) starts_.pop_front();
    // The front is now the latest input starting at or before the index. One entry always remains,
    // so an index before the first input is measured from that input.
    const InputStart& start = starts_.front();
    // The offset may be negative: at 48 kHz, index -1024 against a start at index 0 and time
    // 1000000 gives 786667.
    return start.time + (index - start.sample_index) * kHundredNsPerSecond / codec_->sample_rate;
  }

  std::optional<AudioMediaType> output_;
  AVCodecContext* codec_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int frame_size_ = 1024;
  std::vector<std::int16_t> pending_;  // interleaved input not yet encoded
  std::int64_t pending_start_ = 0;     // sample index of pending_'s first frame
  // Ordered by sample_index; time_of_sample() drops entries once a later one covers the index.
  std::deque<InputStart> starts_;
  std::deque<OutputSample> ready_;
};

class LibavMediaFramework final : public MediaFramework {
 public:
  HResult startup() override { return {}; }
  HResult shutdown() override { return {}; }
  HResult create_aac_encoder(std::unique_ptr<AacEncoderTransform>& encoder) override {
    encoder = std::make_unique<LibavAacTransform>();
    return {};
  }
};

}  // namespace

// The framework is created on the first call and shared by all callers, who do not own it.
MediaFramework& media_framework() {
  static LibavMediaFramework framework;
  return framework;
}

}  // namespace pelko::platform
