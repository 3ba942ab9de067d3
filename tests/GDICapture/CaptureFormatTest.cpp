// The format record, its option class and the device name, without X or sound.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/opt.h>
}

#include "Base/ProgramFormats.h"
#include "GDICapture/CaptureFormat.h"
#include "GDICapture/WaveInput.h"

namespace vexa {
namespace {

// Calling RegisterCaptureInput twice must neither add a second entry nor replace the format. The
// lookup by name has to return the very pointer CaptureInputFormat gives, and the private class
// must appear exactly once among ProgramInputFormatClasses.
TEST(CaptureFormat, RegistersOnceUnderItsName) {
  RegisterCaptureInput();
  RegisterCaptureInput();
  const TProgramInputFormat* f = FindProgramInputFormat("gdicapture");
  ASSERT_EQ(f, CaptureInputFormat());
  EXPECT_STREQ(f->LongName, "GDI(Screen/Wave) capture");
  EXPECT_EQ(f->Flags, AVFMT_NOFILE);
  ASSERT_NE(f->PrivClass, nullptr);
  EXPECT_STREQ(f->PrivClass->class_name, "ScreenCaptureFormat");
  EXPECT_EQ(f->PrivClass->item_name, av_default_item_name);
  int count = 0;
  for (const AVClass* c : ProgramInputFormatClasses()) count += c == f->PrivClass;
  EXPECT_EQ(count, 1);
}

// One expected entry of the private option table. DefaultText is compared only for string options
// and DefaultNumber for all others; Min and Max are compared only for types that are neither
// string nor constant.
struct OptionRow {
  const char* Name;
  AVOptionType Type;
  const char* DefaultText;  // for strings (nullptr = none)
  int64_t DefaultNumber;
  double Min, Max;
  const char* Help;
  const char* Unit;
};

class CaptureOptionTest : public ::testing::TestWithParam<OptionRow> {};

TEST_P(CaptureOptionTest, TableRow) {
  const OptionRow& r = GetParam();
  const AVClass* cls = CaptureInputFormat()->PrivClass;
  const AVOption* o = nullptr;
  // The option array ends at the entry whose name is null. A named constant may share its name
  // with a real option, so a match also needs both to be constants or both not; the last match
  // wins.
  for (const AVOption* it = cls->option; it->name; ++it)
    if (std::strcmp(it->name, r.Name) == 0 && (it->type == AV_OPT_TYPE_CONST) == (r.Type == AV_OPT_TYPE_CONST))
      o = it;
  ASSERT_NE(o, nullptr) << r.Name;
  EXPECT_EQ(o->type, r.Type);
  // A null help or unit is compared as the empty string, so rows write "" for none.
  EXPECT_STREQ(o->help ? o->help : "", r.Help);
  if (r.Type == AV_OPT_TYPE_STRING) {
    if (r.DefaultText) {
      EXPECT_STREQ(o->default_val.str, r.DefaultText);
    } else {
      EXPECT_EQ(o->default_val.str, nullptr);
    }
  } else {
    // Constants keep their value in default_val.i64 as well, which is why "showframe" expects 1
    // here.
    EXPECT_EQ(o->default_val.i64, r.DefaultNumber);
  }
  // Strings and constants carry no range worth checking, so their min and max are skipped.
  if (r.Type != AV_OPT_TYPE_STRING && r.Type != AV_OPT_TYPE_CONST) {
    EXPECT_EQ(o->min, r.Min);
    EXPECT_EQ(o->max, r.Max);
  }
  EXPECT_STREQ(o->unit ? o->unit : "", r.Unit);
  // Every option, constants included, must carry the decoding flag, since the format is an input.
  EXPECT_TRUE(o->flags & AV_OPT_FLAG_DECODING_PARAM);
}

// AVOption keeps min and max as double, so the bounds are converted the same way. INT64_MAX rounds
// to 2^63 in the conversion, and both sides of the comparison hold that rounded value.
constexpr double kI64Min = static_cast<double>(INT64_MIN), kI64Max = static_cast<double>(INT64_MAX);

// Each test is named after its option. The three flag constants share the unit "capture_flags"
// with the flags option, and "cut" and "keep" share "pause_mode" with theirs; the shared unit is
// what lets a constant's name be used as that option's value.
INSTANTIATE_TEST_SUITE_P(
    Options, CaptureOptionTest,
    ::testing::Values(
        OptionRow{"video_size", AV_OPT_TYPE_STRING, nullptr, 0, 0, 0,
                  "A string describing frame size, such as 640x480 or hd720.", ""},
        OptionRow{"framerate", AV_OPT_TYPE_STRING, "ntsc", 0, 0, 0, "", ""},
        OptionRow{"capture_offset", AV_OPT_TYPE_STRING, nullptr, 0, 0, 0,
                  "%d,%d: offset on x and y against the final source window", ""},
        OptionRow{"capture_flags", AV_OPT_TYPE_FLAGS, nullptr, 7, INT_MIN, INT_MAX, "", "capture_flags"},
        OptionRow{"showframe", AV_OPT_TYPE_CONST, nullptr, 1, 0, 0, "show frame", "capture_flags"},
        OptionRow{"client", AV_OPT_TYPE_CONST, nullptr, 2, 0, 0, "capture client dc instead of window dc",
                  "capture_flags"},
        OptionRow{"cursor", AV_OPT_TYPE_CONST, nullptr, 4, 0, 0, "capture cursor", "capture_flags"},
        OptionRow{"sample_rate", AV_OPT_TYPE_INT, nullptr, 44100, 0, INT_MAX, "set audio sampling rate (in Hz)",
                  ""},
        OptionRow{"channels", AV_OPT_TYPE_INT, nullptr, 2, 0, INT_MAX, "set number of audio channels", ""},
        OptionRow{"sample_fmt", AV_OPT_TYPE_STRING, "s16", 0, 0, 0, "set sample format", ""},
        OptionRow{"wavebufsize", AV_OPT_TYPE_INT, nullptr, 65536, 0, INT_MAX, "waveIn buffer size", ""},
        OptionRow{"pause_pointer", AV_OPT_TYPE_INT64, nullptr, 0, kI64Min, kI64Max,
                  "handle of the pause switch the program registered (0: none)", ""},
        OptionRow{"pause_mode", AV_OPT_TYPE_INT, nullptr, 0, 0, 1, "what a pause leaves in the recording",
                  "pause_mode"},
        OptionRow{"cut", AV_OPT_TYPE_CONST, nullptr, 0, 0, 0,
                  "nothing: the recording goes on as if the pause had not happened", "pause_mode"},
        OptionRow{"keep", AV_OPT_TYPE_CONST, nullptr, 1, 0, 0, "the paused time, as a still picture and silence",
                  "pause_mode"},
        OptionRow{"capture_source", AV_OPT_TYPE_STRING, "auto", 0, 0, 0,
                  "screen source: auto (the screen-cast portal on Wayland, else X11), x11 or portal", ""},
        OptionRow{"restore_token", AV_OPT_TYPE_STRING, nullptr, 0, 0, 0,
                  "screen-cast permission of an earlier recording (portal)", ""},
        OptionRow{"restore_token_receiver", AV_OPT_TYPE_INT64, nullptr, 0, 0, kI64Max,
                  "handle of the receiver of the new screen-cast permission (portal)", ""},
        OptionRow{"grab_changes", AV_OPT_TYPE_BOOL, nullptr, 1, 0, 1,
                  "copy only what changed on the screen since the last frame; 0 copies the whole region",
                  ""}),
    [](const ::testing::TestParamInfo<OptionRow>& i) { return std::string(i.param.Name); });

// Counts every entry up to the null-named terminator, constants included. The table rows above
// must therefore cover the whole option list, and an option added without a row fails here.
TEST(CaptureFormat, HasExactlyNineteenOptions) {
  int n = 0;
  for (const AVOption* o = CaptureInputFormat()->PrivClass->option; o->name; ++o) ++n;
  EXPECT_EQ(n, 19);
}

// Each text is parsed from the default 7: a leading '+' ORs a constant in, '-' clears it, and a
// bare name or number replaces the value. For example, "+showframe+client-cursor" gives 7|1|2 = 7,
// and clearing 4 leaves 3.
TEST(CaptureFormat, FlagsOptionAddsAndRemovesConstants) {
  struct Case {
    const char* Text;
    int Expected;
  } cases[] = {{"+showframe+client+cursor", 7}, {"+showframe+client-cursor", 3}, {"client", 2}, {"0", 0}};
  // A private context as the open sees it, to run the library's flag parser.
  for (const Case& c : cases) {
    // The zeroed buffer of PrivDataSize bytes stands in for the private context. Its first member
    // must be the AVClass pointer, which the option API reads at offset 0.
    std::vector<uint8_t> storage(static_cast<size_t>(CaptureInputFormat()->PrivDataSize), 0);
    void* obj = storage.data();
    *static_cast<const AVClass**>(obj) = CaptureInputFormat()->PrivClass;
    // Defaults are applied first so that capture_flags starts at 7 and a '+' or '-' modifies that
    // value. av_opt_free releases the strings the defaults duplicated, such as "ntsc".
    av_opt_set_defaults(obj);
    ASSERT_GE(av_opt_set(obj, "capture_flags", c.Text, 0), 0) << c.Text;
    int64_t v = -1;
    av_opt_get_int(obj, "capture_flags", 0, &v);
    EXPECT_EQ(v, c.Expected) << c.Text;
    av_opt_free(obj);
  }
}

// Window is checked only when Video is expected, and Device only when Audio is. Error is the exact
// ConvertError text, "" when every value converts.
struct SpecRow {
  const char* Spec;
  bool Valid, Video, Audio;
  long long Window;
  int Device;
  const char* Error;  // conversion message, "" = none
};

class DeviceSpecTest : public ::testing::TestWithParam<SpecRow> {};

TEST_P(DeviceSpecTest, Parses) {
  const SpecRow& r = GetParam();
  const TDeviceSpec s = ParseDeviceSpec(r.Spec);
  EXPECT_EQ(s.Valid, r.Valid);
  EXPECT_EQ(s.ConvertError, r.Error);
  // For an invalid spec only Valid and the message are compared; the other fields are not checked.
  if (!r.Valid) return;
  EXPECT_EQ(s.VideoEnabled, r.Video);
  EXPECT_EQ(s.AudioEnabled, r.Audio);
  if (r.Video) {
    EXPECT_EQ(s.Window, r.Window);
  }
  if (r.Audio) {
    EXPECT_EQ(s.WaveDevice, r.Device);
  }
}

// The rows pin these rules. Keys are case-sensitive, and an empty value is allowed: an empty audio
// value gives device -1, an empty video value window 0. Hex windows parse, but a negative window
// does not. Text that is not a recognised key, as in ":Audio=1", stays part of the preceding value
// and fails its conversion.
INSTANTIATE_TEST_SUITE_P(
    Specs, DeviceSpecTest,
    ::testing::Values(SpecRow{"video=0:audio=-1", true, true, true, 0, -1, ""},
                      SpecRow{"video=", true, true, false, 0, 0, ""},
                      SpecRow{"video=123", true, true, false, 123, 0, ""},
                      SpecRow{"video=0x1e00005", true, true, false, 0x1e00005, 0, ""},
                      SpecRow{"video=0:audio=", true, true, true, 0, -1, ""},
                      SpecRow{"video=:audio=2", true, true, true, 0, 2, ""},
                      SpecRow{"audio=", true, false, true, 0, -1, ""},
                      SpecRow{"audio=3", true, false, true, 0, 3, ""},
                      SpecRow{"audio=1:video=77", true, true, true, 77, 1, ""},
                      SpecRow{"Video=0", false, false, false, 0, 0, ""},
                      SpecRow{"screen", false, false, false, 0, 0, ""},
                      SpecRow{"", false, false, false, 0, 0, ""},
                      SpecRow{"video=abc", false, false, false, 0, 0, "'abc' is not a valid integer value"},
                      SpecRow{"video=0:audio=x1", false, false, false, 0, 0, "'x1' is not a valid integer value"},
                      SpecRow{"video=-1", false, false, false, 0, 0, "'-1' is not a valid integer value"},
                      SpecRow{"video=1:Audio=1", false, false, false, 0, 0,
                              "'1:Audio=1' is not a valid integer value"}));

// "video=" plus 1018 digits is exactly 1024 characters, all kept; that number cannot fit, so the
// spec is invalid. In the second spec the 1024th character is the "7", so "junk" falls beyond the
// limit and the zeros plus 7 parse to window 7.
TEST(DeviceSpec, KeepsOnlyTheFirst1024Characters) {
  std::string spec = "video=" + std::string(1018, '1');  // 1024 characters: a value too big
  EXPECT_FALSE(ParseDeviceSpec(spec).Valid);
  std::string padded = "video=" + std::string(1017, '0') + "7" + "junk";  // junk cut off
  const TDeviceSpec s = ParseDeviceSpec(padded);
  ASSERT_TRUE(s.Valid) << s.ConvertError;
  EXPECT_EQ(s.Window, 7);
}

// The first four fields are inputs to MakeWaveFormat, the last three the expected results. The
// rows follow BlockAlign = channels × bits / 8 and AvgBytes = rate × BlockAlign. BufferSize is
// rounded down to a multiple of BlockAlign, e.g. 1001 with align 4 gives 1000.
struct WaveRow {
  int Channels, Rate, Bits, BufSize;
  int BlockAlign, AvgBytes, BufferSize;
};

class WaveFormatTest : public ::testing::TestWithParam<WaveRow> {};

TEST_P(WaveFormatTest, BlockAlignAndBufferSize) {
  const WaveRow& r = GetParam();
  const TWaveFormat f = MakeWaveFormat(r.Channels, r.Rate, r.Bits, r.BufSize);
  EXPECT_EQ(f.BlockAlign, r.BlockAlign);
  EXPECT_EQ(f.AvgBytesPerSec, r.AvgBytes);
  EXPECT_EQ(f.BufferSize, r.BufferSize);
}

// In the fifth row the buffer of 100 bytes, rounded down to a multiple of 8192, becomes 0. In the
// last row BlockAlign is 1, so 100 stays.
INSTANTIATE_TEST_SUITE_P(Formats, WaveFormatTest,
                         ::testing::Values(WaveRow{2, 44100, 16, 65536, 4, 176400, 65536},
                                           WaveRow{2, 44100, 16, 1001, 4, 176400, 1000},
                                           WaveRow{1, 22050, 8, 777, 1, 22050, 777},
                                           WaveRow{1, 48000, 16, 1001, 2, 96000, 1000},
                                           // 16-bit arithmetic: 8192 x 16 / 8 wraps to 0, then 1
                                           WaveRow{4096, 8000, 16, 100, 8192, 65536000, 0},
                                           WaveRow{32768, 8000, 16, 100, 1, 8000, 100}));

}  // namespace
}  // namespace vexa
