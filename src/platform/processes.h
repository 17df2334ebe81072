#pragma once
// Questions asked about running processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelko::platform {

class Processes {
 public:
  virtual ~Processes() = default;

  virtual std::uint32_t current_pid() = 0;
  // The path of the process's program; nullopt when the process cannot be inspected. Windows
  // programs run through a compatibility layer report their Windows path ("C:\Games\Game.exe").
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
  // The program's file name with its extension and letter case as the system shows it.
  virtual std::optional<std::string> module_base_name(std::uint32_t pid) = 0;
};

Processes& system_processes();

// The program file a process runs, by the name it was started with. Once that file has been
// replaced or deleted (a package update does so under running programs) the system shows the
// name with " (deleted)" added, which is left out here; a file whose name really ends so keeps
// it. None when the process is gone or cannot be inspected (another user's).
std::optional<std::filesystem::path> program_file(std::uint32_t pid);

// How long the process's threads, those still running, have been ready to run while the
// processors ran others: what a busy machine took from the process. None when the process is
// gone or the system does not count it.
std::optional<std::chrono::nanoseconds> processor_wait(std::uint32_t pid);

// Ids of the running processes in the system's order; empty when they cannot be listed.
std::vector<std::uint32_t> list_process_ids();

}  // namespace pelko::platform
