/*
 * Encodes NV12 pictures to Annex B H.264 with libx264. Opening checks the settings, configures a
 * codec context and keeps its sequence headers; each encode then lends the caller's picture to one
 * reused frame, sends it and takes at most one packet back. Frame and packet are shared by all
 * encodes of an object without a lock, so those calls must not overlap. Failures are reported
 * through the error string, which must not be null.
 */
#include "platform/linux/h264_standin/x264_encoder.h"

#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace pelko::platform::standin {
namespace {

std::string av_error_text(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

// The wrapped planes belong to the caller, so releasing their buffers must free nothing.
void keep_buffer(void*, std::uint8_t*) {}

// An SPS is a start code 00 00 01 followed by a byte whose low five bits are 7, as in 0x67.
// Four-byte start codes end in the same three bytes and match too. Writing i + 3 on the left keeps
// the bound from wrapping for fewer than three bytes.
bool holds_sps(const std::vector<std::uint8_t>& annex_b) {
  for (std::size_t i = 0; i + 3 < annex_b.size(); ++i) {
    if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1 && (annex_b[i + 3] & 0x1f) == 7) return true;
  }
  return false;
}

}  // namespace

struct X264Encoder::Codec {
  AVCodecContext* context = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // The free functions accept null members, so a half-built Codec can be dropped at any early
  // return of open().
  ~Codec() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
  }
};

X264Encoder::X264Encoder(H264Settings settings, std::unique_ptr<Codec> codec)
    : settings_(settings), codec_(std::move(codec)) {
  const AVCodecContext* c = codec_->context;
  // The extradata exists only once the codec has been opened with the global header flag, so this
  // must run after avcodec_open2.
  headers_.assign(c->extradata, c->extradata + c->extradata_size);
}

// Defined here because the unique_ptr can delete a Codec only where that type is complete.
X264Encoder::~X264Encoder() = default;

std::unique_ptr<X264Encoder> X264Encoder::open(const H264Settings& s, std::string* error) {
  // NV12 halves the chroma in both directions, so odd sizes are refused. max_bitrate and vbv_size
  // may be 0, as both have fallbacks below.
  if (s.width == 0 || s.height == 0 || s.width % 2 || s.height % 2 || s.fps == 0 || s.bitrate == 0 ||
      s.idr_period == 0) {
    *error = "invalid encoder settings";
    return nullptr;
  }
  // The encoder's own chatter (settings and statistics at close) would flood the log.
  static const bool quiet = (av_log_set_level(AV_LOG_ERROR), true);
  (void)quiet;
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) {
    *error = "libx264 is not available";
    return nullptr;
  }
  auto codec = std::make_unique<Codec>();
  AVCodecContext* c = codec->context = avcodec_alloc_context3(encoder);
  codec->frame = av_frame_alloc();
  codec->packet = av_packet_alloc();
  if (c == nullptr || codec->frame == nullptr || codec->packet == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  // With bitrate 4000000 and both optional values 0, the peak rate is 4000000 and the buffer
  // 4000000 bits, one second's worth.
  std::uint32_t max_bitrate = s.max_bitrate != 0 ? s.max_bitrate : s.bitrate;
  c->width = static_cast<int>(s.width);
  c->height = static_cast<int>(s.height);
  c->pix_fmt = AV_PIX_FMT_NV12;
  c->time_base = {1, 1'000'000};  // time stamps are microseconds
  c->framerate = {static_cast<int>(s.fps), 1};
  // Equal longest and shortest distances between key frames give a fixed period, apart from forced
  // ones.
  c->gop_size = static_cast<int>(s.idr_period);
  c->keyint_min = static_cast<int>(s.idr_period);
  c->max_b_frames = 0;
  c->bit_rate = s.bitrate;
  c->rc_max_rate = max_bitrate;
  c->rc_buffer_size = static_cast<int>(s.vbv_size != 0 ? s.vbv_size : max_bitrate);
  c->color_range = AVCOL_RANGE_MPEG;
  const bool bt709 = s.colour == H264Colour::Bt709;
  c->colorspace = bt709 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  c->color_primaries = bt709 ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
  c->color_trc = bt709 ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
  c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // SPS/PPS available before the first picture
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "profile", "high", 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  // 8x8 transforms make the stream High profile; no scene cuts keeps one IDR per period.
  av_dict_set(&options, "x264-params", "8x8dct=1:scenecut=0:rc-lookahead=0:sync-lookahead=0:repeat-headers=1", 0);
  int status = avcodec_open2(c, encoder, &options);
  // Options the codec did not take remain in the dictionary, so it is freed whether or not the
  // open succeeded.
  av_dict_free(&options);
  if (status < 0) {
    *error = "libx264 open failed: " + av_error_text(status);
    return nullptr;
  }
  return std::unique_ptr<X264Encoder>(new X264Encoder(s, std::move(codec)));
}

bool X264Encoder::encode(const Nv12Input& input, std::int64_t pts, bool force_idr, H264Output& out,
                         std::string* error) {
  out.annex_b.clear();
  out.idr = false;
  AVFrame* frame = codec_->frame;
  av_frame_unref(frame);
  frame->format = AV_PIX_FMT_NV12;
  frame->width = static_cast<int>(settings_.width);
  frame->height = static_cast<int>(settings_.height);
  // The picture is borrowed: libx264 copies it during the call, nothing keeps it afterwards.
  frame->data[0] = const_cast<std::uint8_t*>(input.luma);
  frame->linesize[0] = static_cast<int>(input.luma_pitch);
  frame->data[1] = const_cast<std::uint8_t*>(input.chroma);
  frame->linesize[1] = static_cast<int>(input.chroma_pitch);
  // Given reference-counted buffers, libavcodec takes a reference instead of first copying the
  // picture. The size_t makes the product 64-bit on 64-bit systems. The chroma plane has half the
  // rows: 540 for a height of 1080.
  frame->buf[0] = av_buffer_create(frame->data[0], std::size_t{input.luma_pitch} * settings_.height, keep_buffer,
                                   nullptr, 0);
  frame->buf[1] = av_buffer_create(frame->data[1], std::size_t{input.chroma_pitch} * settings_.height / 2,
                                   keep_buffer, nullptr, 0);
  if (frame->buf[0] == nullptr || frame->buf[1] == nullptr) {
    *error = "out of memory";
    return false;
  }
  frame->pts = pts;
  frame->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int status = avcodec_send_frame(codec_->context, frame);
  // Dropped before the status is looked at, so the borrowed pointers do not stay in the frame
  // after a failure either.
  av_frame_unref(frame);
  if (status < 0) {
    *error = "libx264 encode failed: " + av_error_text(status);
    return false;
  }
  AVPacket* packet = codec_->packet;
  status = avcodec_receive_packet(codec_->context, packet);
  // The encoder has no packet ready yet, which counts as success with annex_b left empty.
  if (status == AVERROR(EAGAIN)) return true;
  if (status < 0) {
    *error = "libx264 encode failed: " + av_error_text(status);
    return false;
  }
  out.idr = (packet->flags & AV_PKT_FLAG_KEY) != 0;
  out.annex_b.reserve(packet->size + headers_.size());
  out.annex_b.assign(packet->data, packet->data + packet->size);
  // Headers go in front only when the packet has no SPS of its own, so they are not doubled. The
  // reserve above already covers them, so the insert does not reallocate.
  if (out.idr && !holds_sps(out.annex_b)) out.annex_b.insert(out.annex_b.begin(), headers_.begin(), headers_.end());
  av_packet_unref(packet);
  return true;
}

}  // namespace pelko::platform::standin
