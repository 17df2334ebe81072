#pragma once
// Decoding the mixer's AAC frames again, to check what sound they carry.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "replay/ring_buffer.h"

namespace pelko::audio_capture::testing {

// Decodes raw AAC-LC frames (48 kHz stereo) and returns the RMS of each window of 1,024
// frames, both channels together.
inline std::vector<double> window_rms(const std::vector<replay::AudioPacket>& packets) {
  const AVCodec* aac = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(aac);
  static const std::uint8_t config[] = {0x11, 0x90};  // AAC-LC, 48 kHz, 2 channels
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof config + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(ctx->extradata, config, sizeof config);
  ctx->extradata_size = sizeof config;
  EXPECT_EQ(avcodec_open2(ctx, aac, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<double> windows;
  double sum = 0;
  int in_window = 0;
  for (const auto& packet : packets) {
    av_new_packet(pkt, static_cast<int>(packet.data->size()));
    std::memcpy(pkt->data, packet.data->data(), packet.data->size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
      EXPECT_EQ(frame->ch_layout.nb_channels, 2);
      for (int i = 0; i < frame->nb_samples; ++i) {
        for (int c = 0; c < 2; ++c) {
          double v = reinterpret_cast<const float*>(frame->data[c])[i];
          sum += v * v;
        }
        if (++in_window == 1024) {
          windows.push_back(std::sqrt(sum / 2048));
          sum = 0;
          in_window = 0;
        }
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return windows;
}

// The RMS of the decoded sound after its first `skip` windows.
inline double decoded_rms(const std::vector<replay::AudioPacket>& packets, std::size_t skip) {
  auto windows = window_rms(packets);
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = skip; i < windows.size(); ++i, ++count) sum += windows[i] * windows[i];
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

// The level the loud part of the sound has: the RMS that a quarter of the windows reach. A
// tone recorded on a busy machine may have gaps, but its windows still carry its level.
inline double tone_level(const std::vector<replay::AudioPacket>& packets) {
  auto windows = window_rms(packets);
  if (windows.empty()) return 0.0;
  std::sort(windows.begin(), windows.end());
  return windows[windows.size() * 3 / 4];
}

}  // namespace pelko::audio_capture::testing
