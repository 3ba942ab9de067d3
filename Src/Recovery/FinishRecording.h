// Finishing a recording's file after the recorder is done with it.
//
// A recording's MP4 is written fragmented (any prefix of it plays);
// FinishFragmentedMp4 turns it into an ordinary MP4 in place: the index of
// every sample is written after the fragments, and one 16-byte write then
// makes everything before it the file's data box. Each step leaves a file
// that plays: until that write the file is a fragmented MP4 with a free box
// at its end, after it an ordinary one. A recording cut short (the recorder
// killed) keeps what its complete fragments hold.
//
// The other containers are finished by their trailer; a file whose recorder
// died before it wrote one gets its index and lengths back from a copy of
// its packets into a new file that then replaces it (RebuildByCopy).
//
// Neither needs more room on the disk than it checks for first; a failure
// leaves the file as it was, and says why in words for the user.
#pragma once

#include <cstdint>
#include <string>

namespace vexa {

struct TFinishResult {
  bool Ok = false;          // the file is finished (now or already)
  bool Changed = false;     // this call finished it
  std::string Error;        // why not (the file is then as it was)
  int64_t VideoFrames = 0;  // what the finished file holds
  double Seconds = 0;
};

enum class TMp4Layout {
  NotMp4,      // no MP4 of ours (or one without its header)
  Fragmented,  // written fragmented, not finished yet
  Ordinary,    // an index over the whole file
};

TMp4Layout Mp4Layout(const std::string& APath);

TFinishResult FinishFragmentedMp4(const std::string& APath);
TFinishResult RebuildByCopy(const std::string& APath);

// After a clean stop (AAfterCrash false) only a fragmented MP4 needs work;
// after a crash any file does (an MP4 is finished, others are rebuilt).
TFinishResult FinishRecording(const std::string& APath, bool AAfterCrash);

// The length and picture count of a finished file, as its index says.
void DescribeMedia(const std::string& APath, TFinishResult& AResult);

// "12.3 MiB": sizes in messages.
std::string SizeText(int64_t ABytes);

}  // namespace vexa
