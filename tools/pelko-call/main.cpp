// pelko-call: runs page commands against the application's state on a headless shell and prints
// every reply and event as one JSON line.

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/command_table.h"
#include "options.h"
#include "platform/headless_shell.h"
#include "platform/process_end.h"
#include "replay/capture/capture_probe.h"
#include "states.h"

namespace {

using pelko::platform::CommandReply;
using Line = nlohmann::ordered_json;

std::mutex output_mutex;

void print_line(const Line& line) {
  const std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

// Embeds JSON text as a value; text that is not JSON (it should not happen) stays a string.
Line embed(const std::string& json_text) {
  auto value = Line::parse(json_text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? Line(json_text) : value;
}

// Byte replies are written to bytes_path when one is given.
Line reply_line(const CommandReply& reply, const std::string& bytes_path) {
  switch (reply.kind) {
    case CommandReply::Kind::Json:
      return Line{{"reply", embed(reply.text)}};
    case CommandReply::Kind::Bytes: {
      if (bytes_path.empty()) return Line{{"bytes", reply.bytes.size()}};
      std::ofstream out(bytes_path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(reply.bytes.data()), static_cast<std::streamsize>(reply.bytes.size()));
      out.close();
      if (!out) return Line{{"error", "cannot write " + bytes_path}};
      return Line{{"bytes", reply.bytes.size()}, {"file", bytes_path}};
    }
    case CommandReply::Kind::Error:
      break;
  }
  return Line{{"error", reply.text}};
}

// Runs the capture alone on this desktop; a malformed argument object is reported as the error.
Line probe_capture(const pelko::tools::ProbeCaptureStep& probe) {
  try {
    const auto args = probe.payload.empty() ? pelko::core::Json::object() : pelko::core::Json::parse(probe.payload);
    pelko::core::CaptureTarget target;
    pelko::core::Framerate framerate = pelko::core::Framerate::Fps60;
    if (args.contains("target")) target = args.at("target").get<pelko::core::CaptureTarget>();
    if (args.contains("framerate")) framerate = args.at("framerate").get<pelko::core::Framerate>();
    return pelko::capture::probe_capture(pelko::capture::system_capture_platform(), target, framerate, probe.seconds);
  } catch (const std::exception& e) {
    return Line{{"error", e.what()}};
  }
}

// Puts the JSON reply of an earlier call in place of each "$COMMAND" in the argument text;
// longer names first, so one name that starts another is never taken for it.
std::string with_earlier_replies(std::string payload, const std::map<std::string, std::string>& replies) {
  std::vector<const std::pair<const std::string, std::string>*> by_length;
  for (const auto& entry : replies) by_length.push_back(&entry);
  std::sort(by_length.begin(), by_length.end(), [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
  for (const auto* entry : by_length) {
    const std::string token = "$" + entry->first;
    for (auto at = payload.find(token); at != std::string::npos; at = payload.find(token, at + entry->second.size())) {
      payload.replace(at, token.size(), entry->second);
    }
  }
  return payload;
}

int run(int argc, char** argv) {
  pelko::tools::Options options;
  try {
    options = pelko::tools::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::invalid_argument& error) {
    std::cerr << "pelko-call: " << error.what() << "\n" << pelko::tools::kUsage;
    return 2;
  }
  // Standard output carries only the JSON lines; the log goes to standard error.
  spdlog::set_default_logger(spdlog::stderr_color_mt("pelko-call"));

  auto shell = std::make_shared<pelko::platform::HeadlessShell>(
      [](const pelko::platform::HeadlessShell::Event& event) {
        print_line(Line{{"event", event.name}, {"payload", embed(event.payload_json)}});
      });
  const pelko::platform::AppHandle app(shell);
  pelko::tools::build_states(app, options.state);

  int status = 0;
  std::map<std::string, std::string> replies;  // the last JSON reply of each command
  for (auto& step : options.steps) {
    if (const auto* wait = std::get_if<pelko::tools::WaitStep>(&step)) {
      std::this_thread::sleep_for(std::chrono::duration<double>(wait->seconds));
      continue;
    }
    if (const auto* probe = std::get_if<pelko::tools::ProbeCaptureStep>(&step)) {
      const Line report = probe_capture(*probe);
      print_line(Line{{"probe", report}});
      if (report.contains("error")) status = 1;
      continue;
    }
    auto& call = std::get<pelko::tools::CallStep>(step);
    const auto reply = pelko::app::invoke_command(app, call.name, with_earlier_replies(std::move(call.payload), replies));
    if (reply.kind == CommandReply::Kind::Json) replies[call.name] = reply.text;
    const Line line = reply_line(reply, options.bytes_path);
    print_line(line);
    if (line.contains("error")) status = 1;
  }
  app.release_states();  // an engine still running stops here
  return status;
}

}  // namespace

int main(int argc, char** argv) { pelko::platform::end_process(run(argc, argv)); }
