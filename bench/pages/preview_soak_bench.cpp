// The editor's preview in the real program's window, started again and again every way it can
// start or change speed, on a 20 s 1280×720 clip: Play from the Out point after a speed change
// (400 cycles), Play from a settled playhead, a clip loaded at the saved speed, a speed change
// while paused and while playing, Undo of a speed change (200 each). A cycle from the Out point
// pauses 150-300 ms after Play, while the start is under way; the others hold the play 150-300 ms
// once the preview moves. Each step has a deadline, and a page that answers nothing more is
// reported with its web process's stacks (gdb), then the program starts afresh (as it does after
// a page that went away, and after a player wedged for three cycles, whose stacks are kept too).
// Reports per way: cycles, freezes (and at which cycles), late and failed steps, wedged players,
// lost pages, and cycles whose preview did not move.
//   bench_pages_preview_soak [--way NAME] [--cycles N] [--until-freeze] [--program PATH]
//     NAME: out-point, settled, clip-load, speed-while-paused, speed-while-playing, undo-of-speed;
//     --until-freeze runs the way (out-point by default) until its first freeze, at most N cycles;
//     --program soaks another build of the program (a copy of an older one, say) than this tree's.
// Starts a private X server and PulseAudio. Exits with 1 when any page froze.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "preview_soak.h"
#include "services.h"

using namespace pelko::testing;

int main(int argc, char** argv) {
  std::vector<PreviewStart> ways(std::begin(kPreviewStarts), std::end(kPreviewStarts));
  int cycles = 0;
  bool until_freeze = false;
  std::string program = PELKO_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--until-freeze") {
      until_freeze = true;
    } else if (flag == "--cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (flag == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (flag == "--way" && i + 1 < argc) {
      PreviewStart way;
      if (!preview_start_named(argv[++i], &way)) {
        std::fprintf(stderr, "no way named %s\n", argv[i]);
        return 2;
      }
      ways = {way};
    } else {
      std::fprintf(stderr, "usage: %s [--way NAME] [--cycles N] [--until-freeze] [--program PATH]\n", argv[0]);
      return 2;
    }
  }
  if (until_freeze && ways.size() > 1) ways = {PreviewStart::OutPoint};
  shared_x_server();
  shared_pulse_server();
  struct Row {
    PreviewStart way;
    PreviewSoakResult result;
  };
  std::vector<Row> rows;
  for (PreviewStart way : ways) {
    const int n = cycles > 0 ? cycles : until_freeze ? 5000 : way == PreviewStart::OutPoint ? 400 : 200;
    rows.push_back({way, soak_preview(program, way, n, std::cout, until_freeze)});
  }
  int freezes = 0;
  std::printf("\n%-20s %7s %8s %5s %7s %7s %5s %6s  %s\n", "way", "cycles", "freezes", "late", "failed", "wedged", "lost",
              "stood", "freezes at");
  for (const Row& row : rows) {
    std::string at;
    for (int cycle : row.result.freeze_cycles) at += std::to_string(cycle) + " ";
    std::printf("%-20s %7d %8d %5d %7d %7d %5d %6d  %s\n", preview_start_name(row.way), row.result.cycles,
                row.result.freezes, row.result.late, row.result.failed, row.result.wedged, row.result.lost, row.result.stood,
                at.c_str());
    freezes += row.result.freezes;
  }
  for (const Row& row : rows) {
    if (!row.result.report.empty()) std::printf("\n== %s\n%s", preview_start_name(row.way), row.result.report.c_str());
  }
  return freezes > 0 ? 1 : 0;
}
