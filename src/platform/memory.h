#pragma once
// This process's memory as the operating system sees it, and handing freed heap memory back.
#include <cstdint>

namespace pelko::platform {

// Bytes of this process resident in RAM now; 0 when unknown.
std::uint64_t resident_bytes();

// What the heap allocator holds, for measuring where memory goes.
struct HeapFigures {
  std::uint64_t in_use = 0;        // bytes handed out and not yet freed
  std::uint64_t free_held = 0;     // freed bytes the allocator keeps in its arenas
  std::uint64_t mapped = 0;        // bytes in blocks mapped one by one (given back on free)
  std::uint64_t arenas = 0;        // arenas the allocator has created
};
HeapFigures heap_figures();

// Keeps the heap's first limits for good: blocks from 128 KiB up (frames, encoder pictures)
// are mapped one by one and unmapped when freed, and free memory at an arena's top goes back
// once it passes 128 KiB. Left alone, the heap raises both limits after the first large
// block is freed, and frame-sized blocks then stay in the arenas of the threads that used them.
void return_large_blocks_to_system();

// Gives the free memory the allocator keeps in its arenas back to the operating system.
// Called when a large user of memory has stopped and the process goes back to rest.
void release_free_heap();

}  // namespace pelko::platform
