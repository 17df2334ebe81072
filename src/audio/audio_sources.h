#pragma once
// Which audio endpoints and which sound-producing applications exist right now, for the pages
// to choose the recorded output device, the microphone and the Discord and game processes.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"

namespace pelko::audio {

struct AudioDeviceInfo {
  std::string id;  // never empty
  std::string name;
  bool is_default = false;
};

struct AudioAppInfo {
  std::string process_name;  // image file name, case as the system gives it
  std::string display_name;
  std::uint32_t pid = 0;
};

struct AudioSourceList {
  std::vector<AudioDeviceInfo> outputs;  // default first, then by name
  std::vector<AudioDeviceInfo> inputs;
  std::vector<AudioAppInfo> apps;  // by lower-cased process name
};

void to_json(nlohmann::ordered_json& json, const AudioDeviceInfo& device);
void to_json(nlohmann::ordered_json& json, const AudioAppInfo& app);
void to_json(nlohmann::ordered_json& json, const AudioSourceList& list);

// How the listing names the processes behind audio sessions.
struct ProcessNames {
  std::function<std::optional<std::string>(std::uint32_t)> image_name;
  std::uint32_t own_pid = 0;
};

// The file name of a process's executable image, or none.
std::optional<std::string> process_image_name(std::uint32_t pid);
ProcessNames system_process_names();

// A name for people: the process name without ".exe" (or ".EXE"), its first letter upper-cased.
std::string display_name_of(std::string_view process_name);

// The active endpoints of one flow; label starts the name of an endpoint without a usable one
// ("Output Device 2").
std::vector<AudioDeviceInfo> list_audio_endpoints(platform::DeviceEnumerator& enumerator, platform::DataFlow flow,
                                                  std::string_view label);

// A fresh snapshot; failures of the sound system only shorten the lists.
AudioSourceList list_audio_sources_blocking(platform::AudioSystem& audio, const ProcessNames& processes);
AudioSourceList list_audio_sources_blocking();

}  // namespace pelko::audio
