/*
 * Takes a snapshot of the active render and capture endpoints and of the processes with sessions
 * on the default output, and converts it to JSON. One enumerator serves the whole snapshot: both
 * endpoint lists are filled before the sessions are walked, so a failure further on still returns
 * what was gathered until then. Process names and the own pid come in through ProcessNames, which
 * lets a caller replace the system lookup. No state is kept between calls.
 */
#include "audio/audio_sources.h"

#include <algorithm>
#include <map>

#include "core/text.h"
#include "platform/processes.h"

namespace pelko::audio {
namespace {

// A failed read or a missing default endpoint gives an empty string, which list_audio_endpoints
// takes as "no default known".
std::string default_endpoint_id(platform::DeviceEnumerator& enumerator, platform::DataFlow flow) {
  std::unique_ptr<platform::AudioEndpoint> endpoint;
  std::string id;
  if (enumerator.default_endpoint(flow, endpoint).failed() || !endpoint || endpoint->id(id).failed()) return {};
  return id;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const AudioDeviceInfo& device) {
  json = {{"id", device.id}, {"name", device.name}, {"is_default", device.is_default}};
}

void to_json(nlohmann::ordered_json& json, const AudioAppInfo& app) {
  json = {{"process_name", app.process_name}, {"display_name", app.display_name}, {"pid", app.pid}};
}

void to_json(nlohmann::ordered_json& json, const AudioSourceList& list) {
  json = nlohmann::ordered_json::object();
  json["outputs"] = list.outputs;
  json["inputs"] = list.inputs;
  json["apps"] = list.apps;
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  auto path = platform::system_processes().image_path(pid);
  if (!path) return std::nullopt;
  // Both separators count: "C:\Games\play.exe" gives "play.exe". A path without a separator is
  // taken whole, and one that ends in a separator gives no name.
  auto slash = path->find_last_of("/\\");
  std::string_view name = core::trim_white_space(slash == std::string::npos ? std::string_view(*path)
                                                                            : std::string_view(*path).substr(slash + 1));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

ProcessNames system_process_names() { return {process_image_name, platform::system_processes().current_pid()}; }

std::string display_name_of(std::string_view process_name) {
  std::string_view stem = process_name;
  // Just these two spellings are cut: "game.exe" is shown as "Game", while "game.Exe" keeps its
  // ending.
  if (stem.ends_with(".exe") || stem.ends_with(".EXE")) stem.remove_suffix(4);
  // A process called just ".exe" would be left without a name, so it is shown whole.
  if (stem.empty()) return std::string(process_name);
  return core::upper_case_first(stem);
}

std::vector<AudioDeviceInfo> list_audio_endpoints(platform::DeviceEnumerator& enumerator, platform::DataFlow flow,
                                                  std::string_view label) {
  const std::string default_id = default_endpoint_id(enumerator, flow);
  std::vector<std::unique_ptr<platform::AudioEndpoint>> endpoints;
  std::vector<AudioDeviceInfo> list;
  if (enumerator.active_endpoints(flow, endpoints).failed()) return list;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    auto& endpoint = endpoints[i];
    std::string id;
    // One unreadable endpoint does not end the listing. Dropping empty ids keeps the promise that
    // AudioDeviceInfo::id is never empty.
    if (!endpoint || endpoint->id(id).failed() || id.empty()) continue;
    std::string name;
    if (endpoint->friendly_name(name).failed()) name.clear();
    name = std::string(core::trim_white_space(name));
    // The fallback counts positions in the collection, skipped endpoints included.
    if (name.empty()) name = std::string(label) + " " + std::to_string(i + 1);
    list.push_back({id, std::move(name), !default_id.empty() && id == default_id});
  }
  // When the default is unknown no entry is marked, and the order is by name alone. The stable
  // sort keeps endpoints of equal name in the order of the collection.
  std::stable_sort(list.begin(), list.end(), [](const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;  // byte order of the UTF-8 text
  });
  return list;
}

AudioSourceList list_audio_sources_blocking(platform::AudioSystem& audio, const ProcessNames& processes) {
  AudioSourceList result;
  std::unique_ptr<platform::DeviceEnumerator> enumerator;
  if (audio.create_device_enumerator(enumerator).failed() || !enumerator) return result;
  result.outputs = list_audio_endpoints(*enumerator, platform::DataFlow::Render, "Output Device");
  result.inputs = list_audio_endpoints(*enumerator, platform::DataFlow::Capture, "Microphone");

  std::unique_ptr<platform::AudioEndpoint> output;
  std::unique_ptr<platform::AudioSessionManager> sessions;
  int count = 0;
  if (enumerator->default_endpoint(platform::DataFlow::Render, output).failed() || !output ||
      output->activate_session_manager(sessions).failed() || !sessions) {
    return result;
  }
  // Without a count the loop below does not run, and the endpoint lists are still returned.
  if (sessions->session_count(count).failed()) count = 0;
  std::map<std::string, AudioAppInfo> apps;  // ordered by key, byte for byte
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<platform::AudioSession> session;
    std::uint32_t pid = 0;
    if (sessions->session(i, session).failed() || !session || session->process_id(pid).failed()) continue;
    // Leaving out the own pid keeps this program from being listed as a source of sound.
    if (pid == 0 || pid == processes.own_pid) continue;
    auto name = processes.image_name(pid);
    // The name is both the key and the label, so a process without a readable one cannot be
    // listed.
    if (!name) continue;
    // The first session met for a name decides its pid and spelling.
    apps.try_emplace(core::lower_case(*name), AudioAppInfo{*name, display_name_of(*name), pid});
  }
  // Walking the map yields the order by lower-cased name that AudioSourceList states for apps.
  for (auto& [key, app] : apps) result.apps.push_back(std::move(app));
  return result;
}

AudioSourceList list_audio_sources_blocking() {
  return list_audio_sources_blocking(platform::audio_system(), system_process_names());
}

}  // namespace pelko::audio
