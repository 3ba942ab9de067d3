/*
 * Low-level pieces for MP4 boxes. TFieldReader reads big-endian integers from a bounded buffer and
 * keeps a sticky failure flag. TBoxWriter appends big-endian fields and fills in each box's 32-bit
 * size once its body is written. ChildBoxes splits a byte range into consecutive boxes. TMediaFile
 * reads and writes a file at explicit offsets and keeps a text reason for the last failure in
 * Error_.
 */
#include "Recovery/BoxIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexa::recovery {

uint64_t TFieldReader::Take(size_t ACount) {
  // Comparing against Size_ - Pos_ cannot overflow the way Pos_ + ACount could, since Pos_ never
  // passes Size_. Once Ok_ is false, every later read fails and yields 0.
  if (!Ok_ || Size_ - Pos_ < ACount) {
    Ok_ = false;
    return 0;
  }
  uint64_t value = 0;
  // Most significant byte first: the bytes 01 02 read as U16 give 0x0102, which is 258.
  for (size_t i = 0; i < ACount; ++i) value = value << 8 | Data_[Pos_ + i];
  Pos_ += ACount;
  return value;
}

void TFieldReader::Skip(size_t ACount) {
  if (!Ok_ || Size_ - Pos_ < ACount) {
    Ok_ = false;
    return;
  }
  Pos_ += ACount;
}

size_t TBoxWriter::Begin(uint32_t AType) {
  const size_t mark = Bytes_.size();
  // A placeholder for the size, which End fills in; the returned mark is the offset of this field.
  U32(0);
  U32(AType);
  return mark;
}

size_t TBoxWriter::BeginFull(uint32_t AType, uint8_t AVersion, uint32_t AFlags) {
  const size_t mark = Begin(AType);
  // The version goes in the top byte and the flags in the low 24 bits: version 1 with flags 0
  // gives 0x01000000.
  U32(static_cast<uint32_t>(AVersion) << 24 | (AFlags & 0xFFFFFF));
  return mark;
}

void TBoxWriter::End(size_t AMark) {
  // The size counts the header: a box begun at offset 10, with 12 bytes after its 8-byte header,
  // gets 20.
  const uint64_t size = Bytes_.size() - AMark;
  for (int i = 0; i < 4; ++i) Bytes_[AMark + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (24 - 8 * i));
}

void TBoxWriter::Patch(size_t APos, uint32_t AValue) {
  // APos must point at a field already written; nothing is appended.
  for (int i = 0; i < 4; ++i) Bytes_[APos + static_cast<size_t>(i)] = static_cast<uint8_t>(AValue >> (24 - 8 * i));
}

void TBoxWriter::Put(uint64_t AValue, int ABytes) {
  for (int i = ABytes - 1; i >= 0; --i) Bytes_.push_back(static_cast<uint8_t>(AValue >> (8 * i)));
}

bool ChildBoxes(const std::vector<uint8_t>& ABytes, size_t ABegin, size_t AEnd, std::vector<TBox>& ABoxes) {
  size_t pos = ABegin;
  while (pos < AEnd) {
    if (AEnd - pos < 8) return false;
    TFieldReader r(ABytes.data() + pos, AEnd - pos);
    TBox box;
    box.Pos = static_cast<int64_t>(pos);
    box.Size = r.U32();
    box.Type = r.U32();
    // Size 1 means a 64-bit size follows the type; size 0 means the box runs to AEnd.
    if (box.Size == 1) {
      box.Size = static_cast<int64_t>(r.U64());
      box.HeaderSize = 16;
    } else if (box.Size == 0) {
      box.Size = static_cast<int64_t>(AEnd - pos);
    }
    // A size below the header would not move pos forward, for example a 64-bit size of 0. The
    // reader's bound makes a 64-bit size cut off by AEnd clear Ok.
    if (!r.Ok() || box.Size < box.HeaderSize || static_cast<uint64_t>(box.Size) > AEnd - pos) return false;
    // Boxes parsed before a bad one stay in ABoxes.
    ABoxes.push_back(box);
    pos += static_cast<size_t>(box.Size);
  }
  return true;
}

