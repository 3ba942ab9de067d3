// Recordings that a recorder left unfinished: the marker beside a recording
// in progress, and the recovery that finishes those whose recorder is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "App/AppTestSupport.h"
#include "Recovery/FinishRecording.h"
#include "Support/MediaFixtures.h"
#include "core/FileNameText.h"
#include "core/UnfinishedRecordings.h"

using namespace vexa;
using namespace vexa::test;

namespace {

class UnfinishedRecordingsTest : public testing::Test {
 protected:
  // A fragmented MP4 as a recording cut short leaves it.
  QString Recording(const QString& AName) {
    TMediaSpec spec = VideoAudioSpec();
    spec.Audios[0].Aac = true;
    spec.Seconds = 2;
    // These muxer options write an empty moov followed by fragments, the layout a recording cut
    // short leaves behind. The tests check that recovery turns this Fragmented layout into an
    // Ordinary one. A frag_duration of 500000 microseconds gives half-second fragments, so a
    // 2-second recording holds about four of them.
    spec.MuxerOptions = {{"movflags", "+frag_keyframe+empty_moov+default_base_moof"}, {"frag_duration", "500000"}};
    const QString path = Dir.filePath(AName);
    WriteMediaFile(path.toStdString(), spec);
    return path;
  }
  // The marker a killed recorder leaves beside AFile.
  static void LeaveMarker(const QString& AFile) {
    TRecordingMarker marker;
    ASSERT_TRUE(marker.Create(AFile));
    // After Keep the marker stays on disk once this local object is gone, as if its recorder had
    // been killed. The later Hidden() counts rely on that.
    marker.Keep();
  }
  // What the window's start says about the folder.
  TTestHost ReportAtStart() {
    // The settings point OutPutDir at the test folder, so the start-up report looks for markers
    // only there.
    TIniFile ini(Dir.filePath(QStringLiteral("s.ini")));
    ini.WriteString(QStringLiteral("settings"), QStringLiteral("OutPutDir"), Dir.path());
    TTestHost host;
    ReportRecoveredRecordings(ini, host);
    return host;
  }
  // A marker is a hidden file named "." plus the recording's name plus ".unfinished". For live.mp4
  // that is ".live.mp4.unfinished". QDir::Hidden is what lists it.
  QStringList Hidden() const { return QDir(Dir.path()).entryList({QStringLiteral(".*.unfinished")}, QDir::Files | QDir::Hidden); }

  QTemporaryDir Dir;
};

TEST_F(UnfinishedRecordingsTest, MarkerOfALivingRecorderIsLeftAlone) {
  const QString file = Recording(QStringLiteral("live.mp4"));
  TRecordingMarker marker;
  ASSERT_TRUE(marker.Create(file));
  EXPECT_EQ(Hidden(), QStringList{QStringLiteral(".live.mp4.unfinished")});
  EXPECT_TRUE(FileText(TRecordingMarker::PathFor(file)).contains(QStringLiteral("file=live.mp4")));

  // The marker object is still alive in this process, so its recording counts as in progress.
  // Recovery skips it, and the file must stay Fragmented.
  EXPECT_TRUE(RecoverUnfinishedRecordings(Dir.path()).empty());
  EXPECT_EQ(Mp4Layout(file.toStdString()), TMp4Layout::Fragmented) << "a recording in progress was touched";
  // An explicit repair is refused as well, with the busy text, and leaves the file untouched.
  const TRecovery busy = RepairRecording(file);
  EXPECT_FALSE(busy.Ok);
  EXPECT_EQ(busy.Text, file + QStringLiteral(" is being recorded right now."));
  EXPECT_EQ(Mp4Layout(file.toStdString()), TMp4Layout::Fragmented);

  // Remove deletes the marker, so the folder has no hidden entries afterwards.
  marker.Remove();
  EXPECT_TRUE(Hidden().isEmpty());
}

TEST_F(UnfinishedRecordingsTest, RecordingOfADeadRecorderIsFinishedOnce) {
  const QString file = Recording(QStringLiteral("cut.mp4"));
  LeaveMarker(file);
  // A marker whose recording is gone is only removed.
  TRecordingMarker orphan;
  // The marker names a file that was never written.
  ASSERT_TRUE(orphan.Create(Dir.filePath(QStringLiteral("deleted.mkv"))));
  orphan.Keep();
  ASSERT_EQ(Hidden().size(), 2);

  // Only cut.mp4 gives a result. The orphan marker gives none, yet it is deleted too, since
  // Hidden() is empty afterwards.
  const std::vector<TRecovery> done = RecoverUnfinishedRecordings(Dir.path());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Ok) << done[0].Text.toStdString();
  EXPECT_EQ(done[0].File, file);
  // The 2.0 seconds in the text matches spec.Seconds = 2 from Recording.
  EXPECT_EQ(done[0].Text, QStringLiteral("Finished the recording cut.mp4 that was cut off: it plays for 2.0 seconds."));
  EXPECT_EQ(Mp4Layout(file.toStdString()), TMp4Layout::Ordinary);
  EXPECT_TRUE(Hidden().isEmpty());
  // A second pass finds no markers left, so each recording is finished only once.
  EXPECT_TRUE(RecoverUnfinishedRecordings(Dir.path()).empty());

