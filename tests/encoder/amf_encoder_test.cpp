/*
 * Runs the AMF encoder against a test runtime whose calls can be made to fail, return nothing or
 * lag by a text plan. The fixture installs that runtime, and each test sets its plan before it
 * opens an encoder, since open already makes many of the calls under test. Frames then go in one
 * by one, and the packets that come out are checked by their flags, times and headers or by a
 * strict H.264 decode. The failure tests compare exact error texts and then look at what a failed
 * call left behind.
 */
#include "replay/encoder/amf_encoder.h"

#include <gtest/gtest.h>

#include "encoder_test_support.h"
#include "platform/fake/dynamic_library/fake_dynamic_library.h"
#include "replay/replay_error.h"

namespace pelko::encoder {
namespace {

using testing::config_of;
using testing::decode;
using testing::nv12_frame;

// The order of the members matters: faults is built first and redirects the runtime search path
// before the loader exists. It is also destroyed last, so the plan is cleared after the loader has
// gone.
class AmfEncoderTest : public ::testing::Test {
 protected:
  testing::RuntimeFaults faults{"amfrt64.dll"};
  platform::DevicePtr device = std::make_shared<platform::Device>();
  platform::FakeLibraryLoader loader{platform::system_loader()};
};

TEST_F(AmfEncoderTest, EncodesNv12WithIdrsOnlyWhereForced) {
  auto encoder = AmfEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  EXPECT_EQ(encoder->name(), "AMD AMF VCE (H.264)");
  EXPECT_FALSE(encoder->supports_bgra_input());
  auto target = nv12_frame(*device, 1280, 720, 0);  // the converter's one output texture
  std::vector<replay::EncodedPacket> packets;
  // Keyframes are asked for at frames 0, 7 and 30. Frame 7 lies off the regular spacing of 30, so
  // it shows that the flag is obeyed, while the other 37 frames show that the encoder adds none of
  // its own.
  for (int i = 0; i < 40; ++i) {
    auto frame = nv12_frame(*device, 1280, 720, i);
    // The same texture is refilled for every frame, so its last content must have been encoded by
    // the time the call returns.
    device->copy_resource(*target, *frame);
    bool keyframe = i % 30 == 0 || i == 7;
    auto packet = encoder->encode_nv12(target, i * 33'333u, 33'333, keyframe);
    ASSERT_TRUE(packet) << i;
    EXPECT_EQ(packet->frame.keyframe, keyframe) << "frame " << i;
    // Headers are expected on every packet, not just on the three keyframes.
    ASSERT_TRUE(packet->headers);
    EXPECT_EQ(packet->headers->width, 1280);
    packets.push_back(std::move(*packet));
  }
  auto report = decode(packets);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(report.frames, 40);
  EXPECT_EQ(report.width, 1280);
  EXPECT_EQ(report.profile_idc, 100);
}

// With a delay of one, the first call hands back nothing and the second returns the picture of the
// first. That packet carries the second call's time, 33'333, yet it is a keyframe although the
// second call asked for none.
TEST_F(AmfEncoderTest, ALateOutputTakesTheTimesOfTheCallThatReturnsIt) {
  faults.set("value=delay:1");
  auto encoder = AmfEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  auto texture = nv12_frame(*device, 1280, 720, 0);
  EXPECT_FALSE(encoder->encode_nv12(texture, 0, 33'333, true)) << "no output yet is no packet and no error";
  auto packet = encoder->encode_nv12(texture, 33'333, 33'333, false);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->frame.pts_us, 33'333u);
  EXPECT_TRUE(packet->frame.keyframe) << "the keyframe flag comes from the output itself";
  EXPECT_TRUE(packet->headers);
}

TEST_F(AmfEncoderTest, ReconfigureReinitialisesAtTheNewSize) {
  auto encoder = AmfEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  // This 720p packet is dropped on purpose, so that the decode below sees just the stream made
  // after the size change.
  encoder->encode_nv12(nv12_frame(*device, 1280, 720, 0), 0, 33'333, true);
  encoder->reconfigure(config_of(core::Resolution::P1080, core::Framerate::Fps60), 1920, 1080);
  EXPECT_EQ(encoder->dimensions(), (EncodeSize{1920, 1080}));
  std::vector<replay::EncodedPacket> packets;
  for (int i = 0; i < 3; ++i) {
    auto packet = encoder->encode_nv12(nv12_frame(*device, 1920, 1080, i), i * 16'666u, 16'666, i == 0);
    ASSERT_TRUE(packet);
    packets.push_back(std::move(*packet));
  }
  EXPECT_EQ(packets[0].headers->width, 1920);
  auto report = decode(packets);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(report.height, 1080);
}

// The number after @ picks the call that fails. Open sets IDRPeriod the first time and the
// reconfigure sets it the second time, so open succeeds, the reconfigure fails halfway, and both
// the restoring and the later retry get through.
TEST_F(AmfEncoderTest, AFailedReconfigurePutsBackTheSettingsInForce) {
  // IDRPeriod comes after the size, the rate and the bit rates: when it fails, those were set.
  faults.set("fail=SetProperty.IDRPeriod:2@2");
  auto encoder = AmfEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  auto p1080 = config_of(core::Resolution::P1080, core::Framerate::Fps60);
  // Must differ from the 8 Mbps of config_of, or the bit rate checks could not tell restored
  // settings from new ones.
  p1080.bitrate_mbps = 20;
  EXPECT_THROW(encoder->reconfigure(p1080, 1920, 1080), replay::ReplayError);
  using Value = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(faults.property("FrameSize"), Value(1280, 720));
  EXPECT_EQ(faults.property("FrameRate"), Value(30, 1));
  EXPECT_EQ(faults.property("TargetBitrate"), Value(8'000'000, 0));
  EXPECT_EQ(faults.property("PeakBitrate"), Value(8'000'000, 0));
  EXPECT_TRUE(encoder->encode_nv12(nv12_frame(*device, 1280, 720, 0), 0, 33'333, true));

  encoder->reconfigure(p1080, 1920, 1080);  // the same settings again really apply
  EXPECT_EQ(faults.property("FrameSize"), Value(1920, 1080));
  EXPECT_EQ(faults.property("TargetBitrate"), Value(20'000'000, 0));
}

// The call that has to throw; whatever comes before it in the row must succeed.
enum class Phase { Open, Encode, EncodeBgra, Reconfigure };

struct FailureCase {
  const char* plan;
  const char* hidden_export;
  Phase phase;
  const char* text;
};

// In a row with null= the call reports code 0 but yields no object, which must count as a failure
// too, hence the texts ending in 0. TargetBitrate needs @2 because open sets it once before the
// reconfigure does. ReInit needs no such number, as open goes through Init, although both share
// one error text.
const FailureCase kFailures[] = {
    {"", "AMFInit", Phase::Open, "Hardware encoder initialization failed: AMFInit missing: undefined symbol: AMFInit"},
    {"fail=AMFInit:8", nullptr, Phase::Open, "Hardware encoder initialization failed: AMFInit failed with code 8"},
    {"null=AMFInit", nullptr, Phase::Open, "Hardware encoder initialization failed: AMFInit failed with code 0"},
    {"fail=CreateContext:7", nullptr, Phase::Open,
     "Hardware encoder initialization failed: AMFFactory::CreateContext failed: 7"},
    {"null=CreateContext", nullptr, Phase::Open,
     "Hardware encoder initialization failed: AMFFactory::CreateContext failed: 0"},
    {"fail=InitDX11:5", nullptr, Phase::Open, "Hardware encoder initialization failed: AMFContext::InitDX11 failed: 5"},
    {"fail=CreateComponent:5", nullptr, Phase::Open,
     "Hardware encoder initialization failed: AMFFactory::CreateComponent(VCE_AVC) failed: 5"},
    {"null=CreateComponent", nullptr, Phase::Open,
     "Hardware encoder initialization failed: AMFFactory::CreateComponent(VCE_AVC) failed: 0"},
    {"fail=SetProperty.FrameRate:2", nullptr, Phase::Open,
     "Hardware encoder initialization failed: AMF SetProperty('FrameRate') failed: 2"},
    {"fail=Init:1", nullptr, Phase::Open, "Hardware encoder initialization failed: AMFComponent::Init/ReInit failed: 1"},
    {"fail=CreateSurfaceFromDX11Native:3", nullptr, Phase::Encode,
     "Hardware frame encoding failed: AMF CreateSurfaceFromDX11Native failed: 3"},
    {"null=CreateSurfaceFromDX11Native", nullptr, Phase::Encode,
     "Hardware frame encoding failed: AMF CreateSurfaceFromDX11Native failed: 0"},
    {"fail=SubmitInput:10", nullptr, Phase::Encode, "Hardware frame encoding failed: AMF SubmitInput failed: 10"},
    {"fail=QueryOutput:11", nullptr, Phase::Encode, "Hardware frame encoding failed: AMF QueryOutput failed: 11"},
    {"", nullptr, Phase::EncodeBgra, "Hardware frame encoding failed: Direct BGRA unsupported"},
    {"fail=SetProperty.TargetBitrate:2@2", nullptr, Phase::Reconfigure,
     "Hardware encoder initialization failed: AMF SetProperty('TargetBitrate') failed: 2"},
    {"fail=ReInit:1", nullptr, Phase::Reconfigure,
     "Hardware encoder initialization failed: AMFComponent::Init/ReInit failed: 1"},
};

TEST_F(AmfEncoderTest, EveryFailureNamesItsCall) {
  auto config = config_of(core::Resolution::P720, core::Framerate::Fps30);
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.plan);
    // Replaces the plan of the row before, and has to come before open, where the first rows fail.
    faults.set(c.plan);
    // An empty set brings back the export that the first row hid; without it the later rows would
    // all stop at AMFInit.
    loader.hide_exports("amfrt64.dll", c.hidden_export ? std::set<std::string>{c.hidden_export}
                                                        : std::set<std::string>{});
    auto texture = nv12_frame(*device, 1280, 720, 0);
    std::unique_ptr<AmfEncoder> encoder;
    try {
      encoder = AmfEncoder::open(device, config, loader);
      // Reached only when open did not throw, which is wrong for an Open row; the assertion then
      // leaves the test.
      ASSERT_NE(c.phase, Phase::Open) << "open should have failed";
      if (c.phase == Phase::Encode) encoder->encode_nv12(texture, 0, 33'333, true);
      if (c.phase == Phase::EncodeBgra) encoder->encode_bgra(texture, 0, 33'333, true);
      if (c.phase == Phase::Reconfigure) {
        encoder->reconfigure(config_of(core::Resolution::P1080, core::Framerate::Fps60), 1920, 1080);
      }
      ADD_FAILURE() << "no failure";
    } catch (const replay::ReplayError& e) {
      EXPECT_EQ(e.text(), c.text);
    }
    if (c.phase == Phase::Reconfigure) {
      ASSERT_TRUE(encoder);
      EXPECT_EQ(encoder->dimensions(), (EncodeSize{1280, 720})) << "a failed reconfigure keeps the old size";
    }
    // The encoder has to go before the count is taken. Zero is expected after rows where open
    // threw as well, so a half-finished open must also let go of the library.
    encoder.reset();
    EXPECT_EQ(loader.alive(), 0);
  }
  // Comes after the table because every row there needs the library to load.
  loader.fail("amfrt64.dll", "not installed");
  try {
    AmfEncoder::open(device, config, loader);
    ADD_FAILURE() << "no failure";
  } catch (const replay::ReplayError& e) {
    EXPECT_EQ(e.text(), "Hardware encoder initialization failed: amfrt64.dll unavailable: not installed");
  }
}

// Code 9 is treated apart from the codes 10 and 11 in the table above, which throw. From
// SubmitInput it gives an empty result, and from QueryOutput it does not stop data that came with
// it from being returned.
TEST_F(AmfEncoderTest, NothingYetFromSubmitOrQueryIsNotAFailure) {
  faults.set("fail=SubmitInput:9@1;fail=QueryOutput:9@2");
  auto encoder = AmfEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  auto texture = nv12_frame(*device, 1280, 720, 0);
  EXPECT_FALSE(encoder->encode_nv12(texture, 0, 33'333, true)) << "the input was not taken: no output";
  EXPECT_TRUE(encoder->encode_nv12(texture, 33'333, 33'333, true)) << "9 with data is a packet";
}

}  // namespace
}  // namespace pelko::encoder
