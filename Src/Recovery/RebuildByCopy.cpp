// A file whose recorder died before its trailer: its packets copied into a
// new file of the same container (which gets its index, lengths and sizes
// from the muxer), then put in its place with one rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "Recovery/FinishRecording.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

namespace vexa {

namespace {

// Headroom the disk must have beyond the damaged file's size before copying. It is 1 << 20 bytes,
// so a 50 MB file needs 50 MB plus 1 MiB free.
constexpr int64_t kSpareRoom = 1 << 20;

// Turns a negative libav return code into its text for the messages below.
std::string LibraryError(int ACode) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(ACode, text, sizeof text);
  return text;
}

struct TInputCloser {
  void operator()(AVFormatContext* AContext) const { avformat_close_input(&AContext); }
};
struct TOutputCloser {
  void operator()(AVFormatContext* AContext) const {
    if (AContext->pb) avio_closep(&AContext->pb);
    avformat_free_context(AContext);
  }
};
struct TPacketFree {
  void operator()(AVPacket* APacket) const { av_packet_free(&APacket); }
};

// The name of the copy: hidden, beside the file, with its extension.
std::string CopyName(const std::string& APath) {
  // For "/rec/a.mkv" this gives "/rec/.a.mkv.rebuilding.mkv", and "clip" gives ".clip.rebuilding".
  // The kept extension lets av_guess_format pick the same container, and the same folder keeps the
  // later rename on one file system.
  const size_t slash = APath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : APath.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? APath : APath.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  return folder + "." + name + ".rebuilding" + extension;
}

// Opens the path read-only and fsyncs it, with O_DIRECTORY for a folder. Returns false when either
// the open or the fsync fails.
bool SyncPath(const std::string& APath, bool ADirectory) {
  const int fd = open(APath.c_str(), (ADirectory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// A raw picture cut short by the end of the file.
bool TruncatedRawPicture(const AVCodecParameters* APar, const AVPacket* APacket) {
  if (APar->codec_type != AVMEDIA_TYPE_VIDEO || APar->codec_id != AV_CODEC_ID_RAWVIDEO) return false;
  // The bytes one whole picture needs at alignment 1; for example, 640x480 yuv420p gives 460800. A
  // non-positive result makes the check false, so those packets are kept.
  const int expected = av_image_get_buffer_size(static_cast<AVPixelFormat>(APar->format), APar->width, APar->height, 1);
  return expected > 0 && APacket->size < expected;
}

}  // namespace

// Probes the file and fills Seconds and VideoFrames only where the container knows them. If
// opening or probing fails, AResult is left as it was.
void DescribeMedia(const std::string& APath, TFinishResult& AResult) {
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, APath.c_str(), nullptr, nullptr) < 0) return;
  std::unique_ptr<AVFormatContext, TInputCloser> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return;
  // The duration is in AV_TIME_BASE units, so 90000000 gives 90 seconds.
  if (input->duration > 0) AResult.Seconds = static_cast<double>(input->duration) / AV_TIME_BASE;
  const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (video >= 0 && input->streams[video]->nb_frames > 0) AResult.VideoFrames = input->streams[video]->nb_frames;
}

// Copies each video, audio and subtitle packet into a hidden sibling that the muxer writes, then
// renames it over APath. The original is never written before that rename, which is why the
// failures append kept.
TFinishResult RebuildByCopy(const std::string& APath) {
  TFinishResult result;
  const std::string kept = " The file is kept as it was written and plays as far as it was written.";
  auto fail = [&](const std::string& AWhy) {
    result.Error = "Could not rebuild the index of \"" + APath + "\": " + AWhy;
    return result;
  };
  struct stat st {};
  if (stat(APath.c_str(), &st) != 0) return fail(std::strerror(errno));
  const std::string copy = CopyName(APath);
  unlink(copy.c_str());  // a copy left by a run that was cut short

  const size_t slash = APath.rfind('/');
  // "a.mkv" gives ".", "/a.mkv" gives "/" and "/rec/a.mkv" gives "/rec". The copy goes in this
  // folder, so its free space is checked and the folder is synced after the rename.
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : APath.substr(0, slash));
  struct statvfs vfs {};
  // When statvfs fails, the space check is skipped and the copy is tried anyway.
  if (statvfs(folder.c_str(), &vfs) == 0) {
    const int64_t room = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    const int64_t need = static_cast<int64_t>(st.st_size) + kSpareRoom;
    if (room < need)
      return fail("its disk has " + SizeText(room) + " free, the copy needs " + SizeText(need) + "." + kept);
  }

  AVFormatContext* rawInput = nullptr;
  int ret = avformat_open_input(&rawInput, APath.c_str(), nullptr, nullptr);
  if (ret < 0) return fail("it cannot be read (" + LibraryError(ret) + ").");
  std::unique_ptr<AVFormatContext, TInputCloser> input(rawInput);
  if ((ret = avformat_find_stream_info(input.get(), nullptr)) < 0)
    return fail("its streams cannot be read (" + LibraryError(ret) + ").");

