// Reading and writing the boxes of an MP4 file: big-endian fields from a
// buffer, boxes built in memory, and positioned reads of a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::recovery {

constexpr uint32_t FourCC(const char (&AText)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(AText[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(AText[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(AText[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(AText[3]));
}

// Big-endian fields of a buffer; reading past its end clears Ok() and
// yields zeros.
class TFieldReader {
 public:
  TFieldReader(const uint8_t* AData, size_t ASize) : Data_(AData), Size_(ASize) {}
  explicit TFieldReader(const std::vector<uint8_t>& ABytes) : TFieldReader(ABytes.data(), ABytes.size()) {}
  uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U24() { return static_cast<uint32_t>(Take(3)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  void Skip(size_t ACount);
  size_t Position() const { return Pos_; }
  size_t Left() const { return Ok_ ? Size_ - Pos_ : 0; }
  bool Ok() const { return Ok_; }

 private:
  uint64_t Take(size_t ACount);
  const uint8_t* Data_;
  size_t Size_;
  size_t Pos_ = 0;
  bool Ok_ = true;
};

// Boxes built in memory: Begin gives a mark, End fills in its size.
class TBoxWriter {
 public:
  size_t Begin(uint32_t AType);
  size_t BeginFull(uint32_t AType, uint8_t AVersion, uint32_t AFlags);
  void End(size_t AMark);
  void U8(uint8_t AValue) { Bytes_.push_back(AValue); }
  void U16(uint16_t AValue) { Put(AValue, 2); }
  void U32(uint32_t AValue) { Put(AValue, 4); }
  void U64(uint64_t AValue) { Put(AValue, 8); }
  // Overwrites the 32-bit field at APos (a count written before its entries).
  void Patch(size_t APos, uint32_t AValue);
  void Append(const uint8_t* AData, size_t ASize) { Bytes_.insert(Bytes_.end(), AData, AData + ASize); }
  void Append(const std::vector<uint8_t>& ABytes) { Append(ABytes.data(), ABytes.size()); }
  const std::vector<uint8_t>& Bytes() const { return Bytes_; }

 private:
  void Put(uint64_t AValue, int ABytes);
  std::vector<uint8_t> Bytes_;
};

// A box of a buffer or a file: where it starts, its whole size and the
// size of its header.
struct TBox {
  uint32_t Type = 0;
  int64_t Pos = 0;
  int64_t Size = 0;
  int HeaderSize = 8;
  int64_t End() const { return Pos + Size; }
  int64_t BodyPos() const { return Pos + HeaderSize; }
  int64_t BodySize() const { return Size - HeaderSize; }
};

// The boxes that follow each other in ABytes[ABegin, AEnd); false when one
// does not fit (the list then holds those before it).
bool ChildBoxes(const std::vector<uint8_t>& ABytes, size_t ABegin, size_t AEnd, std::vector<TBox>& ABoxes);

// A file opened for positioned reads and writes (closed by the destructor).
class TMediaFile {
 public:
  TMediaFile() = default;
  ~TMediaFile();
  TMediaFile(const TMediaFile&) = delete;
  TMediaFile& operator=(const TMediaFile&) = delete;

  // False with the system's reason in Error().
  bool Open(const std::string& APath, bool AWrite);
  int Descriptor() const { return Fd_; }
  int64_t Size() const { return Size_; }
  // The whole range or false (a short read counts as a failure).
  bool ReadAt(int64_t APos, void* ABuffer, size_t ACount);
  bool ReadAt(int64_t APos, size_t ACount, std::vector<uint8_t>& ABytes);
  // The box header at APos, when it lies whole within [APos, ALimit).
  bool BoxAt(int64_t APos, int64_t ALimit, TBox& ABox);
  // False with errno's text in Error().
  bool WriteAt(int64_t APos, const void* AData, size_t ACount);
  bool Truncate(int64_t ASize);
  bool Sync();
  const std::string& Error() const { return Error_; }

 private:
  bool Fail(const char* AWhat);
  int Fd_ = -1;
  int64_t Size_ = 0;
  std::string Error_;
};

}  // namespace vexa::recovery
