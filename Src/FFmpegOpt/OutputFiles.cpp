// Creating outputs: OpenOutputFile, the clean-up of a failed output, the join
// group, and the release of the output contexts.

#include <climits>
#include <set>

#include "ErrorText/ErrorText.h"
#include "FFLoad/UnicodeProtocol.h"
#include "FFLog/FFLog.h"
#include "FFmpegOpt/OptionText.h"
#include "FFmpegOpt/OutputBuild.h"
#include "FFUtils/WriteBehind.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace vexa {

using namespace output_detail;

namespace {

// Closes the file of `oc` (deleting it when it stayed empty) and frees it.
void FreeOutputContext(AVFormatContext* oc) {
  if (!oc) return;
  // Only formats that write through their own I/O context have one to close; for AVFMT_NOFILE
  // formats the url is left alone.
  if (oc->oformat && !(oc->oformat->flags & AVFMT_NOFILE) && oc->pb) {
    CloseOutputIo(&oc->pb);
    DeleteEmptyOutputFile(oc->url);
  }
  avformat_free_context(oc);
}

// Removes the output streams from `first` on, unlinking their filter outputs.
void RemoveOutputStreams(TCustomFFmpegOpt& e, std::size_t first) {
  // Returns at once when no stream was added from `first` on, for example when mapping failed
  // before any stream was created.
  if (first >= e.OutputStreams.size()) return;
  // Filter outputs hold raw pointers to these streams, so the links are cleared before resize
  // destroys the streams, and no filter output is left pointing at a freed stream.
  for (auto& graph : e.FilterGraphs)
    for (auto& ofilter : graph->Outputs)
      for (std::size_t i = first; i < e.OutputStreams.size(); ++i)
        if (ofilter->OutputStream == e.OutputStreams[i].get()) ofilter->OutputStream = nullptr;
  e.OutputStreams.resize(first);
}

// Sets the "flags" codec option of copied and attachment streams from the
// first "flags" or "flags:<stream specifier>" entry of the line's codec options.
int ApplyCopyFlags(TCustomFFmpegOpt& e, TFileOptions& o, AVFormatContext* oc, int fileIndex) {
  const AVDictionaryEntry* entry = nullptr;
  // AV_DICT_IGNORE_SUFFIX matches every key that begins with "flags". The loop stops at the bare
  // key or at one followed by a specifier, so "flags2" (key[5] == '2') is passed over.
  while ((entry = av_dict_get(o.Group->CodecOptions.Get(), "flags", entry, AV_DICT_IGNORE_SUFFIX)))
    if (entry->key[5] == '\0' || entry->key[5] == ':') break;
  // Without such an entry nothing is set, and the call succeeds.
  if (!entry) return 0;
  for (const auto& ost : e.OutputStreams) {
    if (ost->FileIndex != fileIndex) continue;
    if (!ost->StreamCopy && ost->Stream->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT) continue;
    // For "flags:v", the specifier "v" starts at key+6 and is checked against each stream; only a
    // result of 0 skips the stream.
    if (entry->key[5] == ':' && CheckStreamSpecifier(oc, ost->Stream, entry->key + 6) == 0) continue;
    // A stream with no codec context fails just as a rejected value does, and the first such
    // stream ends the call with -1.
    if (!ost->CodecContext || av_opt_set(ost->CodecContext.get(), "flags", entry->value, 0) < 0) {
      e.LastErrorText = "failed to set flags";
      return -1;
    }
  }
  return 0;
}

// A group k copy of a first-group stream: same library stream and settings,
// no source yet; the encoder context stays with the first group.
std::unique_ptr<TOutputStream> JoinDuplicate(TCustomFFmpegOpt& e, const TOutputStream& src, int fileIndex) {
  auto d = std::make_unique<TOutputStream>();
  d->FileIndex = fileIndex;
  d->Index = src.Index;
  // -1 marks the duplicate as unbound. BindDuplicate fills it in, and BuildJoinGroup rejects any
  // duplicate still at -1.
  d->SourceIndex = -1;
  // The library stream is the same pointer as the source's, so every group writes into the first
  // file's context.
  d->Stream = src.Stream;
  d->Encoder = src.Encoder;
  d->MaxFrames = src.MaxFrames;
  d->FrameRate = src.FrameRate;
  d->ForceFps = src.ForceFps;
  d->TopFieldFirst = src.TopFieldFirst;
  d->FrameAspectRatio = src.FrameAspectRatio;
  d->ForcedKeyFrames = src.ForcedKeyFrames;
  d->AudioChannelsMap = src.AudioChannelsMap;
  d->AudioChannelsMapped = src.AudioChannelsMapped;
  d->LogFilePrefix = src.LogFilePrefix;
  d->FilterDescription = src.FilterDescription;
  d->SwsFlags = src.SwsFlags;
  // The option dictionaries are cloned, so each duplicate has its own copy.
  d->EncoderOptions = src.EncoderOptions.Clone();
  d->SwrOptions = src.SwrOptions.Clone();
  d->ResampleOptions = src.ResampleOptions.Clone();
  d->Finished = src.Finished;
  d->StreamCopy = src.StreamCopy;
  d->AttachmentFileName = src.AttachmentFileName;
  d->CopyInitialNonKeyframes = src.CopyInitialNonKeyframes;
  d->CopyPriorStart = src.CopyPriorStart;
  d->KeepPixFmt = src.KeepPixFmt;
  // Each bitstream filter gets a new context of the same filter with its private options copied,
  // not a pointer to the source's.
  for (const TBsfContextPtr& bsf : src.BitstreamFilters) {
    AVBSFContext* copy = nullptr;
    if (av_bsf_alloc(bsf->filter, &copy) < 0) e.AbortWithError("av_mallocz() failed");
    // The context is taken into the owning pointer right after allocation, so it is freed on any
    // exit after this point.
    TBsfContextPtr owned(copy);
    if (bsf->filter->priv_class && av_opt_copy(copy->priv_data, bsf->priv_data) < 0)
      e.AbortWithError("av_mallocz() failed");
    d->BitstreamFilters.push_back(std::move(owned));
  }
  return d;
}

// Binds `ist` (index into InputStreams) to the first unbound duplicate of its
// media type among [first, last). Returns false when none is left.
bool BindDuplicate(TCustomFFmpegOpt& e, std::size_t first, std::size_t last, int ist, TInputStream* sync) {
  TInputStream& input = *e.InputStreams[static_cast<std::size_t>(ist)];
  for (std::size_t i = first; i < last; ++i) {
    TOutputStream& d = *e.OutputStreams[i];
    // Bound duplicates and those of another media type are skipped. Inputs of the same type
    // therefore take the duplicates of that type in order; for example, the second audio input
    // binds to the second audio duplicate.
    if (d.SourceIndex >= 0 || d.Stream->codecpar->codec_type != input.MediaType()) continue;
    d.SourceIndex = ist;
    // Without an explicit sync stream, the input is its own sync reference.
    d.SyncInput = sync ? sync : &input;
    // Binding turns the input stream back on, so the demuxer stops discarding its packets.
    input.Discard = 0;
    input.Stream->discard = AVDISCARD_NONE;
    return true;
  }
  return false;
}

}  // namespace

