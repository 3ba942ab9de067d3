// Pictures that say what changed since the one before: the converter updates
// its kept picture only there, and the result is always the picture a whole
// conversion gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "FFUtils/PictureDamage.h"
#include "FFUtils/YuvConverter.h"
#include "Support/MediaOwners.h"

namespace vexa {
namespace {

using test::TFramePtr;

constexpr int kWidth = 96, kHeight = 64;

// A BGR0 screen picture whose parts can be painted with new noise.
class TScreenPicture {
 public:
  // The constructor paints the whole picture once, so every pixel starts out as noise before any
  // test paints a part again.
  TScreenPicture() : Bytes_(static_cast<size_t>(kStride) * kHeight) { Paint(TDamageRect{0, 0, kWidth, kHeight}); }

  // Each pixel's three colour bytes get the next values of one running generator, and the fourth
  // BGR0 byte stays as the vector zeroed it. Because Seed_ carries on between calls, painting the
  // same rectangle twice still gives new bytes, so every painted part really differs from the
  // picture before.
  void Paint(const TDamageRect& r) {
    for (int y = r.Y; y < r.Y + r.Height; ++y)
      for (int x = r.X; x < r.X + r.Width; ++x) {
        uint8_t* p = Bytes_.data() + static_cast<size_t>(y) * kStride + x * 4;
        for (int i = 0; i < 3; ++i) {
          // Unsigned arithmetic wraps modulo 2^32, and only the high byte is kept, because the low
          // bits of such a generator repeat quickly.
          Seed_ = Seed_ * 1103515245u + 12345u;
          p[i] = static_cast<uint8_t>(Seed_ >> 24);
        }
      }
  }

  // A frame over the picture; with `damage`, carrying it.
  TFramePtr Frame(const TPictureDamage* damage) {
    // data[0] points straight into Bytes_ with no buffer reference, so the frame borrows the
    // picture: it must not outlive it, and a later Paint changes what an earlier frame shows.
    TFramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_BGR0;
    f->width = kWidth;
    f->height = kHeight;
    f->data[0] = Bytes_.data();
    f->linesize[0] = kStride;
    // Each frame gets a new pts, so the tests can check that the converter carries the source's
    // pts over to its result.
    f->pts = ++Pts_;
    // With a null damage the frame carries no description at all, the case of a source that says
    // nothing about its changes.
    if (damage) f->opaque_ref = NewDamageBuffer(*damage);
    return f;
  }

