// A fragmented MP4 turned into an ordinary one in place (see
// FinishRecording.h for the order of the writes).
#include <sys/statvfs.h>

#include <algorithm>
#include <map>
#include <memory>

#include "Recovery/BoxIo.h"
#include "Recovery/FinishRecording.h"

namespace vexa {

using namespace recovery;

namespace {

// Box types as the big-endian integers FourCC makes of their four characters, the form TBox::Type
// holds.
constexpr uint32_t kFtyp = FourCC("ftyp"), kMoov = FourCC("moov"), kMoof = FourCC("moof"), kMdat = FourCC("mdat"),
                   kFree = FourCC("free"), kMvhd = FourCC("mvhd"), kTrak = FourCC("trak"), kTkhd = FourCC("tkhd"),
                   kEdts = FourCC("edts"), kElst = FourCC("elst"), kMdia = FourCC("mdia"), kMdhd = FourCC("mdhd"),
                   kHdlr = FourCC("hdlr"), kMinf = FourCC("minf"), kStbl = FourCC("stbl"), kStsd = FourCC("stsd"),
                   kMvex = FourCC("mvex"), kTrex = FourCC("trex"), kTraf = FourCC("traf"), kTfhd = FourCC("tfhd"),
                   kTfdt = FourCC("tfdt"), kTrun = FourCC("trun"), kStts = FourCC("stts"), kCtts = FourCC("ctts"),
                   kStss = FourCC("stss"), kStsc = FourCC("stsc"), kStsz = FourCC("stsz"), kStco = FourCC("stco"),
                   kCo64 = FourCC("co64"), kVide = FourCC("vide");

// An index larger than this is no index of ours.
constexpr int64_t kMaxHeaderBox = 256 << 20;
// Room kept free beyond the new index.
constexpr int64_t kSpareRoom = 1 << 20;

// The created/modified/duration box of the movie, a track or a medium:
// the fields between the times and the duration (AMiddle bytes) and the
// ones after it are kept as they are.
struct TTimesBox {
  // The flags of the full-box header. The version is not kept: WriteTimes picks it from the
  // values.
  uint32_t Flags = 0;
  uint64_t Created = 0, Modified = 0, Duration = 0;
  // Middle holds the track id and a reserved word for tkhd (8 bytes), and the timescale for mvhd
  // and mdhd (4 bytes).
  std::vector<uint8_t> Middle, Tail;
};

bool ParseTimes(const std::vector<uint8_t>& ABytes, const TBox& ABox, size_t AMiddle, TTimesBox& ATimes) {
  TFieldReader r(ABytes.data() + ABox.BodyPos(), static_cast<size_t>(ABox.BodySize()));
  const uint32_t head = r.U32();
  // Version 1 has 64-bit times and duration, version 0 has 32-bit ones.
  const bool wide = (head >> 24) == 1;
  ATimes.Flags = head & 0xFFFFFF;
  ATimes.Created = wide ? r.U64() : r.U32();
  ATimes.Modified = wide ? r.U64() : r.U32();
  // For a version 0 mdhd: version and flags take 4 bytes and created and modified 4 each, so
  // Middle starts at 12, the duration at 16 and Tail at 20.
  const size_t middle = r.Position();
  r.Skip(AMiddle);
  ATimes.Duration = wide ? r.U64() : r.U32();
  // A body too short for these fields fails here, before anything is copied.
  if (!r.Ok()) return false;
  const uint8_t* body = ABytes.data() + ABox.BodyPos();
  ATimes.Middle.assign(body + middle, body + middle + AMiddle);
  ATimes.Tail.assign(body + r.Position(), body + ABox.BodySize());
  return true;
}

void WriteTimes(TBoxWriter& AOut, uint32_t AType, const TTimesBox& ATimes) {
  // Any value from 0xFFFFFFFF up switches the box to version 1, so a duration that grew past 32
  // bits is written whole.
  const bool wide = std::max({ATimes.Created, ATimes.Modified, ATimes.Duration}) >= 0xFFFFFFFFu;
  const size_t box = AOut.BeginFull(AType, wide ? 1 : 0, ATimes.Flags);
  auto field = [&](uint64_t AValue) { wide ? AOut.U64(AValue) : AOut.U32(static_cast<uint32_t>(AValue)); };
  field(ATimes.Created);
  field(ATimes.Modified);
  AOut.Append(ATimes.Middle);
  field(ATimes.Duration);
  AOut.Append(ATimes.Tail);
  AOut.End(box);
}

// The first word of Middle: the track id of a tkhd, or the timescale of an mvhd or mdhd. It is 0
// when Middle is empty.
uint32_t MiddleU32(const TTimesBox& ATimes) {
  TFieldReader r(ATimes.Middle);
  return r.U32();
}

struct TSample {
  // An absolute file offset. The data never moves, so the offset becomes a chunk offset unchanged.
  int64_t Offset;
  uint32_t Size;
  // In the track's media timescale.
  uint32_t Duration;
  int32_t CompositionOffset;
  bool Sync;
};

struct TChunk {
  size_t First;  // index of its first sample
  uint32_t Count;
  int64_t Offset;
  // A chunk is one trun's samples, which lie back to back.
  uint32_t DescriptionIndex;
};

struct TTrackDefaults {
  // Taken from the track's trex; a tfhd overrides them for one track fragment.
  uint32_t DescriptionIndex = 1, Duration = 0, Size = 0, Flags = 0;
};

struct TTrackIndex {
  uint32_t Id = 0;
  TTrackDefaults Defaults;
  std::vector<TSample> Samples;
  std::vector<TChunk> Chunks;
  // Set by the first run that has samples; until then, each timed run restarts FirstTime and
  // NextTime.
  bool Started = false;
  int64_t FirstTime = 0;  // decode time of the first sample
  // The decode time expected for the next sample: FirstTime plus the durations so far, plus any
  // gap absorbed by Commit.
  int64_t NextTime = 0;
};

// Bit 16 of the sample flags marks a non-sync sample, so a clear bit counts as sync.
bool IsSync(uint32_t AFlags) { return (AFlags & 0x00010000) == 0; }

// One fragment's samples before its data box is known to be whole.
struct TPendingRun {
  TTrackIndex* Track;
  bool HasTime;
  int64_t Time;  // the fragment's decode time of the track
  uint32_t DescriptionIndex;
  int64_t Offset;
  std::vector<TSample> Samples;
};

// Scan reads the file once and fills Tracks_, Movie_ and FragmentsEnd_. Finish calls Scan and
// builds from that state, so each object serves a single scan.
class TFragmentedMp4 {
 public:
  explicit TFragmentedMp4(std::string APath) : Path_(std::move(APath)) {}
  TMp4Layout Scan(bool AWrite);
  TFinishResult Finish();

