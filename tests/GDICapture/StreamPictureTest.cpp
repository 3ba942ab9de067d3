// The kept picture of a screen-cast stream: updated from each buffer by its
// damage, it must always equal a whole crop of the newest buffer, never
// change a picture someone still holds, call a buffer that changes nothing
// no new picture, and report what changed since the picture was last taken.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "GDICapture/StreamPicture.h"

namespace vexa {
namespace {

// A stream picture of 64 x 40 pixels, rows padded to 300 bytes; the crop is
// 24 x 16 at (10, 6).
constexpr int kStreamWidth = 64, kStreamHeight = 40, kStride = 300;
// The crop covers columns 10 to 33 and rows 6 to 21 of the stream; each 300-byte row holds 256
// pixel bytes and 44 bytes of padding, and no picture may contain that padding.
constexpr int kCropX = 10, kCropY = 6, kCropWidth = 24, kCropHeight = 16;

// A stream buffer of 4-byte pixels filled with i * 7 + 3, wrapping at 256, so neighbouring bytes
// always differ and a copy taken from a wrong offset shows.
struct TScreen {
  std::vector<uint8_t> Bytes = std::vector<uint8_t>(static_cast<size_t>(kStride) * kStreamHeight);
  TScreen() {
    for (size_t i = 0; i < Bytes.size(); ++i) Bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // Sets the four bytes of pixel (x, y) to one value; for example, pixel (14, 11) starts at byte
  // 11 * 300 + 14 * 4 = 3356.
  void Paint(int x, int y, uint8_t value) { std::memset(&Bytes[static_cast<size_t>(y) * kStride + x * 4], value, 4); }
};

// Builds the expected picture: the crop's rows packed without padding, 24 * 4 = 96 bytes each and
// 1536 bytes in all.
std::vector<uint8_t> CropOf(const TScreen& s) {
  std::vector<uint8_t> crop;
  for (int y = kCropY; y < kCropY + kCropHeight; ++y) {
    const uint8_t* row = &s.Bytes[static_cast<size_t>(y) * kStride + kCropX * 4];
    crop.insert(crop.end(), row, row + kCropWidth * 4);
  }
  return crop;
}

std::vector<uint8_t> BytesOf(const AVBufferRef* picture) {
  return std::vector<uint8_t>(picture->data, picture->data + kCropWidth * 4 * kCropHeight);
}

class StreamPictureTest : public ::testing::Test {
 protected:
  // Comparing is on; the last test resets with false to turn it off.
  void SetUp() override { Picture.Reset(kCropX, kCropY, kCropWidth, kCropHeight, true); }
  TStreamPicture::TUpdate Update(const std::vector<TDamageRect>* damage) {
    return Picture.Update(Screen.Bytes.data(), kStride, damage);
  }
  // Releases its reference at once, so the test holds nothing that would keep the next update from
  // writing in place.
  std::vector<uint8_t> Kept() {
    AVBufferRef* ref = Picture.Ref();
    std::vector<uint8_t> bytes = BytesOf(ref);
    av_buffer_unref(&ref);
    return bytes;
  }
  TStreamPicture Picture;
  TScreen Screen;
};

TEST_F(StreamPictureTest, FirstPictureIsTheWholeCropWithZeroedPadding) {
  ASSERT_EQ(Update(nullptr), TStreamPicture::TUpdate::Changed);
  AVBufferRef* ref = Picture.Ref();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(BytesOf(ref), CropOf(Screen));
  // The padding after the packed pixels must be there and must be zero.
  ASSERT_GE(ref->size, kCropWidth * 4 * kCropHeight + AV_INPUT_BUFFER_PADDING_SIZE);
  for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) EXPECT_EQ(ref->data[kCropWidth * 4 * kCropHeight + i], 0);
  av_buffer_unref(&ref);
  EXPECT_TRUE(Picture.TakeChanges().Whole);
}

TEST_F(StreamPictureTest, ChangesFollowTheDamageAndTheComparison) {
  struct TCase {
    const char* Name;
    std::vector<TDamageRect> Damage;  // in stream coordinates
    bool DamageKnown;
    int PaintX, PaintY;               // a pixel painted before the update; -1: none
    TStreamPicture::TUpdate Expected;
    std::vector<TDamageRect> Changes;  // in crop coordinates
  };
  // Changes are whole rows within the compared area. In the third case the paint at stream (14,
  // 11) is crop (4, 5), inside the damage at crop (2, 3, 5, 4), so row 5 across the damage's width
  // gives {2, 5, 5, 1}. Damage wider than the crop is clipped to its 24 columns.
  const std::vector<TCase> cases = {
      {"the same screen sent again", {{0, 0, kStreamWidth, kStreamHeight}}, true, -1, -1,
       TStreamPicture::TUpdate::Same, {}},
      {"damage without a difference", {{kCropX + 2, kCropY + 3, 5, 4}}, true, -1, -1, TStreamPicture::TUpdate::Same, {}},
      {"one pixel in a damaged part", {{kCropX + 2, kCropY + 3, 5, 4}}, true, kCropX + 4, kCropY + 5,
       TStreamPicture::TUpdate::Changed, {{2, 5, 5, 1}}},
      {"damage reaching past the crop", {{0, kCropY + 10, kStreamWidth, 3}}, true, kCropX + kCropWidth - 1,
       kCropY + 11, TStreamPicture::TUpdate::Changed, {{0, 11, kCropWidth, 1}}},
      {"a change outside the crop", {{0, 0, kCropX, kStreamHeight}}, true, 2, 20, TStreamPicture::TUpdate::Same, {}},
      {"damage not told: everything compared", {}, false, kCropX + 20, kCropY + 15,
       TStreamPicture::TUpdate::Changed, {{0, 15, kCropWidth, 1}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts from a fresh picture and screen, and its first whole change is taken, so
    // only the second update is reported.
    Picture.Reset(kCropX, kCropY, kCropWidth, kCropHeight, true);
    Screen = TScreen();
    ASSERT_EQ(Update(nullptr), TStreamPicture::TUpdate::Changed);
    Picture.TakeChanges();
    if (c.PaintX >= 0) Screen.Paint(c.PaintX, c.PaintY, 0xEE);
    EXPECT_EQ(Update(c.DamageKnown ? &c.Damage : nullptr), c.Expected);
    EXPECT_EQ(Kept(), CropOf(Screen));
    const TPictureDamage changes = Picture.TakeChanges();
    // Once the first picture's change has been taken, later changes are no longer whole.
    EXPECT_FALSE(changes.Whole);
    EXPECT_EQ(changes.Rects, c.Changes);
  }
}

TEST_F(StreamPictureTest, APictureSomeoneHoldsIsNeverChanged) {
  ASSERT_EQ(Update(nullptr), TStreamPicture::TUpdate::Changed);
  AVBufferRef* held = Picture.Ref();
  const std::vector<uint8_t> before = BytesOf(held);
  Screen.Paint(kCropX + 1, kCropY + 1, 0x11);
  // The held buffer must not be written, so this update goes to another buffer while the held
  // bytes stay as before.
  ASSERT_EQ(Update(nullptr), TStreamPicture::TUpdate::Changed);
  EXPECT_EQ(BytesOf(held), before);
  EXPECT_EQ(Kept(), CropOf(Screen));
  av_buffer_unref(&held);
  // Nobody holds it now: the next change is written in place.
  AVBufferRef* ref = Picture.Ref();
  const uint8_t* place = ref->data;
  av_buffer_unref(&ref);
  Screen.Paint(kCropX + 2, kCropY + 2, 0x22);
  ASSERT_EQ(Update(nullptr), TStreamPicture::TUpdate::Changed);
  ref = Picture.Ref();
  EXPECT_EQ(ref->data, place);
  EXPECT_EQ(BytesOf(ref), CropOf(Screen));
  av_buffer_unref(&ref);
}

TEST_F(StreamPictureTest, ChangesCollectUntilTakenAndManyBecomeTheirBounds) {
  ASSERT_EQ(Update(nullptr), TStreamPicture::TUpdate::Changed);
  Picture.TakeChanges();
  Screen.Paint(kCropX + 1, kCropY + 1, 0x31);
  ASSERT_EQ(Update(nullptr), TStreamPicture::TUpdate::Changed);
  const std::vector<TDamageRect> part = {{kCropX + 10, kCropY + 8, 3, 3}};
  Screen.Paint(kCropX + 11, kCropY + 9, 0x32);
  ASSERT_EQ(Update(&part), TStreamPicture::TUpdate::Changed);
  // Changes from separate updates collect in order: the paint at crop (1, 1) with no damage gives
  // the full row {0, 1, 24, 1}, and the one at crop (11, 9) gives its damage's row {10, 9, 3, 1}.
  EXPECT_EQ(Picture.TakeChanges().Rects, (std::vector<TDamageRect>{{0, 1, kCropWidth, 1}, {10, 9, 3, 1}}));

  // Seventeen separate changes are described by the rectangle around them.
  for (int i = 0; i < 17; ++i) {
    // Pixel i sits at crop (i, i % 8), so the 17 changes span columns 0 to 16 and rows 0 to 7,
    // which are the bounds {0, 0, 17, 8}.
    const std::vector<TDamageRect> pixel = {{kCropX + i, kCropY + (i % 8), 1, 1}};
    Screen.Paint(kCropX + i, kCropY + (i % 8), static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(Update(&pixel), TStreamPicture::TUpdate::Changed);
  }
  EXPECT_EQ(Picture.TakeChanges().Rects, (std::vector<TDamageRect>{{0, 0, 17, 8}}));
  EXPECT_EQ(Kept(), CropOf(Screen));
  EXPECT_TRUE(Picture.TakeChanges().Rects.empty());
}

TEST_F(StreamPictureTest, WithoutComparingEveryBufferIsANewWholePicture) {
  // Without comparing, nothing is kept until the first update, and every update counts as a new
  // whole picture.
  Picture.Reset(kCropX, kCropY, kCropWidth, kCropHeight, false);
  EXPECT_TRUE(Picture.Empty());
  EXPECT_TRUE(Picture.TakeChanges().Whole);  // nothing taken yet: still whole
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Update(nullptr), TStreamPicture::TUpdate::Changed);
    EXPECT_EQ(Kept(), CropOf(Screen));
    EXPECT_TRUE(Picture.TakeChanges().Whole);
  }
}

}  // namespace
}  // namespace vexa
