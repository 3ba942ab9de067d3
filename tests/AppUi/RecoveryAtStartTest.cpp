// The window's start finishes a recording that a killed recorder left in
// the output folder and says so in its status line.
#include <QDir>

#include "AppUi/UiTestSupport.h"
#include "AppUiSupport.h"
#include "Recovery/FinishRecording.h"
#include "Support/MediaFixtures.h"
#include "core/UnfinishedRecordings.h"
#include "ui/Unit1.h"

namespace vexa::test {
namespace {

using TRecoveryAtStartTest = TMainWindowTest;

TEST_F(TRecoveryAtStartTest, StatusLineNamesTheRecordingFinished) {
  app::TfrmMain& window = ShowWindow();
  const QString folder = RecordingFolder(Ini());
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = QDir(folder).filePath(QStringLiteral("VexaScreenRecorder-800-600_(new).mp4"));
  TMediaSpec spec = VideoAudioSpec();
  spec.Audios[0].Aac = true;
  spec.Seconds = 2;
  spec.MuxerOptions = {{"movflags", "+frag_keyframe+empty_moov+default_base_moof"}, {"frag_duration", "500000"}};
  WriteMediaFile(file.toStdString(), spec);
  {
    TRecordingMarker marker;
    ASSERT_TRUE(marker.Create(file));
    marker.Keep();  // its recorder was killed
  }

  ReportRecoveredRecordings(Ini(), window);  // as the program's start does
  EXPECT_EQ(window.StatusText(), QStringLiteral("Recorder Status: Recovered VexaScreenRecorder-800-600_(new).mp4"));
  EXPECT_EQ(Mp4Layout(file.toStdString()), TMp4Layout::Ordinary);
  testing_ui::SaveScreenshot(&window, QStringLiteral("recovered-at-start"));
}

}  // namespace
}  // namespace vexa::test
