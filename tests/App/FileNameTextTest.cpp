// Names and settings carried through QString as bytes: every byte string
// comes back unchanged, and text that is UTF-8 reads as itself.
#include <gtest/gtest.h>

#include "core/FileNameText.h"

using namespace vexa;

namespace {

TEST(FileNameTextTest, EveryByteStringComesBackUnchanged) {
  struct TCase {
    const char* What;
    QByteArray Bytes;
    int EscapedBytes;  // bytes that are not UTF-8
  };
  const TCase cases[] = {
      {"plain", "/home/j/Videos", 0},
      {"UTF-8 in two, three and four bytes", "/home/j\xc3\xb6rg/\xe2\x82\xac/\xf0\x9f\x8e\xa5", 0},
      {"Latin-1", "/home/j\xf6rg/caf\xe9", 2},
      {"a sequence cut short before ASCII", "a\xe2\x82/b", 2},
      {"a sequence cut short at the end", "ab\xf0\x9f\x8e", 3},
      {"an overlong slash", "a\xc0\xaf" "b", 2},
      {"an encoded surrogate", "\xed\xa0\x80", 3},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 4},
      {"a lone continuation byte", "x\x80y", 1},
      {"0xFF and 0xFE", "\xff\xfe", 2},
      {"UTF-8 and Latin-1 mixed", "\xc3\xa9\xe9\xc3\xa9", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const QString text = TextFromBytes(c.Bytes);
    EXPECT_EQ(BytesFromText(text), c.Bytes);
    int escaped = 0;
    for (const QChar ch : text) escaped += ch.unicode() >= 0xDC80 && ch.unicode() <= 0xDCFF;
    EXPECT_EQ(escaped, c.EscapedBytes);
    if (c.EscapedBytes == 0) {
      EXPECT_EQ(text, QString::fromUtf8(c.Bytes));
    }
  }
  // Every single byte and every pair of bytes.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const QByteArray bytes{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(BytesFromText(TextFromBytes(bytes)), bytes) << a << " " << b;
    }
  }
}

TEST(FileNameTextTest, TextKeepsItsMeaningAndJoinsWithNames) {
  const QString folder = TextFromBytes(QByteArray("/tmp/caf\xe9"));
  EXPECT_TRUE(folder.startsWith(QStringLiteral("/tmp/caf")));
  EXPECT_EQ(folder.size(), 9);
  EXPECT_EQ(BytesFromText(folder + QStringLiteral("/Vid\u00e9o.mp4")), QByteArray("/tmp/caf\xe9/Vid\xc3\xa9o.mp4"));
  // Text from elsewhere with a lone surrogate that stands for no byte.
  EXPECT_EQ(BytesFromText(QString(QChar(0xD800)) + QLatin1Char('a')), QByteArray("\xef\xbf\xbd" "a"));
  EXPECT_EQ(BytesFromText(QString(QChar(0xDC41))), QByteArray("\xef\xbf\xbd"));
}

}  // namespace