  const AVOutputFormat* format = av_guess_format(nullptr, APath.c_str(), nullptr);
  AVFormatContext* rawOutput = nullptr;
  if (!format || avformat_alloc_output_context2(&rawOutput, format, nullptr, copy.c_str()) < 0)
    return fail("its container cannot be written again.");
  std::unique_ptr<AVFormatContext, TOutputCloser> output(rawOutput);

  // Maps an input stream index to an output one; -1 marks streams of other types, whose packets
  // are dropped.
  std::vector<int> map(input->nb_streams, -1);
  int videoIndex = -1;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    const AVStream* in = input->streams[i];
    const AVMediaType type = in->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_SUBTITLE) continue;
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) return fail("out of memory.");
    // When the container has a tag table and the input's tag does not map back to the same codec
    // in it, the tag is cleared so the muxer picks its own.
    if (format->codec_tag && av_codec_get_id(format->codec_tag, in->codecpar->codec_tag) != in->codecpar->codec_id)
      out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    out->avg_frame_rate = in->avg_frame_rate;
    out->r_frame_rate = in->r_frame_rate;
    av_dict_copy(&out->metadata, in->metadata, 0);
    map[i] = out->index;
    // The input index of the first video stream; only its written packets are counted as frames.
    if (type == AVMEDIA_TYPE_VIDEO && videoIndex < 0) videoIndex = static_cast<int>(i);
  }
  av_dict_copy(&output->metadata, input->metadata, 0);

  // Resetting the output closes its file before unlink removes the partial copy.
  auto failCopy = [&](const std::string& AWhy) {
    output.reset();
    unlink(copy.c_str());
    return fail(AWhy + kept);
  };
  if ((ret = avio_open(&output->pb, copy.c_str(), AVIO_FLAG_WRITE)) < 0)
    return failCopy("the copy cannot be created (" + LibraryError(ret) + ").");
  if ((ret = avformat_write_header(output.get(), nullptr)) < 0)
    return failCopy("the copy cannot be started (" + LibraryError(ret) + ").");

  std::unique_ptr<AVPacket, TPacketFree> packet(av_packet_alloc());
  double seconds = 0;
  while (av_read_frame(input.get(), packet.get()) >= 0) {  // a damaged end is the end
    const int from = packet->stream_index;
    // Packets of unmapped or out-of-range streams, and raw pictures cut short, are dropped before
    // any timing or counting.
    if (from < 0 || from >= static_cast<int>(map.size()) || map[from] < 0 ||
        TruncatedRawPicture(input->streams[from]->codecpar, packet.get())) {
      av_packet_unref(packet.get());
      continue;
    }
    const AVRational inBase = input->streams[from]->time_base;
    // Tracks the latest packet end in seconds. For example, pts 900 with duration 30 in a 1/30
    // time base gives (900 + 30) / 30 = 31. A negative duration counts as 0, and a packet with
    // neither pts nor dts leaves the value unchanged.
    const int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (start != AV_NOPTS_VALUE)
      seconds = std::max(seconds, static_cast<double>(start + std::max<int64_t>(packet->duration, 0)) * av_q2d(inBase));
    if (from == videoIndex) ++result.VideoFrames;
    packet->stream_index = map[from];
    av_packet_rescale_ts(packet.get(), inBase, output->streams[map[from]]->time_base);
    // The input's byte position has no meaning in the copy; -1 marks it unknown.
    packet->pos = -1;
    if ((ret = av_interleaved_write_frame(output.get(), packet.get())) < 0)
      return failCopy("writing the copy failed (" + LibraryError(ret) + ").");
  }
  if ((ret = av_write_trailer(output.get())) < 0)
    return failCopy("writing the end of the copy failed (" + LibraryError(ret) + ").");
  // The write error is read before avio_closep frees pb, and it takes precedence over the result
  // of the close.
  ret = output->pb->error;
  const int closed = avio_closep(&output->pb);
  if (ret >= 0) ret = closed;
  if (ret < 0) return failCopy("writing the copy failed (" + LibraryError(ret) + ").");
  // The copy's data reaches the disk before the rename, so the original is not replaced by data
  // held only in memory.
  if (!SyncPath(copy, false)) return failCopy(std::string("the copy cannot be written to the disk (") + std::strerror(errno) + ").");
  if (rename(copy.c_str(), APath.c_str()) != 0)
    return failCopy(std::string("the copy cannot take its place (") + std::strerror(errno) + ").");
  // Syncs the folder so that the rename itself is durable; a failure here is not reported.
  SyncPath(folder, true);
  result.Ok = true;
  result.Changed = true;
  result.Seconds = seconds;
  return result;
}

}  // namespace vexa
