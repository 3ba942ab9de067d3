// Heap settings for a process that moves whole video frames.
//
// glibc serves blocks above its mmap threshold with fresh mappings and
// returns freed memory at the top of the heap to the system; both adapt as
// the program runs. A transcoding loop allocates and frees frame-sized
// blocks (demuxed packets, encoder buffers) many times a second, and with
// the adaptive settings every one of them can come back as new pages that
// fault in again: measured, up to a few milliseconds of kernel time per
// 1080p frame. KeepFrameMemory fixes both limits so that frame-sized blocks
// are reused from the heap. Programs call it first thing in main(); it
// changes process-wide state, so the engine never calls it by itself.
#pragma once

namespace vexa {

// Blocks up to 32 MiB (a 3840x2160 BGRA frame) come from the heap, and
// free memory is given back to the system only above 256 MiB. Returns
// false when the C library refused a setting (other C libraries).
bool KeepFrameMemory();

}  // namespace vexa
