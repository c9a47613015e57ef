// Byte streams.
#include "rtl/Stream.h"

#include "rtl/Exception.h"
#include "rtl/Text.h"

#include <cstring>

// The current position is saved and then restored as an absolute offset. Example: at position 5 in
// a 20-byte stream, the result is 20 and the position is back at 5.
int64_t TStream::Size() {
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // Seek may leave Pos past the end. avail is then zero or negative, and Read returns 0.
  int64_t avail = static_cast<int64_t>(Data.size()) - Pos;
  if (count <= 0 || avail <= 0)
    return 0;
  if (count > avail)
    count = avail;
  std::memcpy(buffer, Data.data() + Pos, static_cast<size_t>(count));
  Pos += count;
  return count;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0)
    return 0;
  // Writing past the end grows Data, and resize fills the gap with zero bytes. Example: size 4,
  // Pos 10, writing 3 bytes gives size 13 with bytes 4 to 9 zero.
  if (Pos + count > static_cast<int64_t>(Data.size()))
    Data.resize(static_cast<size_t>(Pos + count));
  std::memcpy(Data.data() + Pos, buffer, static_cast<size_t>(count));
  Pos += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
  case TSeekOrigin::soBeginning:
    Pos = offset;
    break;
  case TSeekOrigin::soCurrent:
    Pos += offset;
    break;
  case TSeekOrigin::soEnd:
    Pos = static_cast<int64_t>(Data.size()) + offset;
    break;
  }
  // Negative results are clamped to 0. Positions beyond the end are kept.
  if (Pos < 0)
    Pos = 0;
  return Pos;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0)
    size = 0;
  Data.resize(static_cast<size_t>(size));
  // Shrinking below the position pulls the position back to the new end.
  if (Pos > size)
    Pos = size;
}

void TMemoryStream::Clear() {
  // Swapping with an empty string releases the storage, which clear alone would keep.
  std::string().swap(Data);
  Pos = 0;
}

TFileStream::TFileStream(const std::string& fileName, Mode mode) {
  // Mode "w+b" creates or truncates the file and also allows reading it back.
  File = std::fopen(fileName.c_str(), mode == Mode::OpenRead ? "rb" : "w+b");
  if (!File)
    throw EFOpenError(FormatText("Datei %s kann nicht ge"
                                 "\xf6"
                                 "ffnet werden",
                                 {fileName}));
}

TFileStream::~TFileStream() {
  if (File)
    std::fclose(File);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0)
    return 0;
  return static_cast<int64_t>(std::fread(buffer, 1, static_cast<size_t>(count), File));
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0)
    return 0;
  return static_cast<int64_t>(std::fwrite(buffer, 1, static_cast<size_t>(count), File));
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  std::fseek(File, static_cast<long>(offset), whence);
  // The returned position comes from ftell, so it is where the file actually stands, not merely
  // the requested offset.
  return static_cast<int64_t>(std::ftell(File));
}

void TFileStream::SetSize(int64_t) {
  // Files are only read or written sequentially here; truncation is not offered.
}
