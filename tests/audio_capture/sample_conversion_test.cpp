/*
 * Checks how captured sound gets from raw packets into a block of the mix. Packet bytes become 48
 * kHz stereo float through convert_packet, whose ConversionBuffers carry the resampling state from
 * one packet to the next. SampleQueue then holds the floats together with their capture time and
 * adds them to a block that starts at a given time. The fixture near the end joins both halves:
 * push_converted_samples drains a fake loopback stream into a queue on a manual clock. Queue sizes
 * and taken counts are in floats, two to a stereo frame, while frames_duration takes frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/fake/audio/fake_audio.h"
#include "replay/audio_capture/sample_conversion.h"
#include "replay/audio_capture/sample_queue.h"

namespace pelko::audio_capture {
namespace {

using platform::WaveFormat;

template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Converts one packet with fresh buffers, so no resampling state leaks from one case into the
// next. Empty data is handed over as a null pointer, which is how the tests make a null packet;
// the frame count is passed separately because such a packet still has a length.
std::vector<float> convert(const std::vector<std::byte>& data, std::uint32_t frames, const CaptureFormat& format,
                           std::uint32_t flags = 0) {
  ConversionBuffers buffers;
  platform::CapturePacket packet{data.empty() ? nullptr : data.data(), frames, flags, std::nullopt};
  convert_packet(packet, format, buffers);
  return buffers.output;
}

TEST(SampleConversion, EachLayoutBecomesStereoFloat) {
  struct Case {
    const char* name;
    CaptureFormat format;
    std::vector<std::byte> data;
    std::uint32_t frames;
    std::vector<float> expected;
  };
  // Integers are divided by their full scale: 16384 / 32768 is 0.5, and 2^30 / 2^31 is 0.5 too.
  // These results are exact in a float, so plain equality works. The 24-bit row holds one whole
  // stereo frame (6 bytes) and still yields an empty output, not silence.
  const Case cases[] = {
      {"float stereo is copied", {48000, 2, 32, true}, bytes_of<float>({0.25F, -0.5F, 1.5F, 0.0F}), 2,
       {0.25F, -0.5F, 1.5F, 0.0F}},
      {"float mono on both sides", {48000, 1, 32, true}, bytes_of<float>({0.5F, -0.25F}), 2,
       {0.5F, 0.5F, -0.25F, -0.25F}},
      {"float 6 channels keeps the first two", {48000, 6, 32, true},
       bytes_of<float>({0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F}), 1, {0.1F, 0.2F}},
      {"16-bit mono", {48000, 1, 16, false}, bytes_of<std::int16_t>({16384, -32768}), 2,
       {0.5F, 0.5F, -1.0F, -1.0F}},
      {"16-bit stereo", {48000, 2, 16, false}, bytes_of<std::int16_t>({8192, -8192}), 1, {0.25F, -0.25F}},
      {"32-bit integer stereo", {48000, 2, 32, false}, bytes_of<std::int32_t>({1 << 30, -(1 << 29)}), 1,
       {0.5F, -0.25F}},
      {"24-bit gives nothing", {48000, 2, 24, false}, std::vector<std::byte>(6), 1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.data, c.frames, c.format), c.expected) << c.name;
  }
}

TEST(SampleConversion, SilentOrNullPacketsBecomeZerosAtTheMixRate) {
  struct Case {
    CaptureFormat format;
    std::uint32_t frames;
    bool null_data;
    std::size_t expected_frames;
  };
  const Case cases[] = {
      {{44100, 2, 16, false}, 441, false, 479},  // the 480th falls after the packet's last frame
      {{48000, 2, 32, true}, 100, true, 100},
      {{96000, 2, 32, true}, 2, false, 1},
  };
  for (const auto& c : cases) {
    // The bytes are 0x7F rather than 0, so zeros in the output prove that the silent flag
    // overrides the data. At 441 frames of 16-bit stereo that is 441 * 2 * 16 / 8 = 1764 bytes.
    std::vector<std::byte> data(c.null_data ? 0 : c.frames * c.format.channels * c.format.bits_per_sample / 8,
                                std::byte{0x7F});
    // A null packet goes in without the silent flag, so the missing pointer alone has to give
    // silence. In the 96 kHz row output frame 1 would sit at input position 2, past the last index
    // 1, which leaves one frame.
    auto out = convert(data, c.frames, c.format, c.null_data ? 0 : platform::kBufferFlagSilent);
    EXPECT_EQ(out, std::vector<float>(c.expected_frames * 2, 0.0F)) << c.format.sample_rate;
  }
}

// Packets of any size resample into one unbroken stream: no frame is lost or doubled at a
// packet's edge, so the sound neither drifts from the picture nor clicks.
TEST(SampleConversion, ResamplesAcrossPacketsLinearly) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t packet_frames;
  };
  // The sizes are chosen to put packet edges in awkward places: one-frame packets at 96 kHz, where
  // about half give no output, and 333 at 32 kHz, where the last packet has just 32 frames.
  const Case cases[] = {{44100, 441}, {44100, 100}, {44100, 7}, {96000, 1}, {32000, 333}};
  for (const auto& c : cases) {
    // A ramp of one second: input frame i holds i on the left and -i on the right.
    ConversionBuffers buffers;
    std::vector<float> out;
    for (std::uint32_t first = 0; first < c.rate; first += c.packet_frames) {
      const std::uint32_t frames = std::min(c.packet_frames, c.rate - first);
      std::vector<float> ramp;
      for (std::uint32_t i = first; i < first + frames; ++i) ramp.insert(ramp.end(), {float(i), -float(i)});
      const auto data = bytes_of(ramp);
      // The same buffers go into every call of a case. With new ones the position would restart at
      // each packet, and the ramp would show a jump at the edge.
      convert_packet({data.data(), frames, 0, std::nullopt}, {c.rate, 2, 32, true}, buffers);
      out.insert(out.end(), buffers.output.begin(), buffers.output.end());
    }
    // Output frame k sits at input position k * rate / 48000; the last one of the second waits
    // for the next packet when it falls past the last input frame.
    const std::size_t frames_out = out.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames_out), 48000.0, 1.0) << c.rate << "/" << c.packet_frames;
    // The step of 997 is prime, so the checked frames fall at varying places within the packets.
    // The tolerance grows with the position: at 44.1 kHz output frame 997 belongs at 915.98 and
    // may be off by about 9.2, while frame 0 may be off by 0.001.
    for (std::size_t k = 0; k < frames_out; k += 997) {
      const double pos = static_cast<double>(k) * c.rate / 48000.0;
      ASSERT_NEAR(out[k * 2], pos, 0.01 * pos + 1e-3) << c.rate << "/" << c.packet_frames << " frame " << k;
      ASSERT_NEAR(out[k * 2 + 1], -pos, 0.01 * pos + 1e-3) << c.rate << "/" << c.packet_frames << " frame " << k;
    }
  }
}

TEST(CaptureFormat, FollowsTheMixFormat) {
  struct Case {
    WaveFormat mix;
    CaptureFormat expected;
  };
  // The last flag of the mix format decides between float and integer for the extensible tag. An
  // unknown tag goes by its width, 32 bits as float and 16 as integer. The last row shows the
  // lower limits: 0 channels become 1, 4000 Hz becomes 8000 and 8 bits become 16.
  const Case cases[] = {
      {{WaveFormat::kTagPcm, 2, 44100, 16, false}, {44100, 2, 16, false}},
      {{WaveFormat::kTagIeeeFloat, 6, 48000, 32, false}, {48000, 6, 32, true}},
      {{WaveFormat::kTagExtensible, 2, 48000, 32, true}, {48000, 2, 32, true}},
      {{WaveFormat::kTagExtensible, 2, 48000, 32, false}, {48000, 2, 32, false}},
      {{0x55, 2, 48000, 32, false}, {48000, 2, 32, true}},
      {{0x55, 2, 48000, 16, false}, {48000, 2, 16, false}},
      {{WaveFormat::kTagPcm, 0, 4000, 8, false}, {8000, 1, 16, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(capture_format_from(c.mix), c.expected) << c.mix.format_tag;
}

TEST(CaptureFormat, NormalizesDeviceIds) {
  using Id = std::optional<std::string>;
  // Surrounding blanks are cut first, then the whole word is compared with "default" in any case.
  // "defaults" therefore stays a real id, and a blank id counts as none.
  const std::pair<Id, Id> cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},          {"  Default \t", std::nullopt},
      {"DEFAULT", std::nullopt},    {" pelko_out ", "pelko_out"}, {"defaults", "defaults"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(normalize_device_id(in), expected) << in.value_or("<none>");
}

// Sample values count up from 0, so a test sees which ones a queue kept.
std::vector<float> numbered(std::size_t count, float first = 0.0F) {
  std::vector<float> values(count);
  // A float holds whole numbers exactly up to 2^24, far above the counts used here, so the tests
  // can compare kept samples with plain equality.
  for (std::size_t i = 0; i < count; ++i) values[i] = first + static_cast<float>(i);
  return values;
}

// An hour past the clock's zero leaves room for times before it, such as a block that starts 30 ms
// earlier.
const SampleQueue::time_point kT0 = platform::Clock::time_point{} + std::chrono::hours(1);

// When the queue's first sample was captured, as the queue reckons it.
SampleQueue::time_point front_time(const SampleQueue& queue, SampleQueue::time_point end) {
  // Counts back from the end of the newest sample, which is right only while the queue holds sound
  // without gaps.
  return end - frames_duration(queue.size() / 2);
}

TEST(SampleQueue, CapsAtHalfASecondWithoutCuttingChunks) {
  struct Case {
    std::size_t held;
    std::size_t chunk;
    std::size_t expected;
    float expected_front;
  };
  const Case cases[] = {
      {47000, 2000, 48000, 1000.0F},  // the 1,000 oldest go
      {10000, 50000, 50000, -1.0F},   // a chunk longer than the cap empties the queue first
      {46000, 2000, 48000, 0.0F},     // exactly at the cap: nothing goes
      {47999, 3, 48000, 2.0F},        // 48,002 over the cap: the two oldest go
  };
  for (const auto& c : cases) {
    SampleQueue queue;
    queue.append(numbered(c.held), kT0);
    // The second chunk starts exactly where the first one ends, so the queue has no gap and its
    // front can be reckoned back from this end.
    const auto end = kT0 + frames_duration(c.held / 2) + frames_duration(c.chunk / 2);
    queue.append(std::vector<float>(c.chunk, -1.0F), end - frames_duration(c.chunk / 2));
    EXPECT_EQ(queue.size(), c.expected) << c.held << "+" << c.chunk;
    std::vector<float> front(1, 0.0F);
    // Reading a single float at the front's own time shows the oldest kept sample without dropping
    // anything as stale. It also takes that sample out, so the size has to be checked before.
    queue.mix_source_into(front, 1.0F, front_time(queue, end));
    EXPECT_EQ(front[0], c.expected_front) << c.held << "+" << c.chunk;
  }
}

TEST(SampleQueue, MixesOneBlockWithItsGain) {
  struct Case {
    std::size_t held;
    float gain;
    std::size_t taken;
    float mixed;
  };
  // The first row gives 0.5 * 2 = 1. In the last one the gain is so small that nothing is mixed
  // in, yet 2048 samples still leave the queue; a muted source must not pile up old sound.
  const Case cases[] = {{3000, 2.0F, 2048, 1.0F}, {100, 1.0F, 100, 0.5F}, {3000, 0.00005F, 2048, 0.0F}};
  for (const auto& c : cases) {
    SampleQueue queue;
    queue.append(std::vector<float>(c.held, 0.5F), kT0);
    std::vector<float> mix(2048, 0.0F);
    EXPECT_EQ(queue.mix_source_into(mix, c.gain, kT0), c.taken);
    EXPECT_EQ(queue.size(), c.held - c.taken);
    EXPECT_FLOAT_EQ(mix[0], c.mixed);
    EXPECT_EQ(mix[2047], c.taken == 2048 ? c.mixed : 0.0F) << "a short queue fills only the block's beginning";
  }
}

// A block takes the sound captured from its own start: a stalled capture thread neither pushes
// later sound late nor leaves stale sound in front of it.
TEST(SampleQueue, TakesTheBlockFromItsCaptureTime) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds block_after_front;  // block start minus the queue's first capture time
    std::size_t taken;
    std::size_t silent_head;  // floats at the block's start that got nothing
    float first_heard;        // the value of the first sample mixed in
  };
  // At 48 kHz stereo one millisecond is 96 floats, so 50 ms of stale sound is 4800 and a 10 ms gap
  // is 960. A block of 2048 floats lasts about 21.3 ms, which is why sound starting 30 ms in gives
  // it nothing. Dropped samples are not part of the taken count.
  const Case cases[] = {
      {"on time", milliseconds(0), 2048, 0, 0.0F},
      {"a few ms off is left alone", milliseconds(4), 2048, 0, 0.0F},
      {"a few ms off the other way too", milliseconds(-4), 2048, 0, 0.0F},
      {"50 ms of stale sound is dropped", milliseconds(50), 2048, 0, 4800.0F},
      {"sound starting 10 ms into the block", milliseconds(-10), 2048 - 960, 960, 0.0F},
      {"sound starting after the block", milliseconds(-30), 0, 2048, 0.0F},
  };
  for (const auto& c : cases) {
    SampleQueue queue;
    queue.append(numbered(9600, 1.0F), kT0);  // 100 ms, numbered from 1 so silence shows as 0
    std::vector<float> mix(2048, 0.0F);
    EXPECT_EQ(queue.mix_source_into(mix, 1.0F, kT0 + c.block_after_front), c.taken) << c.name;
    EXPECT_EQ(std::count(mix.begin(), mix.begin() + static_cast<std::ptrdiff_t>(c.silent_head), 0.0F),
              static_cast<std::ptrdiff_t>(c.silent_head))
        << c.name;
    // When nothing was taken, silent_head is 2048, one past the end of the mix, so this guard also
    // keeps the index in range.
    if (c.taken > 0) {
      EXPECT_EQ(mix[c.silent_head], c.first_heard + 1.0F) << c.name;
    }
  }
}

class PushConvertedSamples : public ::testing::Test {
 protected:
  // Walks from the enumerator to the endpoint to the client, and initializes the client before
  // asking it for the capture side. The enumerator and endpoint are locals that end here; the
  // tests go on with just the client and its capture client.
  void SetUp() override {
    audio.add_endpoint({.id = "out", .name = "Out"});
    std::unique_ptr<platform::DeviceEnumerator> enumerator;
    std::unique_ptr<platform::AudioEndpoint> endpoint;
    ASSERT_TRUE(audio.create_device_enumerator(enumerator).succeeded());
    ASSERT_TRUE(enumerator->endpoint("out", endpoint).succeeded());
    ASSERT_TRUE(endpoint->activate_client(client).succeeded());
    ASSERT_TRUE(client->initialize(platform::kStreamFlagLoopback, 1'000'000, WaveFormat{}).succeeded());
    ASSERT_TRUE(client->capture_client(capture).succeeded());
  }
  // The format already is 48 kHz stereo float, so one frame in means two floats in the queue. The
  // result is empty on success and the error text otherwise.
  std::optional<std::string> push() {
    return push_converted_samples(*capture, {48000, 2, 32, true}, conversion, queue, clock);
  }

  // Declared first and so destroyed last, after the client and capture client that came from it.
  platform::fake::FakeAudioSystem audio;
  std::unique_ptr<platform::AudioClient> client;
  std::unique_ptr<platform::AudioCaptureClient> capture;
  ConversionBuffers conversion;
  SampleQueue queue;
  platform::ManualClock clock{kT0};
};

TEST_F(PushConvertedSamples, DrainsEveryWaitingPacket) {
  audio.feed("out", {bytes_of<float>({0.1F, 0.2F}), 1, 0, std::nullopt});
  audio.feed("out", {{}, 0, 0, std::nullopt});  // an empty packet is released and skipped
  // A silent packet carries no bytes but still adds its 3 frames, 6 floats of zero, so the time it
  // covers is not lost.
  audio.feed("out", {{}, 3, platform::kBufferFlagSilent, std::nullopt});
  EXPECT_EQ(push(), std::nullopt);
  EXPECT_EQ(queue.size(), 2U + 6U);
  EXPECT_EQ(push(), std::nullopt) << "nothing waiting is no error";
}

TEST_F(PushConvertedSamples, StampsEachPacketWithItsCaptureTime) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::optional<std::chrono::microseconds> age;
    milliseconds captured_before_now;
  };
  // The age tells how long ago the packet's first frame was captured. Without it the start is
  // reckoned back by the packet's length: 480 frames are 10 ms, so it began 10 ms before now.
  const Case cases[] = {
      {"the stream's own age", milliseconds(30), milliseconds(30)},
      {"no age: the packet ends as it arrives", std::nullopt, milliseconds(10)},
  };
  for (const auto& c : cases) {
    audio.feed("out", {bytes_of<float>(numbered(960, 1.0F)), 480, 0, c.age});  // 10 ms
    ASSERT_EQ(push(), std::nullopt);
    std::vector<float> mix(2048, 0.0F);
    // Taking all 960 floats also empties the queue for the next case, which shares the fixture's
    // queue and clock.
    EXPECT_EQ(queue.mix_source_into(mix, 1.0F, clock.now() - c.captured_before_now), 960U) << c.name;
    EXPECT_EQ(mix[0], 1.0F) << c.name << ": the packet's first frame starts the block";
  }
}

TEST_F(PushConvertedSamples, ABrokenStreamIsAnErrorNotSilence) {
  audio.remove_endpoint("out");
  auto error = push();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "GetNextPacketSize: the endpoint was removed (0x88890004)");
}

}  // namespace
}  // namespace pelko::audio_capture
