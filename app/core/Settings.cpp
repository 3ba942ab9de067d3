/*
 * Maps the recorder's settings file onto typed reads and writes. Each TSettingKey carries a
 * section, a name and a default text, and the helpers here turn that default into the fallback
 * handed to the TIniFile facade. The key constants, the fixed profile lists and AllSettingKeys
 * together form the table of everything the file may hold; AllSettingKeys walks the per-format
 * sections of OutputFormats and the two overlay sections. Colours pass through a 00BBGGRR integer
 * and are matched against named identifiers before hex is used. Overlay fonts store each style
 * flag as its own name or as an empty string.
 */
#include "core/Settings.h"

#include <array>

namespace vexa {

QString ReadSetting(const TIniFile& AIni, const TSettingKey& AKey) {
  return AIni.ReadString(QLatin1String(AKey.Section), QLatin1String(AKey.Name), QString::fromUtf8(AKey.Default));
}

int ReadIntSetting(const TIniFile& AIni, const TSettingKey& AKey) {
  // fallback starts at 0, and the default text is parsed into it with ParseInteger's success flag
  // ignored, so an absent FrameRate reads as 15.
  int fallback = 0;
  TIniFile::ParseInteger(QLatin1String(AKey.Default), fallback);
  return AIni.ReadInteger(QLatin1String(AKey.Section), QLatin1String(AKey.Name), fallback);
}

// Any nonzero integer counts as true, so a stored "2" reads true; FirstRun's default "1" makes a
// missing key true.
bool ReadBoolSetting(const TIniFile& AIni, const TSettingKey& AKey) { return ReadIntSetting(AIni, AKey) != 0; }

bool WriteSetting(TIniFile& AIni, const TSettingKey& AKey, const QString& AValue) {
  return AIni.WriteString(QLatin1String(AKey.Section), QLatin1String(AKey.Name), AValue);
}

bool WriteIntSetting(TIniFile& AIni, const TSettingKey& AKey, int AValue) {
  return AIni.WriteInteger(QLatin1String(AKey.Section), QLatin1String(AKey.Name), AValue);
}

bool WriteBoolSetting(TIniFile& AIni, const TSettingKey& AKey, bool AValue) {
  // Written through the facade's WriteBool but read back as an integer by ReadBoolSetting, which
  // treats any nonzero value as true.
  return AIni.WriteBool(QLatin1String(AKey.Section), QLatin1String(AKey.Name), AValue);
}

namespace keys {

namespace {
// Section name shared by every key of the main block below.
constexpr const char* S = "settings";
}

// The empty default makes RecordingFolder fall back to VideoConverterFolder.
const TSettingKey OutPutDir{S, "OutPutDir", ""};
const TSettingKey FirstRun{S, "firstrun", "1"};
const TSettingKey Preset{S, "preset", "0"};
const TSettingKey FullScreen{S, "fullscreen", "0"};
const TSettingKey Format{S, "format", "0"};
const TSettingKey SampleRate{S, "samplerate", ""};
const TSettingKey FrameRate{S, "framerate", "15"};
const TSettingKey FrameRateIndex{S, "framerateindex", "3"};  // "15", the rate "framerate" defaults to
const TSettingKey Quality{S, "quality", ""};
const TSettingKey QualityIndex{S, "qualityindex", "0"};
const TSettingKey BitRate{S, "bitrate", "768"};
const TSettingKey Left{S, "left", "10"};
const TSettingKey Top{S, "top", "10"};
const TSettingKey Width{S, "width", "800"};
const TSettingKey Height{S, "height", "600"};
const TSettingKey RecordWithAudio{S, "recordwithaudio", "1"};
const TSettingKey Stereo{S, "stereo", "1"};
const TSettingKey Mono{S, "mono", "0"};
const TSettingKey NoMouse{S, "chkMouse", "0"};
const TSettingKey Hide{S, "chkHide", "0"};
const TSettingKey DelayOn{S, "chkDelay", "0"};
const TSettingKey Delay{S, "delay", "0"};
const TSettingKey LengthOn{S, "chkLength", "0"};
const TSettingKey RecLength{S, "RecLength", "0"};
const TSettingKey AddTextOn{S, "chkAddText", "0"};
const TSettingKey AddText{S, "edtAddText", ""};
const TSettingKey AddTimestampOn{S, "chkAddTimestamp", "0"};
const TSettingKey AddTimestamp{S, "edtAddTimestamp", ""};
const TSettingKey AddWatermarkOn{S, "chkAddWatermark", "0"};
const TSettingKey ScreenCastToken{S, "screencasttoken", ""};
const TSettingKey LivePreview{S, "chkLivePreview", "1"};
const TSettingKey LevelMeter{S, "chkLevelMeter", "1"};
const TSettingKey TrayIcon{S, "chkTrayIcon", "1"};

// The image overlay's keys live in their own section, apart from the per-format and font sections.
const TSettingKey ImagePath{"imageoptions", "path", ""};
const TSettingKey ImagePosition{"imageoptions", "position", "1"};

namespace format {
// Key names only: the section comes from each TOutputFormat, so every name recurs once in each
// format's section.
const char* const SampleRateIndex = "samplerateindex";
const char* const SampleRate = "samplerate";
const char* const FrameRateIndex = "framerateindex";
const char* const FrameRate = "framerate";
const char* const QualityIndex = "qualityindex";
const char* const Quality = "quality";
const char* const BitRateIndex = "bitrateindex";
const char* const BitRate = "bitrate";
}  // namespace format

namespace overlay {
// Both sections share the key names below; only the background switch has a different name in
// each.
const char* const TextSection = "fontoptions";
const char* const TimestampSection = "timestampoptions";
const char* const Position = "position";
const char* const TextBackgroundOn = "baddtextbkcolor";
const char* const TimestampBackgroundOn = "baddtimestampbkcolor";
const char* const BackgroundColor = "backgroundcolor";
const char* const TextColor = "textcolor";
const char* const FontSize = "font-size";
const char* const FontName = "font-name";
const char* const FontBold = "font-fsBold";
const char* const FontItalic = "font-fsItalic";
const char* const FontUnderline = "font-fsUnderline";
const char* const FontStrikeOut = "font-fsStrikeOut";
// Differs in case from the table's "clBlack", but ColorFromText compares case-insensitively, so it
// still reads as black.
const char* const ColorDefault = "ClBlack";
const char* const FontNameDefault = "Default";
}  // namespace overlay

// Builds a fresh list on each call: the 33 keys of "settings" in declaration order, then 8 keys
// for each of the 7 formats (56), the 2 image keys, and 10 keys for each of the 2 overlay
// sections, 111 in all.
std::vector<TSettingKey> AllSettingKeys() {
  std::vector<TSettingKey> all = {OutPutDir,   FirstRun,       Preset,          FullScreen, Format,
                                  SampleRate,  FrameRate,      FrameRateIndex,  Quality,    QualityIndex,
                                  BitRate,     Left,           Top,             Width,      Height,
                                  RecordWithAudio, Stereo,     Mono,            NoMouse,    Hide,
                                  DelayOn,     Delay,          LengthOn,        RecLength,  AddTextOn,
                                  AddText,     AddTimestampOn, AddTimestamp,    AddWatermarkOn,
                                  ScreenCastToken, LivePreview,   LevelMeter,      TrayIcon};
  for (const TOutputFormat& f : OutputFormats()) {
    all.push_back({f.Section, format::SampleRateIndex, "0"});
    // Defaults to "44100", the value of format::SampleRateDefault and the first entry of every
    // format's SampleRates list.
    all.push_back({f.Section, format::SampleRate, "44100"});
    all.push_back({f.Section, format::FrameRateIndex, "0"});
    all.push_back({f.Section, format::FrameRate, ""});
    all.push_back({f.Section, format::QualityIndex, "0"});
    all.push_back({f.Section, format::Quality, ""});
    all.push_back({f.Section, format::BitRateIndex, "0"});
    all.push_back({f.Section, format::BitRate, ""});
  }
  all.push_back(ImagePath);
  all.push_back(ImagePosition);
  for (const char* section : {overlay::TextSection, overlay::TimestampSection}) {
    // Compares pointers, not text; this works because the loop iterates over these same two
    // pointer constants.
    const bool text = section == overlay::TextSection;
    all.push_back({section, overlay::Position, "1"});
    all.push_back({section, text ? overlay::TextBackgroundOn : overlay::TimestampBackgroundOn, "0"});
    all.push_back({section, overlay::BackgroundColor, overlay::ColorDefault});
    all.push_back({section, overlay::TextColor, overlay::ColorDefault});
    all.push_back({section, overlay::FontSize, "0"});
    all.push_back({section, overlay::FontName, overlay::FontNameDefault});
    // Each style defaults to its own name, which ReadOverlayFont treats as on, so an absent style
    // key means the style is on.
    all.push_back({section, overlay::FontBold, "fsBold"});
    all.push_back({section, overlay::FontItalic, "fsItalic"});
    all.push_back({section, overlay::FontUnderline, "fsUnderline"});
    all.push_back({section, overlay::FontStrikeOut, "fsStrikeOut"});
  }
  return all;
}

}  // namespace keys

const std::vector<TOutputFormat>& OutputFormats() {
  // A function-local static, built on first call and never changed, so references returned here
  // and by OutputFormat stay valid. Each entry lists its sample rates from highest to lowest.
  static const std::vector<TOutputFormat> formats = {
      {"mp4", ".mp4", "mp4settings", {"44100", "32000", "22050"}},
      {"swf", ".swf", "swfsettings", {"44100", "22050", "11025"}},
      {"flv", ".flv", "flvsettings", {"44100", "22050", "11025"}},
      {"wmv", ".wmv", "wmvsettings", {"44100"}},
      {"mkv", ".mkv", "mkvsettings", {"44100", "32000"}},
      {"avi", ".avi", "avisettings", {"44100", "32000", "22050", "11025", "8000"}},
      {"webm", ".webm", "webmsettings", {"44100", "32000"}},
  };
  return formats;
}

const TOutputFormat& OutputFormat(int AIndex) {
  const auto& formats = OutputFormats();
  // Any index below 0 or past the last entry, such as -1 or 7, selects mp4, the front entry.
  return AIndex >= 0 && AIndex < static_cast<int>(formats.size()) ? formats[static_cast<size_t>(AIndex)]
                                                                  : formats.front();
}

const QStringList& FrameRates() {
  // Entries are text, including the fractional "23.97" and "29.97" and the non-numeric "Auto" at
  // index 11, so not every entry parses as an integer.
  static const QStringList rates = {"8", "10", "12", "15", "16", "20", "23.97", "24", "25", "29.97", "30", "Auto"};
  return rates;
}

const QStringList& QualityLevels() {
  // The index equals the level number; entries 0, 6 and 10 carry a label, so their text is not a
  // plain number.
  static const QStringList levels = {"0 (Highest Quality)", "1", "2", "3", "4", "5", "6 (Recommend)",
                                     "7", "8", "9", "10 (Lowest Quality)"};
  return levels;
}

const QStringList& VideoBitRates() {
  // Index 5 is "768", which is also keys::BitRate's default.
  static const QStringList rates = {"192", "256", "384", "512", "640", "768", "900", "1200", "1500"};
  return rates;
}

const QStringList& RegionPresets() {
  // Stored as an index under keys::Preset, whose default 0 selects "Customize".
  static const QStringList presets = {"Customize", "Full Screen", "Center"};
  return presets;
}

namespace {

// One row of the identifier table: reading matches Name case-insensitively, writing matches Value
// exactly.
struct TNamedColor {
  const char* Name;
  uint32_t Value;  // 00BBGGRR
};

// The sixteen standard colours first (their names are written), then the
// four extra identifiers the file accepts.
constexpr std::array<TNamedColor, 20> NamedColors = {{
    {"clBlack", 0x000000},     {"clMaroon", 0x000080},  {"clGreen", 0x008000},  {"clOlive", 0x008080},
    {"clNavy", 0x800000},      {"clPurple", 0x800080},  {"clTeal", 0x808000},   {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0},    {"clRed", 0x0000FF},     {"clLime", 0x00FF00},   {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},      {"clFuchsia", 0xFF00FF}, {"clAqua", 0xFFFF00},   {"clWhite", 0xFFFFFF},
    {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6}, {"clCream", 0xF0FBFF}, {"clMedGray", 0xA4A0A0},
}};

// Takes red from the low byte, green from the next and blue from the third, and ignores the top
// byte; 0x0000FF (clRed) gives QColor(255, 0, 0).
QColor FromBgr(uint32_t value) {
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}

// Inverse of FromBgr. Alpha is dropped, so two colours with the same RGB give the same value.
uint32_t ToBgr(const QColor& c) {
  return static_cast<uint32_t>(c.red()) | (static_cast<uint32_t>(c.green()) << 8) |
         (static_cast<uint32_t>(c.blue()) << 16);
}

}  // namespace

bool ColorFromText(const QString& AText, QColor& AColor) {
  // Surrounding whitespace is ignored for both identifiers and numbers.
  const QString text = AText.trimmed();
  // Identifiers are tried first, so "CLRED" and "clred" both match clRed.
  for (const TNamedColor& named : NamedColors) {
    if (text.compare(QLatin1String(named.Name), Qt::CaseInsensitive) == 0) {
      AColor = FromBgr(named.Value);
      return true;
    }
  }
  int value = 0;
  // Text that is neither an identifier nor an integer ParseInteger accepts is rejected, and AColor
  // is left untouched.
  if (!TIniFile::ParseInteger(text, value)) return false;
  // Only plain RGB values: the top byte selects system colours, which the
  // file never holds.
  if (static_cast<uint32_t>(value) > 0xFFFFFF) return false;
  AColor = FromBgr(static_cast<uint32_t>(value));
  return true;
}

QString ColorToText(const QColor& AColor) {
  // Returns the first row, among all twenty, whose value matches, so (255, 0, 0) becomes "clRed".
  // A colour missing from the table, such as (1, 2, 3) = 0x030201, becomes "$00030201": eight
  // zero-padded digits, upper-cased.
  const uint32_t value = ToBgr(AColor);
  for (const TNamedColor& named : NamedColors) {
    if (named.Value == value) return QLatin1String(named.Name);
  }
  return QStringLiteral("$%1").arg(value, 8, 16, QLatin1Char('0')).toUpper();
}

QColor ReadColorSetting(const TIniFile& AIni, const QString& ASection, const QString& AKey, const QString& ADefault) {
  // Falls back in three steps: the stored text, then ADefault, then black. An unreadable stored
  // value or default therefore never yields an unset QColor.
  QColor color;
  if (ColorFromText(AIni.ReadString(ASection, AKey, ADefault), color)) return color;
  if (ColorFromText(ADefault, color)) return color;
  return QColor(Qt::black);
}

TOverlayFontSpec ReadOverlayFont(const TIniFile& AIni, const QString& ASection) {
  using namespace keys::overlay;
  // Starts from the struct's defaults, but every field is overwritten below from the file or from
  // the key defaults.
  TOverlayFontSpec font;
  font.Color = ReadColorSetting(AIni, ASection, QLatin1String(TextColor), QLatin1String(ColorDefault));
  // An absent key gives 0, which TOverlayFontSpec treats as the application's size.
  font.Size = AIni.ReadInteger(ASection, QLatin1String(FontSize), 0);
  font.Name = AIni.ReadString(ASection, QLatin1String(FontName), QLatin1String(FontNameDefault));
  // A style is on when the stored text equals the style's own name. An absent key returns that
  // name and so reads as on; the empty string WriteOverlayFont stores, or any other text, reads as
  // off.
  auto style = [&](const char* key, const char* on) {
    return AIni.ReadString(ASection, QLatin1String(key), QLatin1String(on)) == QLatin1String(on);
  };
  font.Bold = style(FontBold, "fsBold");
  font.Italic = style(FontItalic, "fsItalic");
  font.Underline = style(FontUnderline, "fsUnderline");
  font.StrikeOut = style(FontStrikeOut, "fsStrikeOut");
  return font;
}

bool WriteOverlayFont(TIniFile& AIni, const QString& ASection, const TOverlayFontSpec& AFont) {
  using namespace keys::overlay;
  // Off styles are written as an empty string rather than removed, so the next read does not fall
  // back to the on default.
  auto style = [&](const char* key, bool on, const char* name) {
    return AIni.WriteString(ASection, QLatin1String(key), on ? QLatin1String(name) : QString());
  };
  // The && chain stops at the first failed write and returns false, leaving later keys with their
  // old values. The section's position and background keys are not written here.
  return AIni.WriteString(ASection, QLatin1String(TextColor), ColorToText(AFont.Color)) &&
         AIni.WriteInteger(ASection, QLatin1String(FontSize), AFont.Size) &&
         AIni.WriteString(ASection, QLatin1String(FontName), AFont.Name) && style(FontBold, AFont.Bold, "fsBold") &&
         style(FontItalic, AFont.Italic, "fsItalic") && style(FontUnderline, AFont.Underline, "fsUnderline") &&
         style(FontStrikeOut, AFont.StrikeOut, "fsStrikeOut");
}

}  // namespace vexa