TMediaFile::~TMediaFile() {
  if (Fd_ >= 0) close(Fd_);
}

// errno must still hold the value from the failing call, so Fail is called right after it.
bool TMediaFile::Fail(const char* AWhat) {
  Error_ = std::string(AWhat) + ": " + std::strerror(errno);
  return false;
}

bool TMediaFile::Open(const std::string& APath, bool AWrite) {
  // O_CLOEXEC keeps the descriptor out of child processes.
  Fd_ = open(APath.c_str(), (AWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (Fd_ < 0) return Fail("cannot open it");
  struct stat st {};
  // On the failures below Fd_ stays open; the destructor closes it.
  if (fstat(Fd_, &st) != 0) return Fail("cannot read its size");
  if (!S_ISREG(st.st_mode)) {
    Error_ = "it is not a regular file";
    return false;
  }
  Size_ = st.st_size;
  return true;
}

bool TMediaFile::ReadAt(int64_t APos, void* ABuffer, size_t ACount) {
  auto* out = static_cast<uint8_t*>(ABuffer);
  while (ACount > 0) {
    const ssize_t got = pread(Fd_, out, ACount, APos);
    // Interrupted by a signal: retried with the same arguments.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail("cannot read it");
    // End of file before the range was filled. A zero return sets no errno, so a fixed reason is
    // used.
    if (got == 0) {
      Error_ = "it ends early";
      return false;
    }
    out += got;
    APos += got;
    ACount -= static_cast<size_t>(got);
  }
  return true;
}

bool TMediaFile::ReadAt(int64_t APos, size_t ACount, std::vector<uint8_t>& ABytes) {
  // The vector is resized to ACount before the read; after a failure its contents are only partly
  // read.
  ABytes.resize(ACount);
  return ReadAt(APos, ABytes.data(), ACount);
}

bool TMediaFile::BoxAt(int64_t APos, int64_t ALimit, TBox& ABox) {
  if (ALimit - APos < 8) return false;
  uint8_t header[16];
  if (!ReadAt(APos, header, 8)) return false;
  TFieldReader r(header, 8);
  // The reset restores HeaderSize to 8 for a header with a 32-bit size.
  ABox = TBox();
  ABox.Pos = APos;
  ABox.Size = r.U32();
  ABox.Type = r.U32();
  if (ABox.Size == 1) {
    // The 64-bit size must lie before ALimit as well.
    if (ALimit - APos < 16 || !ReadAt(APos + 8, header + 8, 8)) return false;
    TFieldReader large(header + 8, 8);
    ABox.Size = static_cast<int64_t>(large.U64());
    ABox.HeaderSize = 16;
  } else if (ABox.Size == 0) {
    ABox.Size = ALimit - APos;
  }
  // Rejects sizes below the header and boxes that run past ALimit; ABox still holds the parsed
  // values then.
  return ABox.Size >= ABox.HeaderSize && ABox.Size <= ALimit - APos;
}

bool TMediaFile::WriteAt(int64_t APos, const void* AData, size_t ACount) {
  const auto* in = static_cast<const uint8_t*>(AData);
  while (ACount > 0) {
    const ssize_t put = pwrite(Fd_, in, ACount, APos);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return Fail("cannot write it");
    in += put;
    APos += put;
    ACount -= static_cast<size_t>(put);
  }
  return true;
}

bool TMediaFile::Truncate(int64_t ASize) {
  if (ftruncate(Fd_, ASize) != 0) return Fail("cannot shorten it");
  // Size_ follows the new length.
  Size_ = ASize;
  return true;
}

bool TMediaFile::Sync() {
  // fdatasync puts the written data and the file's length on the disk before the caller's next
  // step.
  if (fdatasync(Fd_) != 0) return Fail("cannot write it to the disk");
  return true;
}

}  // namespace vexa::recovery
