// Output files written behind the muxer: the muxer's writes are queued with
// their file offsets and a thread of the file's own writes them in order, so
// the thread that encodes pays a copy for each write, not the page cache's
// or the disk's time (raw video at 60 fps is hundreds of MB a second, and a
// disk that stalls for a moment would stall the recording with it). Whole
// pages go to the disk directly where the file system allows it, past the
// page cache, whose copy is the largest cost of writing raw video.
//
// The queue is bounded: a muxer that outruns the disk waits for room, as it
// would wait for a plain write. Seeks move the offset of the next queued
// write and never wait. A write that fails is reported by the next write or
// seek, and by the close.
#pragma once

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

namespace vexa {

// Opens `url` for writing into `*pb`, as avio_open2 does. A local regular
// file (or a new one) is written behind; any other URL (a pipe, a device,
// another protocol) or options meant for the file protocol go through
// avio_open2 itself. Returns 0 or a negative AVERROR; `*pb` is null on
// failure. `interrupt` (may be null) is asked while a write waits for room.
int OpenOutputIo(AVIOContext** pb, const char* url, const AVIOInterruptCB* interrupt, AVDictionary** options);

// Flushes `pb` (a context of OpenOutputIo, either kind) and, when it is
// written behind, waits until everything queued is in the file (or the
// interrupt callback breaks the wait off). Returns 0 or the first error of
// writing: a failure of the writes up to here, reported where it belongs.
int DrainOutputIo(AVIOContext* pb);

// Flushes and closes a context of OpenOutputIo (either kind) and sets `*pb`
// to null: every queued write reaches the file first. Returns 0 or the first
// error of writing or closing.
int CloseOutputIo(AVIOContext** pb);

// True when `pb` is written behind (for tests and diagnostics).
bool IsWrittenBehind(const AVIOContext* pb);

// For tests: while held, the writers of all files take nothing from their
// queues, as if the disk were busy (a close still waits for them).
void HoldWriteBehindForTests(bool hold);

}  // namespace vexa