void TCustomFFmpegOpt::ReleaseOutputFiles() {
  // The files of a join group share one format context, and the set makes sure each context is
  // freed only once.
  std::set<AVFormatContext*> freed;
  for (auto& file : OutputFiles) {
    if (!file) continue;
    AVFormatContext* oc = file->FormatContext;
    // The pointer is cleared before the free, so no record is left pointing at a freed context.
    file->FormatContext = nullptr;
    if (oc && freed.insert(oc).second) FreeOutputContext(oc);
  }
  OutputFiles.clear();
}

int TCustomFFmpegOpt::OpenOutputFile(TFileOptions& o, const std::optional<std::string>& line, bool join,
                                     const std::string& fileName, const std::optional<std::string>& presets) {
  int ret = ParseOptions(o, line, "output file", presets);
  if (ret < 0) return ret;
  // Rates, ratios, codec and muxer options are read by the libraries with
  // "." as the decimal point, whatever the process locale says.
  const TCNumericLocale numericLocale;

  // Once a join group exists, no further output can be opened. A join with several inputs is also
  // refused when output files already exist.
  if (Joined || (join && InputFiles.size() > 1 && !OutputFiles.empty())) {
    LastErrorText = "Cannot join more than one output file.";
    return -1;
  }
  // With a single input there is nothing to join, and the file is opened as an ordinary output.
  const bool joinMode = join && InputFiles.size() > 1;

  // The complex filter graphs are configured before the output context is allocated, so a failure
  // here leaves nothing to undo.
  if (ConfigureComplexFilterGraphs() < 0) {
    LastErrorText = "Error configuring filters.";
    return -1;
  }

  AVFormatContext* oc = nullptr;
  // An empty format name lets the library guess the muxer from the file name.
  ret = avformat_alloc_output_context2(&oc, nullptr, o.Format.empty() ? nullptr : o.Format.c_str(),
                                       ToMediaFileName(fileName).c_str());
  if (ret < 0 || !oc) {
    // A null context without an error code is reported as out of memory.
    LastErrorText = ErrorText(fileName, ret < 0 ? ret : AVERROR(ENOMEM));
    return -1;
  }
  // This is set before the I/O open below, which is given &oc->interrupt_callback.
  oc->interrupt_callback = WriteInterruptCallback();

  // The new file will sit at this index, and its streams begin at firstStream; cleanup uses both
  // to cut the shared vectors back to their state before the call.
  const int fileIndex = static_cast<int>(OutputFiles.size());
  const std::size_t firstStream = OutputStreams.size();
  // Undoes this call: the record, its streams, the file (when still empty)
  // and the context. The caller sees only the failure.
  auto cleanup = [&]() {
    // The record exists only once it has been pushed. Its context pointer is cleared before the
    // record is dropped, because the context is freed separately just after.
    if (OutputFiles.size() > static_cast<std::size_t>(fileIndex)) {
      OutputFiles[static_cast<std::size_t>(fileIndex)]->FormatContext = nullptr;
      OutputFiles.resize(static_cast<std::size_t>(fileIndex));
    }
    RemoveOutputStreams(*this, firstStream);
    FreeOutputContext(oc);
  };

  try {
    // The expected total length is the longest -t of all outputs; for example, outputs with -t 10
    // s and -t 30 s leave 30 s.
    if (o.RecordingTime != NoLimit && o.RecordingTime > TotalDuration) TotalDuration = o.RecordingTime;

    BindUnlabeledGraphOutputs(*this, o, oc);

    ret = o.StreamMaps.empty() ? AutoSelectStreams(*this, o, oc, joinMode) : MapStreams(*this, o, oc, joinMode);
    // Each step runs only if every step before it succeeded, and the first failure is undone as a
    // whole.
    if (ret >= 0) ret = AddAttachments(*this, o, oc, ReadInterruptCallback());
    if (ret >= 0) ret = ApplyCopyFlags(*this, o, oc, fileIndex);
    if (ret < 0) {
      cleanup();
      return -1;
    }

    // -t wins when both are given. -to alone becomes a length counted from -ss: -ss 5 s with -to
    // 20 s gives 15 s, and a -to not after -ss is dropped.
    if (o.StopTime != NoLimit && o.RecordingTime != NoLimit) {
      o.StopTime = NoLimit;
      Log(this, llWarning, "-t and -to cannot be used together; using -t.");
    } else if (o.StopTime != NoLimit && o.RecordingTime == NoLimit) {
      if (o.StopTime <= o.StartTime) {
        Log(this, llWarning, "-to value smaller than -ss; ignoring -to.");
        o.StopTime = NoLimit;
      } else {
        o.RecordingTime = o.StopTime - o.StartTime;
      }
    }
    // A limit that came from -to counts for the expected length too.
    if (o.RecordingTime != NoLimit && o.RecordingTime > TotalDuration) TotalDuration = o.RecordingTime;

    auto file = std::make_unique<TOutputFile>();
    file->FormatContext = oc;
    // The streams added by this call are the last nb_streams entries of OutputStreams, so the
    // first one's index is the total count minus the context's stream count.
    file->FirstStreamIndex = static_cast<int>(OutputStreams.size()) - static_cast<int>(oc->nb_streams);
    file->RecordingTime = o.RecordingTime;
    file->StartTime = o.StartTime;
    file->LimitFileSize = o.LimitFileSize;
    file->Shortest = o.Shortest;
    file->Options = o.Group->FormatOptions.Clone();
    if (o.RecordingTime != NoLimit) oc->duration = o.RecordingTime;
    OutputFiles.push_back(std::move(file));
    // OutputFiles holds the record through a unique_ptr, so this reference stays valid when later
    // records are pushed.
    TOutputFile& of = *OutputFiles.back();

    // Formats that need a frame number require a number pattern in the file name; without one the
    // open fails with EINVAL.
    if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
      LastErrorText = ErrorText(fileName, AVERROR(EINVAL));
      cleanup();
      return -1;
    }

    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
      LastWriteTime = av_gettime();
      ret = OpenOutputIo(&oc->pb, oc->url, &oc->interrupt_callback, of.Options.Address());
      if (ret < 0) {
        LastErrorText = ErrorText(fileName, ret);
        cleanup();
        return -1;
      }
    }

    // Preload is given in seconds and passed as whole microseconds; for example, 0.5 gives
    // "500000".
    if (o.MuxPreload != 0.0f)
      of.Options.Set("preload", std::to_string(static_cast<int64_t>(o.MuxPreload * AV_TIME_BASE)).c_str());
    // The maximum delay is also given in seconds and stored in microseconds; for example, 0.7
    // gives 700000.
    oc->max_delay = static_cast<int>(o.MuxMaxDelay * AV_TIME_BASE);

    ret = ApplyMetadataMaps(*this, o, oc);
    if (ret >= 0) ret = MapChapters(*this, o, of, oc);
    if (ret >= 0) {
      // Automatic metadata is copied before ApplyMetadataOptions, so the explicit metadata options
      // are applied last.
      CopyAutomaticMetadata(*this, o, oc, fileIndex);
      ret = ApplyMetadataOptions(*this, o, oc);
    }
    if (ret < 0) {
      cleanup();
      return -1;
    }
  } catch (...) {
    cleanup();
    throw;
  }

  if (joinMode) {
    // BuildJoinGroup runs only after the first file is complete. When it fails it has already
    // released every output, so the caller gets only -1.
    if (BuildJoinGroup(o, fileIndex) < 0) return -1;
    Joined = true;
  }
  return fileIndex;
}

