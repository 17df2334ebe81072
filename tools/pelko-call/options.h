#pragma once
// The command line of pelko-call: commands with their JSON arguments, waits between them, and
// flags that change how the application's state is built.

#include <string>
#include <variant>
#include <vector>

namespace pelko::tools {

// Flags that change how the application's state is built. A new flag is a member here and a
// row in the flag table of options.cpp; build_states reads it.
struct StateOptions {
  // The replay engine runs on scripted media (the fixture's H.264 and AAC) instead of the screen,
  // the sound system and the graphics card.
  bool fake_media = false;
  // With fake_media: the sound comes from the sound system through the audio pipeline, beside
  // the scripted video.
  bool real_audio = false;
};

struct CallStep {
  std::string name;
  std::string payload;  // JSON text; empty when the command was given no arguments
};

struct WaitStep {
  double seconds = 0;
};

// Runs a capture alone for a while and reports the frames delivered and dropped.
struct ProbeCaptureStep {
  double seconds = 0;
  std::string payload;  // {"target": CaptureTarget, "framerate": Framerate}, both optional
};

using Step = std::variant<CallStep, WaitStep, ProbeCaptureStep>;

struct Options {
  std::vector<Step> steps;
  StateOptions state;
  std::string bytes_path;  // where byte replies are written; empty: only their size is printed
};

// Throws std::invalid_argument with a message for the user.
Options parse_options(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace pelko::tools
