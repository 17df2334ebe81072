#include "platform/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace pelko::platform {

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  std::uint64_t resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

HeapFigures heap_figures() {
  const struct mallinfo2 info = mallinfo2();
  HeapFigures figures;
  figures.in_use = info.uordblks + info.hblkhd;
  figures.free_held = info.fordblks;
  figures.mapped = info.hblkhd;
  // malloc_info writes one <heap nr="N"> element per arena.
  char* text = nullptr;
  std::size_t size = 0;
  if (FILE* out = open_memstream(&text, &size)) {
    malloc_info(0, out);
    std::fclose(out);
    for (const char* at = text; at && (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++figures.arenas;
    std::free(text);
  }
  return figures;
}

void return_large_blocks_to_system() {
  constexpr int kLimit = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLimit);
  mallopt(M_TRIM_THRESHOLD, kLimit);
}

void release_free_heap() { malloc_trim(0); }

}  // namespace pelko::platform
