/*
 * Runs NvencEncoder against a runtime library whose calls can be made to fail, then checks
 * packets, texture registrations and error texts. Where a test needs faults or hidden exports it
 * sets them first, because open already loads the library and calls into it. Two tests also pass
 * the encoded packets to a decoder to show that the stream really plays. The device, the fault
 * plan and the loader are shared through the fixture, while the final test uses the default loader
 * instead.
 */
#include "replay/encoder/nvenc_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "encoder_test_support.h"
#include "platform/fake/dynamic_library/fake_dynamic_library.h"
#include "replay/replay_error.h"

namespace pelko::encoder {
namespace {

using testing::config_of;
using testing::bgra_frame;
using testing::decode;
using testing::nv12_frame;

class NvencEncoderTest : public ::testing::Test {
 protected:
  testing::RuntimeFaults faults{"nvEncodeAPI64.dll"};
  platform::DevicePtr device = std::make_shared<platform::Device>();
  // Wraps the system loader, so the library is really loaded while a test can hide single exports
  // and count what is still loaded.
  platform::FakeLibraryLoader loader{platform::system_loader()};
};

TEST_F(NvencEncoderTest, EncodesHighProfileWithAnIdrWhereAskedAndHeadersOnEveryPacket) {
  auto encoder = NvencEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  EXPECT_EQ(encoder->name(), "NVIDIA NVENC (H.264)");
  EXPECT_EQ(encoder->dimensions(), (EncodeSize{1280, 720}));
  std::vector<platform::TexturePtr> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(bgra_frame(*device, 1280, 720, i));
  std::vector<replay::EncodedPacket> packets;
  for (int i = 0; i < 75; ++i) {
    // Four textures are repainted in turn, as in a capture pool. A registration belongs to the
    // texture and not to its content, so 75 frames need only 4.
    auto& texture = pool[i % 4];
    testing::paint_bgra(*texture, i);
    // Keyframes fall on 0, 30 and 60, and also on 47, which fits no period of 30: IDRs must follow
    // the request, not a fixed interval.
    bool keyframe = i % 30 == 0 || i == 47;
    // The offset of 1000 shows that timestamps are passed through as given and not rebuilt from a
    // frame count: frame 2 must report 67,666.
    auto packet = encoder->encode_bgra(texture, 1000 + i * 33'333u, 33'333, keyframe);
    ASSERT_TRUE(packet) << "frame " << i;
    EXPECT_EQ(packet->frame.keyframe, keyframe) << "frame " << i;
    EXPECT_EQ(packet->frame.pts_us, 1000 + i * 33'333u);
    EXPECT_EQ(packet->frame.duration_us, 33'333u);
    ASSERT_TRUE(packet->headers) << "sequence parameters are fetched at open, so even the first packet has them";
    EXPECT_EQ(packet->headers->width, 1280);
    EXPECT_EQ(packet->headers->height, 720);
    packets.push_back(std::move(*packet));
  }
  EXPECT_EQ(encoder->registration_count(), 4u) << "the pool's textures are registered once";
  auto report = decode(packets);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(report.frames, 75);
  EXPECT_EQ(report.width, 1280);
  EXPECT_EQ(report.height, 720);
  EXPECT_EQ(report.profile_idc, 100) << "High profile";
}

TEST_F(NvencEncoderTest, ReconfigureForcesAnIdrWithFreshSequenceParameters) {
  auto encoder = NvencEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  auto a = nv12_frame(*device, 1280, 720, 0);
  auto b = nv12_frame(*device, 1280, 720, 1);
  auto first = encoder->encode_nv12(a, 0, 33'333, true);
  ASSERT_TRUE(first && first->headers);
  encoder->encode_nv12(b, 33'333, 33'333, false);
  EXPECT_EQ(encoder->registration_count(), 2u);

  encoder->reconfigure(config_of(core::Resolution::P1080, core::Framerate::Fps60), 1920, 1080);
  EXPECT_EQ(encoder->dimensions(), (EncodeSize{1920, 1080}));
  EXPECT_EQ(encoder->registration_count(), 0u) << "a new size drops every registration";
  std::vector<replay::EncodedPacket> after;
  for (int i = 0; i < 3; ++i) {
    // No keyframe is requested here, so an IDR on the first packet can come only from the
    // reconfigure. Just the packets from after the change go to the decoder: they must decode
    // without the earlier 1280 × 720 stream.
    auto packet = encoder->encode_nv12(nv12_frame(*device, 1920, 1080, i), 100'000 + i * 16'666u, 16'666, false);
    ASSERT_TRUE(packet);
    after.push_back(std::move(*packet));
  }
  EXPECT_TRUE(after[0].frame.keyframe) << "the runtime forces an IDR after a reset";
  ASSERT_TRUE(after[0].headers);
  EXPECT_EQ(after[0].headers->width, 1920);
  // The SPS carries the picture size, so a copy cached before the reconfigure would compare equal
  // here.
  EXPECT_NE(after[0].headers->sps, first->headers->sps);
  auto report = decode(after);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(report.width, 1920);
  EXPECT_EQ(report.height, 1080);
}

TEST_F(NvencEncoderTest, RegistrationsAreBoundedAndFollowTheTexturesThatExist) {
  auto encoder = NvencEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  // The vector keeps the textures alive, so the drop at the ninth one can come only from the limit
  // of 8.
  std::vector<platform::TexturePtr> alive;
  for (int i = 0; i < 8; ++i) {
    alive.push_back(bgra_frame(*device, 1280, 720, i));
    encoder->encode_bgra(alive.back(), i * 33'333u, 33'333, i == 0);
  }
  EXPECT_EQ(encoder->registration_count(), 8u);
  alive.push_back(bgra_frame(*device, 1280, 720, 8));
  encoder->encode_bgra(alive.back(), 8 * 33'333u, 33'333, false);
  EXPECT_EQ(encoder->registration_count(), 1u) << "the ninth texture empties the list first";

  // The capture rebuilds its pool: the old textures go, and so do their registrations.
  for (int i = 0; i < 3; ++i) encoder->encode_bgra(alive[i], (9 + i) * 33'333u, 33'333, false);
  // Texture 8 stayed registered, and the first three, dropped when the list was emptied, register
  // again: 1 + 3 = 4. That is below the limit, so the fall to 1 after clear() comes from the
  // textures being gone.
  EXPECT_EQ(encoder->registration_count(), 4u);
  alive.clear();
  auto fresh = bgra_frame(*device, 1280, 720, 20);
  encoder->encode_bgra(fresh, 20 * 33'333u, 33'333, false);
  EXPECT_EQ(encoder->registration_count(), 1u);

  // The same texture as BGRA and as NV12 would be two registrations; one id per format.
  auto nv12 = nv12_frame(*device, 1280, 720, 0);
  // fresh is still alive and registered, so this new texture makes 2; encoding it a second time
  // adds nothing.
  encoder->encode_nv12(nv12, 21 * 33'333u, 33'333, false);
  encoder->encode_nv12(nv12, 22 * 33'333u, 33'333, false);
  EXPECT_EQ(encoder->registration_count(), 2u);
}

TEST_F(NvencEncoderTest, AnEmptyOutputIsNoPacketAndNoError) {
  faults.set("empty=nvEncEncodePicture");
  auto encoder = NvencEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  // The result tests false instead of throwing, even though a keyframe was asked for, so a caller
  // must check it before reading the packet.
  EXPECT_FALSE(encoder->encode_bgra(bgra_frame(*device, 1280, 720, 0), 0, 33'333, true));
}

// The step in which a case is expected to throw. It also decides the expected error kind: Encode
// gives EncodeFailed, the other two give EncoderInitFailed.
enum class Phase { Open, Encode, Reconfigure };

// plan is a list of faults separated by semicolons: fail=call:status, missing=call for an absent
// function, null=call for a null result and value= for a replaced number. A suffix @n picks the
// nth call. An empty plan goes with a hidden export.
struct FailureCase {
  const char* plan;
  const char* hidden_export;  // hidden from the loader, or null
  Phase phase;
  const char* text;
};

// Calls that fail up to opening the session report only the status; later ones also quote the
// runtime's error string, or a fixed text when there is none. A null handle with status 0 is a
// failure as well. Functions needed per frame are reported missing by the encode and not by open,
// so those rows carry Phase::Encode. In the last row the preset call succeeds during open and
// fails the second time, in reconfigure.
const FailureCase kFailures[] = {
    {"", "NvEncodeAPIGetMaxSupportedVersion", Phase::Open,
     "Hardware encoder initialization failed: NvEncodeAPIGetMaxSupportedVersion missing: undefined symbol: "
     "NvEncodeAPIGetMaxSupportedVersion"},
    {"fail=NvEncodeAPIGetMaxSupportedVersion:10", nullptr, Phase::Open,
     "Hardware encoder initialization failed: NvEncodeAPIGetMaxSupportedVersion failed: status=10"},
    {"", "NvEncodeAPICreateInstance", Phase::Open,
     "Hardware encoder initialization failed: NvEncodeAPICreateInstance missing: undefined symbol: "
     "NvEncodeAPICreateInstance"},
    {"value=maxver:0xb0", nullptr, Phase::Open,
     "Hardware encoder initialization failed: NvEncodeAPICreateInstance failed (driver max=0xb0): status=3"},
    {"missing=nvEncOpenEncodeSessionEx", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncOpenEncodeSessionEx missing"},
    {"fail=nvEncOpenEncodeSessionEx:4", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncOpenEncodeSessionEx failed: status=4"},
    {"null=nvEncOpenEncodeSessionEx", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncOpenEncodeSessionEx failed: status=0"},
    {"missing=nvEncGetEncodePresetConfigEx", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncGetEncodePresetConfigEx missing"},
    {"fail=nvEncGetEncodePresetConfigEx:2", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncGetEncodePresetConfigEx failed (2): injected failure of "
     "nvEncGetEncodePresetConfigEx"},
    {"missing=nvEncInitializeEncoder", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncInitializeEncoder missing"},
    {"fail=nvEncInitializeEncoder:7", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncInitializeEncoder failed (7): injected failure of "
     "nvEncInitializeEncoder"},
    {"fail=nvEncInitializeEncoder:7;missing=nvEncGetLastErrorString", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncInitializeEncoder failed (7): unknown NVENC error"},
    {"missing=nvEncCreateBitstreamBuffer", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncCreateBitstreamBuffer missing"},
    {"fail=nvEncCreateBitstreamBuffer:5", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncCreateBitstreamBuffer failed (5): injected failure of "
     "nvEncCreateBitstreamBuffer"},
    {"null=nvEncCreateBitstreamBuffer", nullptr, Phase::Open,
     "Hardware encoder initialization failed: nvEncCreateBitstreamBuffer failed (0): unknown NVENC error"},
    {"missing=nvEncRegisterResource", nullptr, Phase::Encode,
     "Hardware frame encoding failed: nvEncRegisterResource missing"},
    {"fail=nvEncRegisterResource:8", nullptr, Phase::Encode,
     "Hardware frame encoding failed: nvEncRegisterResource failed (8): injected failure of nvEncRegisterResource"},
    {"missing=nvEncMapInputResource", nullptr, Phase::Encode,
     "Hardware frame encoding failed: nvEncMapInputResource missing"},
    {"missing=nvEncUnmapInputResource", nullptr, Phase::Encode,
     "Hardware frame encoding failed: nvEncUnmapInputResource missing"},
    {"missing=nvEncEncodePicture", nullptr, Phase::Encode, "Hardware frame encoding failed: nvEncEncodePicture missing"},
    {"missing=nvEncLockBitstream", nullptr, Phase::Encode, "Hardware frame encoding failed: nvEncLockBitstream missing"},
    {"missing=nvEncUnlockBitstream", nullptr, Phase::Encode,
     "Hardware frame encoding failed: nvEncUnlockBitstream missing"},
    {"fail=nvEncMapInputResource:9", nullptr, Phase::Encode,
     "Hardware frame encoding failed: nvEncMapInputResource failed (9): injected failure of nvEncMapInputResource"},
    {"fail=nvEncEncodePicture:10", nullptr, Phase::Encode,
     "Hardware frame encoding failed: nvEncEncodePicture failed (10): injected failure of nvEncEncodePicture"},
    {"fail=nvEncLockBitstream:10", nullptr, Phase::Encode,
     "Hardware frame encoding failed: nvEncLockBitstream failed (10): injected failure of nvEncLockBitstream"},
    {"missing=nvEncReconfigureEncoder", nullptr, Phase::Reconfigure,
     "Hardware encoder initialization failed: nvEncReconfigureEncoder missing"},
    {"fail=nvEncReconfigureEncoder:2", nullptr, Phase::Reconfigure,
     "Hardware encoder initialization failed: nvEncReconfigureEncoder failed (2): injected failure of "
     "nvEncReconfigureEncoder"},
    {"fail=nvEncGetEncodePresetConfigEx:2@2", nullptr, Phase::Reconfigure,
     "Hardware encoder initialization failed: nvEncGetEncodePresetConfigEx failed (2): injected failure of "
     "nvEncGetEncodePresetConfigEx"},
};

TEST_F(NvencEncoderTest, EveryFailureNamesItsCallAndLeavesTheEncoderUsable) {
  auto config = config_of(core::Resolution::P720, core::Framerate::Fps30);
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.plan);
    faults.set(c.plan);
    // The loader is shared by the whole loop, so passing an empty set is what undoes the hiding of
    // an earlier round.
    loader.hide_exports("nvEncodeAPI64.dll", c.hidden_export ? std::set<std::string>{c.hidden_export}
                                                              : std::set<std::string>{});
    auto texture = bgra_frame(*device, 1280, 720, 0);
    try {
      // The encoder lives inside the try block, so an exception destroys it before the catch body
      // runs. That is why alive() can be expected to be 0 below, also when open itself threw and
      // returned no encoder.
      auto encoder = NvencEncoder::open(device, config, loader);
      ASSERT_NE(c.phase, Phase::Open) << "open should have failed";
      if (c.phase == Phase::Encode) {
        encoder->encode_bgra(texture, 0, 33'333, true);
      } else {
        encoder->reconfigure(config_of(core::Resolution::P1080, core::Framerate::Fps60), 1920, 1080);
      }
      ADD_FAILURE() << "no failure";
    } catch (const replay::ReplayError& e) {
      EXPECT_EQ(e.text(), c.text);
      auto kind = c.phase == Phase::Encode ? replay::ReplayError::Kind::EncodeFailed
                                           : replay::ReplayError::Kind::EncoderInitFailed;
      EXPECT_EQ(e.kind(), kind);
    }
    EXPECT_EQ(loader.alive(), 0) << "the runtime is unloaded with the encoder";
  }
}

TEST_F(NvencEncoderTest, AFailedFrameOrReconfigureChangesNothingForTheNext) {
  // With @1 the first call of each function fails and later ones go through, so a single encoder
  // lives through a failed frame and a failed reconfigure.
  faults.set("fail=nvEncEncodePicture:10@1;fail=nvEncReconfigureEncoder:2@1");
  auto encoder = NvencEncoder::open(device, config_of(core::Resolution::P720, core::Framerate::Fps30), loader);
  auto texture = bgra_frame(*device, 1280, 720, 0);
  EXPECT_THROW(encoder->encode_bgra(texture, 0, 33'333, true), replay::ReplayError);
  EXPECT_TRUE(encoder->encode_bgra(texture, 33'333, 33'333, true)) << "the next frame encodes";
  // Registering comes before nvEncEncodePicture, so the failed frame got that far. The second
  // attempt with the same texture reuses the entry; registering it again would make 2.
  EXPECT_EQ(encoder->registration_count(), 1u) << "the registration made for the failed frame stays";
  EXPECT_THROW(encoder->reconfigure(config_of(core::Resolution::P1080, core::Framerate::Fps60), 1920, 1080),
               replay::ReplayError);
  EXPECT_EQ(encoder->dimensions(), (EncodeSize{1280, 720}));
  // After the failed reconfigure a 1280 × 720 texture must still be accepted, and the headers must
  // still describe that size, not the 1920 × 1080 that was refused.
  auto packet = encoder->encode_bgra(texture, 66'666, 33'333, false);
  ASSERT_TRUE(packet && packet->headers);
  EXPECT_EQ(packet->headers->width, 1280);
}

TEST(NvencLoading, AMachineWithoutTheRuntimeSaysSo) {
  // Without the fixture, open falls back on its default loader. The name is given in capitals
  // while the error names nvEncodeAPI64.dll, so hiding ignores case.
  setenv("PELKO_RUNTIME_HIDE", "NVENCODEAPI64.DLL", 1);
  auto device = std::make_shared<platform::Device>();
  try {
    NvencEncoder::open(device, core::ReplayConfig{});
    ADD_FAILURE() << "the hidden runtime was found";
  } catch (const replay::ReplayError& e) {
    EXPECT_EQ(e.text(),
              "Hardware encoder initialization failed: nvEncodeAPI64.dll unavailable: nvEncodeAPI64.dll: cannot open "
              "shared object file: No such file or directory");
  }
  // The variable holds for the whole process and would hide the runtime from later loads too. The
  // second open then shows that the earlier failure was not remembered.
  unsetenv("PELKO_RUNTIME_HIDE");
  EXPECT_NO_THROW(NvencEncoder::open(device, core::ReplayConfig{})) << "found next to the executable";
}

}  // namespace
}  // namespace pelko::encoder
