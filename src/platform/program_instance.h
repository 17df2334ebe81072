#pragma once
// One running copy of a program per user and data folder. The first start holds the instance; a
// later start hands its launch to that copy and ends. A copy holds the instance until it ends,
// however it ends (a killed one included), and leaves nothing behind that stops the next start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace pelko::platform {

// What a later start hands to the running copy.
struct HandedLaunch {
  // The desktop's startup notification id the later start was given (empty when none): the
  // running copy presents its window with it, so the window manager lets it take the focus and
  // the desktop stops showing the start as busy.
  std::string startup_id;
};

// The running copy's hold on the instance, until it is destroyed or the process ends.
class ProgramInstance {
 public:
  using LaunchHandler = std::function<void(const HandedLaunch&)>;

  virtual ~ProgramInstance() = default;

  // From now on later starts hand their launch to `handler` (called on a thread of the
  // instance's own, one launch at a time) and end. Until then later starts wait for this copy.
  virtual void take_launches(LaunchHandler handler) = 0;

  // False: this copy is ending (or handing over to a successor), so later starts no longer hand
  // their launch to it; they wait until it has let go of the instance and then run themselves.
  // True: it takes launches again with the handler it was given (a hand-over that did not happen).
  virtual void set_taking_launches(bool taking) = 0;
};

// How a start's claim ended.
struct InstanceClaimed {
  std::shared_ptr<ProgramInstance> instance;  // this start is the running copy
};
struct LaunchHandedOver {
  std::uint32_t pid = 0;  // the running copy that took the launch
};
// A copy holds the instance but took no launch in the time allowed (it hangs, or is still ending).
struct InstanceBusy {
  std::string reason;
};
// The instance cannot be used here (its folder cannot be made, for example): the start runs on its
// own, without one.
struct InstanceUnavailable {
  std::string reason;
};
using InstanceClaim = std::variant<InstanceClaimed, LaunchHandedOver, InstanceBusy, InstanceUnavailable>;

// Claims the instance of the program `name` for the user's data in `data_folder`, or hands
// `launch` (this start's) to the copy that holds it. A copy that is still starting or already
// ending is waited for, up to `wait`.
InstanceClaim claim_program_instance(std::string_view name, const std::filesystem::path& data_folder,
                                     const HandedLaunch& launch, std::chrono::milliseconds wait);

}  // namespace pelko::platform
