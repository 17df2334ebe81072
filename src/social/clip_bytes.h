#pragma once
// A saved clip's bytes for a social post: the page uploads them itself, but reads no local files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/shell.h"

namespace pelko::social {

inline constexpr std::uint64_t kClipUploadLimit = 52'428'800;  // 50 MiB

// The whole file when `file_path` names a regular .mp4 or .webm file in one of the clip folders
// and is at most kClipUploadLimit bytes; else the error text, which says why any other file is
// refused. Nothing waits on what the path leads to. The path is used exactly as sent.
std::variant<std::vector<std::uint8_t>, std::string> read_clip_bytes(
    const std::string& file_path, std::span<const std::filesystem::path> clip_folders);

// Command "read_clip_file_bytes" {filePath}: answers the bytes as a raw reply.
asio::awaitable<void> read_clip_file_bytes(platform::CommandCall& call);

}  // namespace pelko::social
