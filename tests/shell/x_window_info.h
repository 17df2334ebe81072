#pragma once
// What xwininfo says of one X window: its name, where it is and how big, whether it is mapped.
#include <cstdlib>
#include <string>

#include "child_process.h"

namespace pelko::testing {

struct XWindowInfo {
  std::string id;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};

inline XWindowInfo x_window_info(const std::string& id) {
  const std::string info = run_capture({"xwininfo", "-id", id});
  auto number = [&](const std::string& label) {
    auto at = info.find(label);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size());
  };
  XWindowInfo w{id, "", number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
                number("Height:"), info.find("Map State: IsViewable") != std::string::npos};
  auto quote = info.find('"');
  if (quote != std::string::npos) w.name = info.substr(quote + 1, info.find('"', quote + 1) - quote - 1);
  return w;
}

}  // namespace pelko::testing
