/*
 * Chooses how a recording's file is finished from its layout. A fragmented MP4 is always finished
 * in place; an ordinary MP4 is only described after a crash; any other file is only rebuilt by
 * copying after a crash.
 */
#include "Recovery/FinishRecording.h"

#include <cstdio>

namespace vexa {

std::string SizeText(int64_t ABytes) {
  char text[32];
  // Below 1 MiB: whole KiB rounded down (1536 gives "1 KiB"). From 1 MiB: one decimal (3145728
  // gives "3.0 MiB").
  if (ABytes < (1 << 20))
    std::snprintf(text, sizeof text, "%lld KiB", static_cast<long long>(ABytes < 0 ? 0 : ABytes / 1024));
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(ABytes) / (1 << 20));
  return text;
}

TFinishResult FinishRecording(const std::string& APath, bool AAfterCrash) {
  switch (Mp4Layout(APath)) {
    case TMp4Layout::Fragmented:
      return FinishFragmentedMp4(APath);
    case TMp4Layout::Ordinary:
      if (!AAfterCrash) {
        TFinishResult done;
        done.Ok = true;
        return done;
      }
      {
        TFinishResult done;
        done.Ok = true;
        DescribeMedia(APath, done);
        return done;
      }
    case TMp4Layout::NotMp4:
      break;
  }
  if (AAfterCrash) {
    TFinishResult rebuilt = RebuildByCopy(APath);
    if (rebuilt.Ok) DescribeMedia(APath, rebuilt);
    return rebuilt;
  }
  TFinishResult done;
  done.Ok = true;
  return done;
}

}  // namespace vexa
