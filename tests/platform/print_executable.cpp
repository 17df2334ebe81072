// Prints current_executable() after doing to its own file what the first argument says:
// "keep" it, "replace" it with another file (as an update does) or "delete" it.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.h"

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "keep";
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  if (action == "replace") {
    std::ofstream(self.string() + ".next") << "the next version";
    std::filesystem::rename(self.string() + ".next", self);
  } else if (action == "delete") {
    std::filesystem::remove(self);
  }
  const auto executable = pelko::platform::current_executable();
  std::printf("%s", executable ? executable->c_str() : "(none)");
  return 0;
}