  // The window's start tells it in the status line.
  LeaveMarker(Recording(QStringLiteral("again.mp4")));
  const TTestHost host = ReportAtStart();
  EXPECT_EQ(host.StatusTexts, QStringList{QStringLiteral("Recorder Status: Recovered again.mp4")});
  EXPECT_TRUE(host.Warnings.isEmpty());
}

// A folder and a recording whose names are not UTF-8 (Latin-1 bytes) are
// found and finished under their own names.
TEST_F(UnfinishedRecordingsTest, NamesThatAreNotUtf8AreFoundAndFinished) {
  // The folder is made by ::mkdir from raw bytes, so its name on disk is exactly those bytes.
  // TextFromBytes gives the QString that the code under test works with.
  const QByteArray folderBytes = QFile::encodeName(Dir.path()) + "/caf\xe9";
  ASSERT_EQ(::mkdir(folderBytes.constData(), 0755), 0);
  const QString folder = TextFromBytes(folderBytes);
  const QString file = folder + QStringLiteral("/") + TextFromBytes(QByteArray("vid\xe9o.mp4"));
  {
    TMediaSpec spec = VideoAudioSpec();
    spec.Audios[0].Aac = true;
    spec.Seconds = 2;
    spec.MuxerOptions = {{"movflags", "+frag_keyframe+empty_moov+default_base_moof"}, {"frag_duration", "500000"}};
    WriteMediaFile(StdBytesFromText(file), spec);
  }
  LeaveMarker(file);
  struct stat info {};
  // The marker's name on disk must be built from the recording's own bytes.
  ASSERT_EQ(::stat((folderBytes + "/.vid\xe9o.mp4.unfinished").constData(), &info), 0);

  const std::vector<TRecovery> done = RecoverUnfinishedRecordings(folder);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Ok) << done[0].Text.toStdString();
  // BytesFromText on the reported file must give back the very bytes the file was written under.
  EXPECT_EQ(BytesFromText(done[0].File), folderBytes + "/vid\xe9o.mp4");
  EXPECT_EQ(Mp4Layout(StdBytesFromText(file)), TMp4Layout::Ordinary);
  EXPECT_NE(::stat((folderBytes + "/.vid\xe9o.mp4.unfinished").constData(), &info), 0) << "the marker stayed";
  // The byte-named folder is removed here, before Dir itself is deleted.
  RemoveFolderOfBytes(folderBytes);
}

TEST_F(UnfinishedRecordingsTest, RecordingThatCannotBeFinishedKeepsItsMarkerAndIsWarned) {
  const QString file = Dir.filePath(QStringLiteral("noise.mkv"));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Four kilobytes of 'x' form no media container, so finishing this file fails.
    f.write(QByteArray(4096, 'x'));
  }
  LeaveMarker(file);
  const TTestHost host = ReportAtStart();
  ASSERT_EQ(host.Warnings.size(), 1);
  EXPECT_TRUE(host.Warnings[0].startsWith(QStringLiteral("Could not rebuild the index of \"") + file + "\": it cannot be read"))
      << host.Warnings[0].toStdString();
  EXPECT_TRUE(host.StatusTexts.isEmpty());
  // After the failure the marker is left in place.
  EXPECT_EQ(Hidden(), QStringList{QStringLiteral(".noise.mkv.unfinished")});
}

}  // namespace