 private:
  bool ParseMovie();
  bool ParseFragment(const TBox& AMoof, std::vector<TPendingRun>& ARuns);
  void Commit(std::vector<TPendingRun>& ARuns);
  std::vector<uint8_t> BuildMovie(int64_t& AVideoFrames, double& ASeconds);
  void WriteTrack(TBoxWriter& AOut, const TBox& ATrak, uint32_t AMovieScale, uint64_t& AMovieDuration,
                  int64_t& AVideoFrames);
  void WriteSampleTable(TBoxWriter& AOut, const TBox& AStbl, const TTrackIndex& ATrack);
  std::vector<TBox> Children(const TBox& ABox) const;
  TFinishResult Fail(const std::string& AWhy) const;

  std::string Path_;
  TMediaFile File_;
  TBox Ftyp_, Moov_;
  std::vector<uint8_t> Movie_;  // the first index box, whole (positions relative to it)
  bool HaveMovie_ = false, Fragmented_ = false;
  std::map<uint32_t, TTrackIndex> Tracks_;
  int64_t FragmentsEnd_ = 0;  // end of the last whole fragment
};

std::vector<TBox> TFragmentedMp4::Children(const TBox& ABox) const {
  std::vector<TBox> boxes;
  // A child that does not fit ends the list; the children before it are still used.
  ChildBoxes(Movie_, static_cast<size_t>(ABox.BodyPos()), static_cast<size_t>(ABox.End()), boxes);
  return boxes;
}

TFinishResult TFragmentedMp4::Fail(const std::string& AWhy) const {
  TFinishResult r;
  // Ok stays false, and the file's path goes into the message for the user.
  r.Error = "Could not finish \"" + Path_ + "\" as an ordinary MP4: " + AWhy;
  return r;
}

bool TFragmentedMp4::ParseMovie() {
  TBox top = Moov_;
  // Movie_ starts with the moov header, so its boxes are found from offset 0.
  top.Pos = 0;
  for (const TBox& child : Children(top)) {
    if (child.Type == kMvex) {
      // An mvex is what makes the movie fragmented; without one, Scan reports an ordinary MP4.
      Fragmented_ = true;
      for (const TBox& trex : Children(child)) {
        if (trex.Type != kTrex) continue;
        TFieldReader r(Movie_.data() + trex.BodyPos(), static_cast<size_t>(trex.BodySize()));
        // Skips version and flags; the next word is the track id.
        r.U32();
        // operator[] creates the entry whether trex or tkhd is met first.
        TTrackIndex& t = Tracks_[r.U32()];
        t.Defaults.DescriptionIndex = r.U32();
        t.Defaults.Duration = r.U32();
        t.Defaults.Size = r.U32();
        t.Defaults.Flags = r.U32();
        if (!r.Ok()) return false;
      }
    } else if (child.Type == kTrak) {
      for (const TBox& part : Children(child)) {
        if (part.Type != kTkhd) continue;
        TTimesBox tkhd;
        // The tkhd's middle starts with the track id. A track with no trex keeps the defaults of
        // TTrackDefaults.
        if (!ParseTimes(Movie_, part, 8, tkhd)) return false;
        const uint32_t id = MiddleU32(tkhd);
        Tracks_[id].Id = id;
      }
    }
  }
  return true;
}

bool TFragmentedMp4::ParseFragment(const TBox& AMoof, std::vector<TPendingRun>& ARuns) {
  std::vector<uint8_t> moof;
  // The whole moof is read, up to kMaxHeaderBox bytes, and the positions below are relative to its
  // start.
  if (AMoof.Size > kMaxHeaderBox || !File_.ReadAt(AMoof.Pos, static_cast<size_t>(AMoof.Size), moof)) return false;
  std::vector<TBox> trafs;
  if (!ChildBoxes(moof, static_cast<size_t>(AMoof.HeaderSize), moof.size(), trafs)) return false;
  int64_t previousEnd = AMoof.Pos;  // base of a track fragment without one of its own
  for (const TBox& traf : trafs) {
    if (traf.Type != kTraf) continue;
    std::vector<TBox> parts;
    if (!ChildBoxes(moof, static_cast<size_t>(traf.BodyPos()), static_cast<size_t>(traf.End()), parts)) return false;
    TTrackIndex* track = nullptr;
    TTrackDefaults d;
    // Data offsets count from base: the end of the previous track fragment's data, or the moof's
    // start for the first one, unless the tfhd sets it.
    int64_t base = previousEnd;
    bool hasTime = false;
    int64_t time = 0;
    bool firstRun = true;
    int64_t runEnd = base;
    for (const TBox& part : parts) {
      TFieldReader r(moof.data() + part.BodyPos(), static_cast<size_t>(part.BodySize()));
      if (part.Type == kTfhd) {
        const uint32_t flags = r.U32() & 0xFFFFFF;
        const auto found = Tracks_.find(r.U32());
        // A track fragment for a track the movie does not declare ends the parse.
        if (found == Tracks_.end()) return false;
        track = &found->second;
        d = track->Defaults;
        // An explicit base data offset wins over default-base-is-moof (0x20000). The optional
        // fields follow in flag order, the order they are read here.
        if (flags & 0x1) base = static_cast<int64_t>(r.U64());
        else if (flags & 0x20000) base = AMoof.Pos;
        if (flags & 0x2) d.DescriptionIndex = r.U32();
        if (flags & 0x8) d.Duration = r.U32();
        if (flags & 0x10) d.Size = r.U32();
        if (flags & 0x20) d.Flags = r.U32();
      } else if (part.Type == kTfdt) {
        // A version 1 tfdt has a 64-bit decode time.
        const bool wide = (r.U32() >> 24) == 1;
        time = static_cast<int64_t>(wide ? r.U64() : r.U32());
        hasTime = true;
      } else if (part.Type == kTrun) {
        if (!track) return false;
        const uint32_t head = r.U32();
        const uint32_t flags = head & 0xFFFFFF;
        // trun version 1 and up stores signed composition offsets; version 0 values are clamped to
        // INT32_MAX below.
        const bool signedOffsets = (head >> 24) >= 1;
        const uint32_t count = r.U32();
        TPendingRun run{track, hasTime, time, d.DescriptionIndex, 0, {}};
        // Without a data offset, the first run starts at base and each later run right after the
        // previous run's data.
        int64_t offset = firstRun ? base : runEnd;
        // The data offset is a signed 32-bit value added to base.
        if (flags & 0x1) offset = base + static_cast<int32_t>(r.U32());
        const bool firstFlags = flags & 0x4;
        const uint32_t firstSampleFlags = firstFlags ? r.U32() : 0;
        // 4 bytes for each optional per-sample field (0x100 duration, 0x200 size, 0x400 flags,
        // 0x800 composition offset). Flags 0x000301 give 8 bytes, so a count of 100 needs 800
        // bytes left.
        const size_t entryBytes = 4u * (((flags >> 8) & 1) + ((flags >> 9) & 1) + ((flags >> 10) & 1) + ((flags >> 11) & 1));
        // Checked before reserve, so a count too large for the box is rejected without allocating
        // for it.
        if (!r.Ok() || static_cast<uint64_t>(count) * entryBytes > r.Left()) return false;
        run.Offset = offset;
        run.Samples.reserve(count);
        int64_t at = offset;
        for (uint32_t i = 0; i < count; ++i) {
          TSample s{};
          s.Offset = at;
          s.Duration = flags & 0x100 ? r.U32() : d.Duration;
          s.Size = flags & 0x200 ? r.U32() : d.Size;
          // Per-sample flags win, then the first-sample flags for sample 0, then the defaults.
          const uint32_t sampleFlags = flags & 0x400 ? r.U32() : (i == 0 && firstFlags ? firstSampleFlags : d.Flags);
          s.Sync = IsSync(sampleFlags);
          if (flags & 0x800) {
            const uint32_t raw = r.U32();
            s.CompositionOffset = signedOffsets ? static_cast<int32_t>(raw) : static_cast<int32_t>(std::min<uint32_t>(raw, 0x7FFFFFFF));
          }
          if (!r.Ok()) return false;
          // Samples of a run lie back to back, so each starts where the previous one ended.
          at += s.Size;
          run.Samples.push_back(s);
        }
        runEnd = at;
        firstRun = false;
        // Only the first run of a track fragment carries its decode time.
        hasTime = false;
        ARuns.push_back(std::move(run));
      }
    }
    // The next track fragment without a base of its own starts after this one's last run, or at
    // this one's base when it had no run.
    previousEnd = runEnd;
  }
  return true;
}

void TFragmentedMp4::Commit(std::vector<TPendingRun>& ARuns) {
  // Runs are applied in file order, so each track's samples and chunks keep decode order.
  for (TPendingRun& run : ARuns) {
    TTrackIndex& t = *run.Track;
    if (run.HasTime) {
      if (!t.Started) {
        t.FirstTime = t.NextTime = run.Time;
      } else if (run.Time != t.NextTime && !t.Samples.empty()) {
        // A gap (or an overlap) between fragments: the sample before it
        // lasts until the next one starts.
        const int64_t stretched = static_cast<int64_t>(t.Samples.back().Duration) + (run.Time - t.NextTime);
        // Example: a last duration of 1000 with NextTime 50000 and a run time of 50500 gives 1500,
        // and a run time of 49800 gives 800. A result of 0 or less, or one needing more than 32
        // bits, leaves both unchanged.
        if (stretched > 0 && stretched <= 0xFFFFFFFFLL) {
          t.Samples.back().Duration = static_cast<uint32_t>(stretched);
          t.NextTime = run.Time;
        }
      }
    }
    if (run.Samples.empty()) continue;
    t.Started = true;
    // Each run becomes one chunk. Its First is the index its first sample is about to get.
    t.Chunks.push_back(TChunk{t.Samples.size(), static_cast<uint32_t>(run.Samples.size()), run.Offset, run.DescriptionIndex});
    for (const TSample& s : run.Samples) {
      t.NextTime += s.Duration;
      t.Samples.push_back(s);
    }
  }
}

TMp4Layout TFragmentedMp4::Scan(bool AWrite) {
  // Read-only unless AWrite; an open failure leaves its reason in File_.Error().
  if (!File_.Open(Path_, AWrite)) return TMp4Layout::NotMp4;
  const int64_t size = File_.Size();
  // The file must start with a whole ftyp box.
  if (!File_.BoxAt(0, size, Ftyp_) || Ftyp_.Type != kFtyp) return TMp4Layout::NotMp4;
  int64_t pos = Ftyp_.End();
  bool ordinaryMovie = false;
  TBox box;
  // The walk stops at the end of the file, or at a box that does not fit in it, such as one cut
  // short.
  while (File_.BoxAt(pos, size, box)) {
    if (box.Type == kMoov) {
      // Only the first moov counts; a later one ends the scan.
      if (HaveMovie_) break;
      if (box.Size > kMaxHeaderBox || !File_.ReadAt(box.Pos, static_cast<size_t>(box.Size), Movie_)) break;
      Moov_ = box;
      HaveMovie_ = true;
      if (!ParseMovie()) return TMp4Layout::NotMp4;
      if (!Fragmented_) ordinaryMovie = true;
      // A file with no whole fragment has its data end right after the moov.
      FragmentsEnd_ = box.End();
    } else if (box.Type == kMoof && Fragmented_) {
      TBox data;
      std::vector<TPendingRun> runs;
      // A fragment counts only when an mdat follows right after its moof and the moof parses.
      if (!File_.BoxAt(box.End(), size, data) || data.Type != kMdat || !ParseFragment(box, runs)) break;
      bool whole = true;
      for (const TPendingRun& run : runs)
        for (const TSample& s : run.Samples)
          whole = whole && s.Offset >= box.End() && s.Offset + s.Size <= data.End();
      if (!whole) break;
      Commit(runs);
      FragmentsEnd_ = data.End();
      // box becomes the mdat, so the walk goes on after it.
      box = data;
    } else if (Fragmented_ && box.Type != kMdat) {
      break;  // what follows the fragments: their random-access index, an unfinished index of ours
    }
    pos = box.End();
  }
  if (!HaveMovie_) return TMp4Layout::NotMp4;
  // A moov without mvex is ordinary. A fragmented movie with no whole fragment still counts as
  // Fragmented.
  return ordinaryMovie ? TMp4Layout::Ordinary : TMp4Layout::Fragmented;
}

void TFragmentedMp4::WriteSampleTable(TBoxWriter& AOut, const TBox& AStbl, const TTrackIndex& ATrack) {
  const size_t stbl = AOut.Begin(kStbl);
  for (const TBox& part : Children(AStbl))
    if (part.Type == kStsd) AOut.Append(Movie_.data() + part.Pos, static_cast<size_t>(part.Size));
  const std::vector<TSample>& s = ATrack.Samples;

  // Decode durations, run-length coded.
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // Durations 512, 512, 512, 1024 give the pairs (3, 512) and (1, 1024), count first.
  for (const TSample& x : s) {
    if (!runs.empty() && runs.back().second == x.Duration) ++runs.back().first;
    else runs.emplace_back(1, x.Duration);
  }
  size_t box = AOut.BeginFull(kStts, 0, 0);
  AOut.U32(static_cast<uint32_t>(runs.size()));
  for (const auto& run : runs) {
    AOut.U32(run.first);
    AOut.U32(run.second);
  }
  AOut.End(box);

  // Composition offsets, when any picture is shown out of decode order.
  const bool reordered = std::any_of(s.begin(), s.end(), [](const TSample& x) { return x.CompositionOffset != 0; });
  if (reordered) {
    // Version 1 lets the ctts offsets be signed.
    const bool negative = std::any_of(s.begin(), s.end(), [](const TSample& x) { return x.CompositionOffset < 0; });
    std::vector<std::pair<uint32_t, int32_t>> offsets;
    for (const TSample& x : s) {
      if (!offsets.empty() && offsets.back().second == x.CompositionOffset) ++offsets.back().first;
      else offsets.emplace_back(1, x.CompositionOffset);
    }
    box = AOut.BeginFull(kCtts, negative ? 1 : 0, 0);
    AOut.U32(static_cast<uint32_t>(offsets.size()));
    for (const auto& run : offsets) {
      AOut.U32(run.first);
      AOut.U32(static_cast<uint32_t>(run.second));
    }
    AOut.End(box);
  }

  // Sync samples, unless every sample is one.
  if (std::any_of(s.begin(), s.end(), [](const TSample& x) { return !x.Sync; })) {
    box = AOut.BeginFull(kStss, 0, 0);
    // The count is only known after the loop, so a 0 is written and patched once the box is
    // closed; End only touches the size field.
    const size_t countAt = AOut.Bytes().size();
    AOut.U32(0);
    uint32_t count = 0;
    for (size_t i = 0; i < s.size(); ++i)
      if (s[i].Sync) {
        // Sample numbers are 1-based.
        AOut.U32(static_cast<uint32_t>(i + 1));
        ++count;
      }
    AOut.End(box);
    AOut.Patch(countAt, count);
  }

  // Chunks: one per run of samples that lie one after the other.
  box = AOut.BeginFull(kStsc, 0, 0);
  const size_t entriesAt = AOut.Bytes().size();
  AOut.U32(0);
  uint32_t entries = 0;
  for (size_t i = 0; i < ATrack.Chunks.size(); ++i) {
    const TChunk& c = ATrack.Chunks[i];
    // An entry is written only where the samples per chunk or the description index change: chunk
    // counts 30, 30, 30, 12 give the entries (1, 30) and (4, 12).
    if (i > 0 && c.Count == ATrack.Chunks[i - 1].Count && c.DescriptionIndex == ATrack.Chunks[i - 1].DescriptionIndex)
      continue;
    AOut.U32(static_cast<uint32_t>(i + 1));
    AOut.U32(c.Count);
    AOut.U32(c.DescriptionIndex);
    ++entries;
  }
  AOut.End(box);
  AOut.Patch(entriesAt, entries);

  // Sizes.
  const bool sameSize =
      !s.empty() && std::all_of(s.begin(), s.end(), [&](const TSample& x) { return x.Size == s.front().Size; });
  box = AOut.BeginFull(kStsz, 0, 0);
  // When all samples share one size, it is written here and no table follows. An empty track
  // writes 0 and a count of 0.
  AOut.U32(sameSize ? s.front().Size : 0);
  AOut.U32(static_cast<uint32_t>(s.size()));
  if (!sameSize)
    for (const TSample& x : s) AOut.U32(x.Size);
  AOut.End(box);

  // Chunk offsets, 64-bit when the file is that large.
  const bool wide = std::any_of(ATrack.Chunks.begin(), ATrack.Chunks.end(),
                                [](const TChunk& c) { return c.Offset > 0xFFFFFFFFLL; });
  box = AOut.BeginFull(wide ? kCo64 : kStco, 0, 0);
  AOut.U32(static_cast<uint32_t>(ATrack.Chunks.size()));
  for (const TChunk& c : ATrack.Chunks) wide ? AOut.U64(static_cast<uint64_t>(c.Offset)) : AOut.U32(static_cast<uint32_t>(c.Offset));
  AOut.End(box);
  AOut.End(stbl);
}

void TFragmentedMp4::WriteTrack(TBoxWriter& AOut, const TBox& ATrak, uint32_t AMovieScale, uint64_t& AMovieDuration,
                                int64_t& AVideoFrames) {
  const std::vector<TBox> parts = Children(ATrak);
  TTimesBox tkhd, mdhd;
  const TBox* mdia = nullptr;
  for (const TBox& p : parts) {
    // tkhd and mdia are found first, because the track's index and the media timescale set the new
    // durations before anything is written.
    if (p.Type == kTkhd) ParseTimes(Movie_, p, 8, tkhd);
    if (p.Type == kMdia) mdia = &p;
  }
  // Tracks_ is keyed by the tkhd's track id; operator[] yields an empty track for an id the scan
  // never filled.
  const TTrackIndex& track = Tracks_[MiddleU32(tkhd)];
  std::vector<TBox> media = mdia ? Children(*mdia) : std::vector<TBox>();
  uint32_t mediaScale = 1;
  for (const TBox& p : media) {
    // A timescale of 0 is taken as 1, so the conversion below never divides by zero.
    if (p.Type == kMdhd && ParseTimes(Movie_, p, 4, mdhd)) mediaScale = std::max<uint32_t>(MiddleU32(mdhd), 1);
    if (p.Type == kHdlr && p.BodySize() >= 12) {
      // handler_type follows 4 bytes of version and flags and 4 pre_defined bytes; a video track
      // adds its sample count to AVideoFrames.
      TFieldReader r(Movie_.data() + p.BodyPos() + 8, 4);
      if (r.U32() == kVide) AVideoFrames += static_cast<int64_t>(track.Samples.size());
    }
  }
  uint64_t mediaDuration = 0;
  for (const TSample& s : track.Samples) mediaDuration += s.Duration;
  auto toMovie = [&](uint64_t AValue) {
    // Rounded to the nearest unit: 900000 ticks at 90000 per second, in a movie scale of 1000,
    // give 10000.
    return static_cast<uint64_t>(static_cast<long double>(AValue) * AMovieScale / mediaScale + 0.5L);
  };
  // The first decode time in movie units; a track that starts at 0 gets none.
  const uint64_t lead = track.FirstTime > 0 ? toMovie(static_cast<uint64_t>(track.FirstTime)) : 0;
  tkhd.Duration = lead + toMovie(mediaDuration);
  mdhd.Duration = mediaDuration;
  // The movie lasts as long as its longest track.
  AMovieDuration = std::max(AMovieDuration, tkhd.Duration);

  const size_t trak = AOut.Begin(kTrak);
  WriteTimes(AOut, kTkhd, tkhd);
  if (lead > 0) {
    // The track starts late: an empty edit keeps it in its place.
    const size_t edts = AOut.Begin(kEdts);
    const size_t elst = AOut.BeginFull(kElst, 1, 0);
    // Two version 1 entries: an empty edit (media time -1) lasting lead, then the whole media from
    // its time 0 at rate 1.0 (0x00010000).
    AOut.U32(2);
    AOut.U64(lead);
    AOut.U64(~0ULL);
    AOut.U32(0x00010000);
    AOut.U64(toMovie(mediaDuration));
    AOut.U64(0);
    AOut.U32(0x00010000);
    AOut.End(elst);
    AOut.End(edts);
  }
  for (const TBox& p : parts) {
    // The old tkhd and edts are replaced by the ones written above; the edts is simply dropped
    // when there is no lead.
    if (p.Type == kTkhd || p.Type == kEdts) continue;
    if (p.Type != kMdia) {
      AOut.Append(Movie_.data() + p.Pos, static_cast<size_t>(p.Size));
      continue;
    }
    const size_t m = AOut.Begin(kMdia);
    for (const TBox& q : media) {
      if (q.Type == kMdhd) {
        // mdhd keeps its fields but gets the duration summed from the samples.
        WriteTimes(AOut, kMdhd, mdhd);
      } else if (q.Type == kMinf) {
        const size_t minf = AOut.Begin(kMinf);
        for (const TBox& r : Children(q)) {
          // stbl is rebuilt from the scanned samples; the rest of minf is copied.
          if (r.Type == kStbl) WriteSampleTable(AOut, r, track);
          else AOut.Append(Movie_.data() + r.Pos, static_cast<size_t>(r.Size));
        }
        AOut.End(minf);
      } else {
        AOut.Append(Movie_.data() + q.Pos, static_cast<size_t>(q.Size));
      }
    }
    AOut.End(m);
  }
  AOut.End(trak);
}

std::vector<uint8_t> TFragmentedMp4::BuildMovie(int64_t& AVideoFrames, double& ASeconds) {
  TBox top = Moov_;
  top.Pos = 0;
  const std::vector<TBox> parts = Children(top);
  TTimesBox mvhd;
  for (const TBox& p : parts)
    if (p.Type == kMvhd) ParseTimes(Movie_, p, 4, mvhd);
  // A timescale of 0 becomes 1, as for the media.
  const uint32_t scale = std::max<uint32_t>(MiddleU32(mvhd), 1);

  // The tracks go into their own buffer first: mvhd comes before them in the output, but its
  // duration is only known once every track is built.
  TBoxWriter tracks;
  uint64_t duration = 0;
  for (const TBox& p : parts)
    if (p.Type == kTrak) WriteTrack(tracks, p, scale, duration, AVideoFrames);
  mvhd.Duration = duration;
  // Example: 12345 ticks at a scale of 1000 are 12.345 seconds.
  ASeconds = static_cast<double>(duration) / scale;

  TBoxWriter out;
  const size_t moov = out.Begin(kMoov);
  WriteTimes(out, kMvhd, mvhd);
  out.Append(tracks.Bytes());
  for (const TBox& p : parts)
    if (p.Type != kMvhd && p.Type != kTrak && p.Type != kMvex) out.Append(Movie_.data() + p.Pos, static_cast<size_t>(p.Size));
  out.End(moov);
  return out.Bytes();
}

TFinishResult TFragmentedMp4::Finish() {
  const TMp4Layout layout = Scan(true);
  if (layout == TMp4Layout::NotMp4)
    return Fail(File_.Error().empty() ? "it is no MP4 file that this program wrote" : File_.Error());
  TFinishResult result;
  double seconds = 0;
  int64_t frames = 0;
  const std::vector<uint8_t> movie = BuildMovie(frames, seconds);
  result.VideoFrames = frames;
  result.Seconds = seconds;
  // An ordinary file gets no write; the built movie only supplies the counts.
  if (layout == TMp4Layout::Ordinary) {
    result.Ok = true;
    return result;
  }

  // Room for the index (what follows the last fragment is given back).
  const int64_t end = FragmentsEnd_ + 8 + static_cast<int64_t>(movie.size());
  // Example: a 100 MiB file, fragments ending at 99 MiB and a 3 MiB index give an end of 102 MiB +
  // 8. The file grows by 2 MiB + 8 bytes, and kSpareRoom more must be free.
  const int64_t grows = std::max<int64_t>(0, end - File_.Size());
  struct statvfs vfs {};
  // When the free space cannot be read, the check is skipped.
  if (fstatvfs(File_.Descriptor(), &vfs) == 0) {
    const int64_t room = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    if (room < grows + kSpareRoom)
      return Fail("its disk is full (" + SizeText(grows + kSpareRoom) + " needed, " + SizeText(room) +
                  " free). It is kept as it was recorded, a fragmented MP4 that plays.");
  }
  // 1. The new index after the last whole fragment, inside a free box that
  //    players of the fragmented file pass over.
  TBoxWriter tail;
  // The free box header, with the index right behind it. Once step 2 ends the data box 8 bytes
  // past FragmentsEnd_, this header lies inside it and the index becomes a top-level moov.
  tail.U32(static_cast<uint32_t>(8 + movie.size()));
  tail.U32(kFree);
  tail.Append(movie);
  // Truncating first drops a fragment cut short or an earlier tail. The sync puts the index on the
  // disk before step 2 refers to it.
  if (!File_.Truncate(FragmentsEnd_) || !File_.WriteAt(FragmentsEnd_, tail.Bytes().data(), tail.Bytes().size()) ||
      !File_.Sync()) {
    const std::string why = File_.Error();
    // Back to the end of the whole fragments, so no part of the index is left.
    File_.Truncate(FragmentsEnd_);
    return Fail(why + ". It is kept as it was recorded, a fragmented MP4 that plays.");
  }

  // 2. One write: the first index and the fragments become the data box
  //    that ends where the new index begins (the file type names the
  //    ordinary brands in the same write when it stands right before).
  TBoxWriter flip;
  const int64_t dataStart = Moov_.Pos;
  // Retyping needs ftyp at 0, directly before the old moov, with at least 28 bytes (header, major
  // brand, minor version and three compatible brands). The combined write then stays within the
  // file's first 4096 bytes.
  const bool retype = Ftyp_.Pos == 0 && Ftyp_.End() == dataStart && Ftyp_.Size >= 28 && dataStart + 16 <= 4096;
  if (retype) {
    flip.U32(static_cast<uint32_t>(Ftyp_.Size));
    flip.U32(kFtyp);
    flip.U32(FourCC("isom"));
    flip.U32(0x200);
    const char* brands[] = {"isom", "iso2", "mp41"};
    // The old size is kept, so nothing after ftyp moves. Extra brand slots repeat mp41: a 32-byte
    // ftyp gets isom, iso2, mp41, mp41.
    for (int64_t i = 0; i < (Ftyp_.Size - 16) / 4; ++i) {
      const char* b = brands[std::min<int64_t>(i, 2)];
      flip.U32(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
               static_cast<uint32_t>(b[3]));
    }
  }
  // 16 bytes over the start of the old moov: size 1, the type, then the 64-bit size.
  flip.U32(1);
  flip.U32(kMdat);
  // Example: a moov at 32 and fragments ending at 1000000 give 999976, so the data box covers [32,
  // 1000008) and the new moov starts at 1000008.
  flip.U64(static_cast<uint64_t>(FragmentsEnd_ + 8 - dataStart));
  if (!File_.WriteAt(retype ? 0 : dataStart, flip.Bytes().data(), flip.Bytes().size()) || !File_.Sync())
    return Fail(File_.Error() + ". It is kept as it was recorded, a fragmented MP4 that plays.");
  result.Ok = true;
  result.Changed = true;
  return result;
}

}  // namespace

TMp4Layout Mp4Layout(const std::string& APath) {
  TFragmentedMp4 file(APath);
  // A read-only scan: the file is opened without write access.
  return file.Scan(false);
}

TFinishResult FinishFragmentedMp4(const std::string& APath) {
  // A new object for each call, since Scan adds to the object's state.
  TFragmentedMp4 file(APath);
  return file.Finish();
}

}  // namespace vexa
