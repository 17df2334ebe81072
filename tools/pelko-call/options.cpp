/*
 * Turns the command line into an ordered list of steps plus settings for the whole run. One pass
 * goes left to right, and an argument that takes a value consumes the next one by advancing the
 * shared index, so a value is never read again as a command. Steps keep their order, while flags
 * and the byte file apply to the run wherever they stand. Bad input throws std::invalid_argument,
 * which the caller turns into the usage text and exit status 2 before any state is built.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace pelko::tools {

const char* const kUsage =
    "usage: pelko-call [flags] COMMAND ['JSON-ARGS'] [--wait SECONDS] COMMAND ...\n"
    "Builds the application's state on a headless shell, runs each command as a page would\n"
    "and prints one JSON line per reply ({\"reply\":...}, {\"error\":\"...\"}, {\"bytes\":N})\n"
    "and per emitted event ({\"event\":NAME,\"payload\":...}).\n"
    "JSON-ARGS is the argument object, e.g. '{\"url\":\"https://example.org\"}', or @FILE to read it\n"
    "from a file (for large byte arrays). $COMMAND in it stands for the JSON reply of the last\n"
    "earlier call of COMMAND, e.g. '{\"path\":$save_instant_replay}'.\n"
    "--fake-media runs the replay engine on recorded test media instead of screen and sound.\n"
    "--real-audio (with --fake-media) records the sound through the audio pipeline instead.\n"
    "--bytes-to FILE writes each byte reply (e.g. a preview picture) to FILE.\n"
    "--probe-capture SECONDS ['{\"target\":...,\"framerate\":\"Fps60\"}'] runs a capture alone and\n"
    "prints {\"probe\":{...}} with the frames expected, delivered and dropped, and the time the\n"
    "machine kept it waiting for a processor.\n"
    "Exit status: 0 when every command succeeded, 1 when one failed, 2 for a usage error.\n";

namespace {

struct StateFlag {
  std::string_view name;
  // A pointer to member lets one loop set whichever bool the row names, so a new row needs no new
  // branch.
  bool StateOptions::*member;
};

// Flags without a value.
const std::vector<StateFlag> kStateFlags = {
    {"--fake-media", &StateOptions::fake_media},
    {"--real-audio", &StateOptions::real_audio},
};

double parse_seconds(const std::string& text) {
  double seconds = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, seconds);
  // from_chars stops at the first character it cannot use, so "2s" yields 2 with ptr short of end
  // and is refused. It also accepts "inf" and "nan", hence the finite check.
  if (error != std::errc() || ptr != end || !std::isfinite(seconds) || seconds < 0) {
    throw std::invalid_argument("--wait needs a number of seconds, got '" + text + "'");
  }
  return seconds;
}

// Runs during parsing, so the file must exist before the first step; one written by an earlier
// command comes too late.
std::string read_arguments_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read the argument file " + path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& arg = args[i];
    if (arg == "--wait") {
      if (i + 1 == args.size()) throw std::invalid_argument("--wait needs a number of seconds");
      options.steps.emplace_back(WaitStep{parse_seconds(args[++i])});
      continue;
    }
    if (arg == "--bytes-to") {
      if (i + 1 == args.size()) throw std::invalid_argument("--bytes-to needs a file name");
      options.bytes_path = args[++i];
      continue;
    }
    if (arg == "--probe-capture") {
      if (i + 1 == args.size()) throw std::invalid_argument("--probe-capture needs a number of seconds");
      ProbeCaptureStep probe{parse_seconds(args[++i]), ""};
      // Only an object is taken as the payload; anything else is left for the next turn of the
      // loop.
      if (i + 1 < args.size() && args[i + 1].starts_with("{")) probe.payload = args[++i];
      options.steps.emplace_back(std::move(probe));
      continue;
    }
    // Has to follow the flags that take values, which are not in the table and would be refused
    // here as unknown.
    if (arg.starts_with("--")) {
      bool known = false;
      for (const auto& flag : kStateFlags) {
        if (arg == flag.name) {
          options.state.*flag.member = true;
          known = true;
        }
      }
      if (!known) throw std::invalid_argument("unknown flag " + arg);
      continue;
    }
    CallStep call{arg, ""};
    // A command name never starts like JSON, so a following object or array is its arguments.
    if (i + 1 < args.size() && (args[i + 1].starts_with("{") || args[i + 1].starts_with("["))) {
      call.payload = args[++i];
    } else if (i + 1 < args.size() && args[i + 1].starts_with("@")) {
      call.payload = read_arguments_file(args[++i].substr(1));
    }
    options.steps.emplace_back(std::move(call));
  }
  // Flags add no step, so "--fake-media" alone ends here.
  if (options.steps.empty()) throw std::invalid_argument("no command given");
  return options;
}

}  // namespace pelko::tools
