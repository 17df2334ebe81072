#pragma once
// Saving from the ring: a snapshot taken under the ring's read lock, cut to the wanted span,
// written as an MP4 clip on the blocking pool with no lock held.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "replay/clip_writer.h"
#include "replay/ring_buffer.h"

namespace pelko::replay {

// Keeps the closed groups that end at or after the cut, and the open group unless it ends
// before it; without a cut (or a cut of 0) everything is kept. Throws ReplayError
// (MuxingFailed) when the snapshot has no headers or nothing is left.
ClipContent select_clip(RingSnapshot snapshot, std::optional<std::uint64_t> cut, std::filesystem::path folder,
                        std::string label);

// Takes the snapshot and writes the clip on the calling thread; returns its path. Throws
// ReplayError; a failed save leaves the ring as it was.
std::filesystem::path save_ring_now(std::optional<std::uint64_t> cut, const RingBuffer& ring,
                                    const std::filesystem::path& folder, const std::string& label);

// save_ring_now as a job on the blocking pool.
asio::awaitable<std::filesystem::path> save_ring(std::optional<std::uint64_t> cut, std::shared_ptr<RingBuffer> ring,
                                                 std::filesystem::path folder, std::string label);

}  // namespace pelko::replay
