#pragma once
// The editor's preview started again and again in the real program's window, every way it can
// start or change speed, each step with a deadline. A step the page does not answer in time is a
// freeze when the page then answers nothing more: the web processes' stacks are taken (gdb) and
// the program is started afresh for the cycles left, as it is after a player that stays wedged or
// a page that went away. Used by the soak bench and, shorter, by a test.
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace pelko::testing {

// The ways a preview starts or changes speed. A cycle holds 150-300 ms once the preview moves after
// each Play (and after a change while it plays), then pauses; from the Out point it pauses 150-300 ms
// after Play, while the start is under way.
enum class PreviewStart {
  OutPoint,            // a new speed, the playhead at the Out point, Play (it starts from the In point)
  Settled,             // Play from where the last Pause left the playhead, at one speed
  ClipLoad,            // another clip picked in the media bin, at the project's saved speed, then Play
  SpeedWhilePaused,    // a new speed while paused, then Play
  SpeedWhilePlaying,   // Play, then a new speed
  UndoOfSpeed,         // a speed preset, Play, then Undo while playing
};

const char* preview_start_name(PreviewStart way);
// The way named `name` (as preview_start_name gives it); false when there is none.
bool preview_start_named(const std::string& name, PreviewStart* way);
inline constexpr PreviewStart kPreviewStarts[] = {PreviewStart::OutPoint,         PreviewStart::Settled,
                                                  PreviewStart::ClipLoad,         PreviewStart::SpeedWhilePaused,
                                                  PreviewStart::SpeedWhilePlaying, PreviewStart::UndoOfSpeed};

// A cycle takes a second or so; a page that has not answered a step in this time is looked at.
inline constexpr int kPreviewStepDeadlineSeconds = 15;

struct PreviewSoakResult {
  int cycles = 0;        // cycles run
  int freezes = 0;       // pages that answered nothing more
  int late = 0;          // steps answered after their deadline
  int failed = 0;        // steps the page answered with an error (a wait inside it ran out)
  int wedged = 0;        // programs started afresh after steps failed in a row
  int lost = 0;          // pages that went away (their process ended or they were loaded again)
  int stood = 0;         // cycles in which the preview did not move within 3 s of a Play or a change
                         // (not asked of the out-point way)
  double slowest_step_s = 0;        // the longest a step took to be answered
  std::vector<int> freeze_cycles;   // the cycle at which each freeze came (from 1)
  std::string report;               // what each freeze, late, failed or lost step showed, with the stacks
};

// Runs `cycles` cycles of `way` in the program `binary` on the current X and PulseAudio servers;
// with stop_at_freeze, stops at the first freeze. Progress and each fault go to `log` as they come.
PreviewSoakResult soak_preview(const std::filesystem::path& binary, PreviewStart way, int cycles, std::ostream& log,
                               bool stop_at_freeze = false);

}  // namespace pelko::testing
