/*
 * Saves a clip in three steps: copy what the cut needs out of the ring, select the groups to keep,
 * write the MP4. save_ring_now does this on the calling thread, and save_ring runs it as a
 * blocking job and awaits the result. Failures to select or write surface as ReplayError.
 */
#include "replay/ring_save.h"

#include <variant>

#include "platform/runtime.h"
#include "replay/replay_error.h"

namespace pelko::replay {

ClipContent select_clip(RingSnapshot snapshot, std::optional<std::uint64_t> cut, std::filesystem::path folder,
                        std::string label) {
  if (!snapshot.headers) throw ReplayError::muxing_failed("Encoder SPS/PPS headers not yet available");
  ClipContent clip{std::move(folder), std::move(label), std::move(*snapshot.headers), {}, std::nullopt,
                   std::move(snapshot.audio), snapshot.audio_bitrate};
  const std::uint64_t from = cut.value_or(0);
  for (SharedGop& gop : snapshot.gops)
    if (gop->end_us >= from) clip.gops.push_back(std::move(gop));
  if (snapshot.open_gop && snapshot.open_gop->end_us >= from) clip.open_gop = std::move(snapshot.open_gop);
  if (clip.gops.empty() && !clip.open_gop) throw ReplayError::muxing_failed("No encoded frames captured yet");
  return clip;
}

std::filesystem::path save_ring_now(std::optional<std::uint64_t> cut, const RingBuffer& ring,
                                    const std::filesystem::path& folder, const std::string& label) {
  // Without a cut, 0 is passed: every group is kept, but sound before the first group's start is
  // still left out.
  const ClipContent clip = select_clip(ring.snapshot_from(cut.value_or(0)), cut, folder, label);
  try {
    return write_clip_mp4(clip);
  } catch (const ClipWriteError& e) {
    throw ReplayError::muxing_failed(e.what());
  }
}

asio::awaitable<std::filesystem::path> save_ring(std::optional<std::uint64_t> cut, std::shared_ptr<RingBuffer> ring,
                                                 std::filesystem::path folder, std::string label) {
  using Outcome = std::variant<std::filesystem::path, ReplayError>;
  // The job owns a reference to the ring, so the ring outlives the wait. A ReplayError travels
  // back as a value and is rethrown below unchanged, while an exception from running the job gets
  // the task-failed message.
  auto job = [cut, ring = std::move(ring), folder = std::move(folder), label = std::move(label)]() -> Outcome {
    try {
      return save_ring_now(cut, *ring, folder, label);
    } catch (const ReplayError& e) {
      return e;
    }
  };
  std::optional<Outcome> outcome;
  try {
    outcome = co_await platform::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    throw ReplayError::muxing_failed(std::string("Clip flush task failed: ") + e.what());
  }
  if (auto* error = std::get_if<ReplayError>(&*outcome)) throw *error;
  co_return std::get<std::filesystem::path>(std::move(*outcome));
}

}  // namespace pelko::replay