int TCustomFFmpegOpt::BuildJoinGroup(TFileOptions& o, int fileIndex) {
  const TOutputFile& first = *OutputFiles[static_cast<std::size_t>(fileIndex)];
  AVFormatContext* oc = first.FormatContext;
  // Each further input receives one duplicate of every stream of the first file, so the group size
  // is that file's stream count.
  const std::size_t groupSize = oc->nb_streams;
  JoinGroupSize = static_cast<int>(groupSize);

  // A failed join drops every output file and every output stream, not only the group's, and
  // clears the join state.
  auto teardown = [&](const std::string& message) {
    LastErrorText = message;
    ReleaseOutputFiles();
    RemoveOutputStreams(*this, 0);
    Joined = false;
    JoinGroupSize = 0;
    return -1;
  };

  try {
    // Input 0 feeds the first file. Each later input gets its own file record, built on the same
    // context.
    for (std::size_t a = 1; a < InputFiles.size(); ++a) {
      const int newFile = static_cast<int>(OutputFiles.size());
      const std::size_t dupFirst = OutputStreams.size();
      for (std::size_t k = 0; k < groupSize; ++k)
        OutputStreams.push_back(
            JoinDuplicate(*this, *OutputStreams[static_cast<std::size_t>(first.FirstStreamIndex) + k], newFile));
      const std::size_t dupLast = OutputStreams.size();

      const TInputFile& input = *InputFiles[a];
      const std::size_t inFirst = static_cast<std::size_t>(input.FirstStreamIndex);
      const std::size_t inLast = inFirst + static_cast<std::size_t>(input.StreamCount);
      if (!o.StreamMaps.empty()) {
        for (const TStreamMap& map : o.StreamMaps) {
          // Only enabled, unlabeled maps of this input are replayed. For example, -map 1:0 binds
          // stream 0 of input 1, found at that input's FirstStreamIndex plus 0.
          if (map.Disabled || !map.LinkLabel.empty() || map.FileIndex != static_cast<int>(a)) continue;
          const int ist = input.FirstStreamIndex + map.StreamIndex;
          if (ist < 0 || ist >= static_cast<int>(InputStreams.size())) continue;
          const AVMediaType type = InputStreams[static_cast<std::size_t>(ist)]->MediaType();
          if (TypeDisabled(o, type)) continue;
          // A type that cannot be carried fails the whole join, not only the map.
          if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE &&
              type != AVMEDIA_TYPE_DATA && type != AVMEDIA_TYPE_ATTACHMENT)
            return teardown(StrFormat("Cannot map stream #%d:%d - unsupported type.", map.FileIndex, map.StreamIndex));
          TInputStream* sync = nullptr;
          // A sync reference is used only when it names an existing input file and stream;
          // otherwise the input syncs to itself.
          if (map.SyncFileIndex >= 0 && map.SyncFileIndex < static_cast<int>(InputFiles.size())) {
            const int s = InputFiles[static_cast<std::size_t>(map.SyncFileIndex)]->FirstStreamIndex + map.SyncStreamIndex;
            if (s >= 0 && s < static_cast<int>(InputStreams.size())) sync = InputStreams[static_cast<std::size_t>(s)].get();
          }
          // A map that finds no free duplicate of its type is ignored here; the check below
          // catches duplicates left unbound.
          BindDuplicate(*this, dupFirst, dupLast, ist, sync);
        }
      } else {
        // Without -map, each input gets the same automatic choice: the best video stream, the best
        // audio stream and the first subtitle stream, each only when the muxer takes that type and
        // it is not disabled.
        const AVOutputFormat* format = oc->oformat;
        if (!o.VideoDisable && format->video_codec != AV_CODEC_ID_NONE) {
          const int best = BestVideoStream(*this, format, inFirst, inLast);
          if (best >= 0) BindDuplicate(*this, dupFirst, dupLast, best, nullptr);
        }
        if (!o.AudioDisable && format->audio_codec != AV_CODEC_ID_NONE) {
          const int best = BestAudioStream(*this, inFirst, inLast);
          if (best >= 0) BindDuplicate(*this, dupFirst, dupLast, best, nullptr);
        }
        if (!o.SubtitleDisable && SubtitlesWanted(o, format)) {
          const int sub = FirstSubtitleStream(*this, inFirst, inLast);
          if (sub >= 0) BindDuplicate(*this, dupFirst, dupLast, sub, nullptr);
        }
      }
      // Every duplicate must have found a source. For example, an input that lacks the audio
      // stream the first file has makes the whole join fail.
      for (std::size_t i = dupFirst; i < dupLast; ++i)
        if (OutputStreams[i]->SourceIndex < 0) return teardown("Cannot join files with diffrent steams state");

      auto copy = std::make_unique<TOutputFile>();
      // Every file of the group shares the first file's context, and ReleaseOutputFiles frees it
      // once.
      copy->FormatContext = first.FormatContext;
      copy->Options = first.Options.Clone();
      copy->FirstStreamIndex = static_cast<int>(dupFirst);
      copy->RecordingTime = first.RecordingTime;
      copy->StartTime = first.StartTime;
      copy->LimitFileSize = first.LimitFileSize;
      copy->Shortest = first.Shortest;
      OutputFiles.push_back(std::move(copy));
    }
  } catch (const FFmpegException& e) {
    // The outputs are torn down before the exception goes on to the caller.
    teardown(e.what());
    throw;
  }

  // The joined length is the sum of the known input durations in AV_TIME_BASE units: inputs of 60
  // s and 90 s give 150 s. Inputs of unknown length are skipped, and the total is -1 when none is
  // known.
  int64_t total = 0;
  bool known = false;
  for (const auto& input : InputFiles)
    if (input->FormatContext && input->FormatContext->duration != AV_NOPTS_VALUE) {
      total += input->FormatContext->duration;
      known = true;
    }
  TotalDuration = known ? total : -1;
  return 0;
}

}  // namespace vexa
