#pragma once
// Questions asked about running processes.
#include <cstdint>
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

// Ids of the running processes in the system's order; empty when they cannot be listed.
std::vector<std::uint32_t> list_process_ids();

}  // namespace pelko::platform
