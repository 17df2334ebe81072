#pragma once
// Ending other processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace pelko::platform {

// Ids of the running processes whose program file is `executable` (also when that file has been
// replaced or deleted since they started), never this process.
std::vector<std::uint32_t> processes_running(const std::filesystem::path& executable);

// Asks those processes to end, and kills the ones still running after `grace`. Returns once all
// of them are gone or have been killed.
void end_processes_running(const std::filesystem::path& executable, std::chrono::milliseconds grace);

}  // namespace pelko::platform