 private:
  // Rows are padded 8 bytes past the pixels (96 * 4 + 8 = 392), so a conversion that ignored
  // linesize would read the wrong bytes.
  static constexpr int kStride = kWidth * 4 + 8;
  std::vector<uint8_t> Bytes_;
  unsigned Seed_ = 99;
  int64_t Pts_ = 0;
};

// Only the visible bytes of Y and the half-size U and V planes are copied, without linesize
// padding, so results with different strides compare equal. For 96x64 that is 6144 + 2 * 1536 =
// 9216 bytes.
std::vector<uint8_t> Planes(const AVFrame* f) {
  std::vector<uint8_t> out;
  for (int plane = 0; plane < 3; ++plane) {
    const int w = plane ? kWidth / 2 : kWidth, h = plane ? kHeight / 2 : kHeight;
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
      out.insert(out.end(), row, row + w);
    }
  }
  return out;
}

// The picture converted whole by a converter of its own.
std::vector<uint8_t> Whole(TScreenPicture& picture) {
  // A fresh converter has no kept picture, so its result is the reference every update is held to.
  TYuvConverter converter;
  TFramePtr src = picture.Frame(nullptr);
  TFramePtr dst(av_frame_alloc());
  EXPECT_EQ(converter.Convert(src.get(), dst.get()), 0);
  return Planes(dst.get());
}

TPictureDamage Changes(uint64_t serial, std::vector<TDamageRect> rects) {
  TPictureDamage d;
  d.Serial = serial;
  d.Whole = false;
  d.Rects = std::move(rects);
  return d;
}

struct TStep {
  const char* Name;
  std::vector<TDamageRect> Rects;
  // For example, {3, 5, 7, 9} covers x 3..9 and y 5..13; widened to even bounds that is x 2..9 and
  // y 4..13, so 8 * 10 = 80.
  int64_t Pixels;  // pixels the update converts: the rectangles in whole 2x2 blocks
};

class ConverterChanges : public ::testing::TestWithParam<TStep> {};

TEST_P(ConverterChanges, ConvertsOnlyTheChangesAndMatchesAWholeConversion) {
  const TStep& step = GetParam();
  TScreenPicture picture;
  TYuvConverter converter;
  TPictureDamage first;
  first.Serial = 1;
  TFramePtr src = picture.Frame(&first);
  TFramePtr previous(av_frame_alloc());
  ASSERT_EQ(converter.Convert(src.get(), previous.get()), 0);
  const std::vector<uint8_t> before = Planes(previous.get());
  const int64_t pixels0 = converter.ConvertedPixels();
  // The first picture has nothing earlier to update, so all 96 * 64 pixels are converted.
  EXPECT_EQ(pixels0, int64_t{kWidth} * kHeight);

  for (const TDamageRect& r : step.Rects) picture.Paint(r);
  const TPictureDamage changes = Changes(2, step.Rects);
  src = picture.Frame(&changes);
  TFramePtr next(av_frame_alloc());
  ASSERT_EQ(converter.Convert(src.get(), next.get()), 0);
  EXPECT_EQ(Planes(next.get()), Whole(picture));
  // Subtracting the first count leaves only what the update converted, which must match the
  // block-rounded rectangles.
  EXPECT_EQ(converter.ConvertedPixels() - pixels0, step.Pixels);
  EXPECT_EQ(next->pts, src->pts);
  EXPECT_EQ(next->opaque_ref, nullptr);
  // The picture handed on before, still held here, is not changed by the update.
  EXPECT_EQ(Planes(previous.get()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConverterChanges,
    ::testing::Values(TStep{"OddCorners", {{3, 5, 7, 9}}, 8 * 10},
                      TStep{"OnePixel", {{41, 17, 1, 1}}, 4},
                      TStep{"RightAndBottomEdges", {{kWidth - 3, kHeight - 5, 3, 5}}, 4 * 6},
                      TStep{"WholeRows", {{0, 10, kWidth, 3}}, int64_t{kWidth} * 4},
                      TStep{"SeveralApart", {{0, 0, 2, 2}, {50, 30, 16, 8}, {90, 60, 6, 4}}, 4 + 128 + 24},
                      TStep{"Overlapping", {{10, 10, 20, 20}, {20, 20, 20, 20}}, 400 + 400},
                      TStep{"Nothing", {}, 0}),
    [](const ::testing::TestParamInfo<TStep>& i) { return std::string(i.param.Name); });

// With an empty change list, b shares a's Y plane memory: the kept picture is handed on again
// rather than converted or copied.
TEST(ConverterChanges, AnUnchangedPictureIsTheKeptOneWithoutACopy) {
  TScreenPicture picture;
  TYuvConverter converter;
  TPictureDamage first;
  first.Serial = 1;
  TFramePtr src = picture.Frame(&first);
  TFramePtr a(av_frame_alloc());
  ASSERT_EQ(converter.Convert(src.get(), a.get()), 0);
  const TPictureDamage same = Changes(2, {});
  src = picture.Frame(&same);
  TFramePtr b(av_frame_alloc());
  ASSERT_EQ(converter.Convert(src.get(), b.get()), 0);
  EXPECT_EQ(a->data[0], b->data[0]);
  EXPECT_EQ(b->pts, src->pts);
  EXPECT_EQ(Planes(b.get()), Whole(picture));
}

// The paint at {20, 20, 30, 30} lies outside the described {0, 0, 2, 2}. So a converter that
// trusted any of these descriptions (serial 3 after 1, a whole flag, or none) would differ from
// the whole conversion.
TEST(ConverterChanges, PicturesThatCannotBeFollowedAreConvertedWhole) {
  struct TCase {
    const char* Name;
    uint64_t Serial;
    bool Whole;
    bool Described;
  } cases[] = {
      {"a picture in between was never converted", 3, false, true},
      {"the source took it whole", 2, true, true},
      {"it says nothing about its changes", 2, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScreenPicture picture;
    TYuvConverter converter;
    TPictureDamage first;
    first.Serial = 1;
    TFramePtr src = picture.Frame(&first);
    TFramePtr out(av_frame_alloc());
    ASSERT_EQ(converter.Convert(src.get(), out.get()), 0);
    // The first result is released so the same frame can take the second one.
    av_frame_unref(out.get());
    // Changed in a part that the description leaves out.
    picture.Paint(TDamageRect{20, 20, 30, 30});
    TPictureDamage next = Changes(c.Serial, {{0, 0, 2, 2}});
    next.Whole = c.Whole;
    src = picture.Frame(c.Described ? &next : nullptr);
    ASSERT_EQ(converter.Convert(src.get(), out.get()), 0);
    EXPECT_EQ(Planes(out.get()), Whole(picture));
  }
}

// Forty pictures with zero to three small rectangles each, while the last three results stay held
// as an encoder would hold them.
TEST(ConverterChanges, ASequenceOfUpdatesStaysEqualToWholeConversions) {
  TScreenPicture picture;
  TYuvConverter converter;
  std::vector<TFramePtr> held;  // an encoder holding a few pictures
  for (uint64_t serial = 1; serial <= 40; ++serial) {
    std::vector<TDamageRect> rects;
    if (serial > 1) {
      const int n = static_cast<int>(serial % 4);
      for (int i = 0; i < n; ++i) {
        const int x = static_cast<int>((serial * 37 + i * 11) % (kWidth - 9)),
                  y = static_cast<int>((serial * 23 + i * 7) % (kHeight - 7));
        rects.push_back(TDamageRect{x, y, 1 + static_cast<int>(serial % 9), 1 + i + static_cast<int>(serial % 7)});
      }
      for (const TDamageRect& r : rects) picture.Paint(r);
    }
    TPictureDamage d = Changes(serial, rects);
    d.Whole = serial == 1;
    TFramePtr src = picture.Frame(&d);
    TFramePtr out(av_frame_alloc());
    ASSERT_EQ(converter.Convert(src.get(), out.get()), 0);
    ASSERT_EQ(Planes(out.get()), Whole(picture)) << "picture " << serial;
    held.push_back(std::move(out));
    if (held.size() > 3) held.erase(held.begin());
  }
  // Forty pictures convert fewer pixels in all than two whole 6144-pixel pictures.
  EXPECT_LT(converter.ConvertedPixels(), int64_t{kWidth} * kHeight * 2);
}

TEST(ConverterChanges, WhileTheLastPictureIsHeldTheOneBeforeIsUpdatedInstead) {
  // An encoder that holds the picture it was given until the next one: the
  // converter then alternates between two pictures and copies neither.
  TScreenPicture picture;
  TYuvConverter converter;
  TFramePtr held;
  std::vector<const uint8_t*> planes;
  for (uint64_t serial = 1; serial <= 12; ++serial) {
    // A 9x7 part at most widens to 10x8 blocks. x stays at or below 79 and y at or below 49, so it
    // fits inside 96x64. That gives the final bound: 6144 + 11 pictures * 3 * 80 = 8784.
    const TDamageRect part{static_cast<int>(serial * 7 % 80), static_cast<int>(serial * 5 % 50), 9, 7};
    if (serial > 1) picture.Paint(part);
    TPictureDamage d = Changes(serial, serial > 1 ? std::vector<TDamageRect>{part} : std::vector<TDamageRect>{});
    d.Whole = serial == 1;
    TFramePtr src = picture.Frame(&d);
    TFramePtr out(av_frame_alloc());
    ASSERT_EQ(converter.Convert(src.get(), out.get()), 0);
    ASSERT_EQ(Planes(out.get()), Whole(picture)) << "picture " << serial;
    planes.push_back(out->data[0]);
    // Assigning drops the result before, so only the latest one is held.
    held = std::move(out);
  }
  // The first three results are left out. From then on the planes alternate between two buffers,
  // the same as two pictures back and unlike the last.
  for (size_t i = 3; i < planes.size(); ++i) {
    EXPECT_EQ(planes[i], planes[i - 2]) << i;
    EXPECT_NE(planes[i], planes[i - 1]) << i;
  }
  // The whole picture once; then each part at most three times (its own
  // picture, and the one before catching up), never a whole picture again.
  EXPECT_LT(converter.ConvertedPixels(), int64_t{kWidth} * kHeight + 11 * 3 * 10 * 8);
}

}  // namespace
}  // namespace vexa
