// The option lines of a recording: the capture input's line and the output
// file's line that Start hands to the encoder component, the device name, the
// output file name and the watermark filter. Pure functions of the controls
// and the settings file, so that they are tested without recording.
#pragma once

#include <cstdint>

#include <QString>

#include "core/IniFile.h"

namespace vexa {

// What Start takes from the controls; everything else comes from the
// settings file.
struct TRecordControls {
  QString Left = QStringLiteral("10");
  QString Top = QStringLiteral("10");
  QString Width = QStringLiteral("800");
  QString Height = QStringLiteral("600");
  int FormatIndex = 0;
  bool RecordWithAudio = true;
  QString SampleRateText = QStringLiteral("44100");  // the sample-rate list's text
  bool Stereo = true;
  int QualityIndex = 0;
};

// The controls as the main window restores them from the settings file at
// start-up: region fields, format, sound, the format's sample-rate and
// quality selections (a stored index outside its list selects nothing: an
// empty sample-rate text, quality 0).
TRecordControls ControlsFromSettings(const TIniFile& AIni);

// The region fields as numbers.
struct TRegion {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

// The four region fields and the values each takes: X coordinates are
// 16-bit, and a picture needs a few pixels each way to be encoded.
enum TRegionField { rfLeft, rfTop, rfWidth, rfHeight };
struct TFieldRange {
  int Min;
  int Max;
};
TFieldRange RegionFieldRange(TRegionField AField);
// The field's English name: "Left", "Top", "Width", "Height".
QString RegionFieldName(TRegionField AField);

// The value of a field's text when it is a whole number (blanks around it and
// a sign allowed) within the field's range.
bool RegionFieldValue(const QString& AText, TRegionField AField, int& AValue);

// False, with the first field that is not a whole number within its range
// in ABadField.
bool ParseRegion(const TRecordControls& AControls, TRegion& ARegion, TRegionField& ABadField);
// The same, with the English message for that field in AError.
bool ParseRegion(const TRecordControls& AControls, TRegion& ARegion, QString& AError);

struct TRecordingLines {
  QString DeviceName;  // "video=0:audio=-1" or "video=0"
  QString InputLine;
  QString OutputLine;
};

// The device name and both lines. AInset: the inset flag (the captured
// rectangle shrinks by 2 pixels on every side). AProcessorCount: logical
// processors (more than one adds " -threads N").
TRecordingLines BuildRecordingLines(const TRecordControls& AControls, const TRegion& ARegion, bool AInset,
                                    const TIniFile& AIni, int AProcessorCount);

// Encoder settings that keep the format's codecs up with a live screen of
// AWidth x AHeight at AFrameRate pictures a second; none for formats that
// need none.
struct TRealTimeEncoderSettings {
  QString X264Preset;     // libx264's preset; empty = none
  bool VpxRealTime = false;  // libvpx's real-time deadline
  int VpxCpuUsed = 0;     // libvpx's speed: 1..16 adapts to the time left, -16..-1 fixed; 0 = not set
  int Threads = 0;        // encoder threads; 0 = one per processor

  bool operator==(const TRealTimeEncoderSettings& o) const {
    return X264Preset == o.X264Preset && VpxRealTime == o.VpxRealTime && VpxCpuUsed == o.VpxCpuUsed &&
           Threads == o.Threads;
  }
  // The options' text (without the threads), as the output line carries it
  // after the format's codec text.
  QString OptionText() const;
};
TRealTimeEncoderSettings RealTimeEncoderSettings(int AFormatIndex, int AWidth, int AHeight, double AFrameRate);

// The frame rate a recording captures at for the settings' text ("Auto"
// captures at 29.97; anything not a positive number counts as 30).
double CaptureFrameRate(const QString& AFrameRate);

// The grabber's real-time buffer ("-rtbufsize", which the capture format
// takes ten times over) for pictures of AWidth x AHeight at AFrameRate: half
// a second of them, so that a moment's hold-up of the encoder or the disk
// (the muxer writing out what waited for the first sound, a disk flushing)
// costs no frame; at most 256 MiB. 0 where the libraries' default buffer
// already holds that much.
int64_t RealTimeBufferSize(int AWidth, int AHeight, double AFrameRate);

// RealTimeEncoderSettings(...).OptionText(): the one place where such
// settings are added to the output line.
QString RealTimeEncoderOptions(int AFormatIndex, int AWidth, int AHeight, double AFrameRate);

// "VexaScreenRecorder-" + width text + "-" + height text.
QString OutputBaseName(const TRecordControls& AControls);

// AFolder + ABaseName + "_(new)" + AExtension, or the first free
// "_(new_n)" (n = 1, 2, ...), taken: the file is created empty with an
// exclusive create, so that two recorders started together never get the
// same name. Empty with AError set (the system's reason) when no file can be
// created.
QString ReserveOutputFileName(const QString& AFolder, const QString& ABaseName, const QString& AExtension,
                              QString& AError);

// The watermark filter for the picture in imageoptions/path at APosition
// (1..9; others count as 1): empty when no such file exists. The file name is
// escaped for both levels of the filter-graph syntax, so any existing file
// is read as that file and nothing in its name reaches the graph.
QString BuildWatermarkFilter(const TIniFile& AIni, int APosition);

// APath escaped once for a filter option value (key=value list) and once
// more for the filter-graph description.
QString EscapeFilterGraphPath(const QString& APath);

// AText in double quotes for an option line: quotes inside are escaped, as
// are the backslashes before them, so the tokenizer yields AText unchanged.
QString QuoteForOptionLine(const QString& AText);

}  // namespace vexa
