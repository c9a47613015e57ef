// Byte streams: the abstract stream, the growable memory stream and a file stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

/// Not thread safe.
class TStream {
public:
  virtual ~TStream() = default;
  /// Reads up to count bytes; returns the number read.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  /// Writes count bytes; returns the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  virtual int64_t Size();
  void WriteText(std::string_view s) { Write(s.data(), static_cast<int64_t>(s.size())); }
};

/// A growable block of bytes with a size and a position.
class TMemoryStream : public TStream {
public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return static_cast<int64_t>(Data.size()); }

  char* Memory() { return Data.data(); }
  const char* Memory() const { return Data.data(); }
  /// The whole content as text (independent of the position).
  const std::string& DataString() const { return Data; }
  /// Empties the stream and releases its storage.
  void Clear();
  /// Makes room for capacity bytes without changing the content, so that
  /// writes up to that size allocate nothing more.
  void Reserve(int64_t capacity) { Data.reserve(static_cast<size_t>(capacity)); }

protected:
  std::string Data;
  int64_t Pos = 0;
};

/// A file opened for reading (other openers may read and write it) or
/// created for writing.
class TFileStream : public TStream {
public:
  enum class Mode { OpenRead, Create };
  /// Raises EFOpenError "Datei %s kann nicht geöffnet werden" when the file cannot be opened.
  TFileStream(const std::string& fileName, Mode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;

private:
  std::FILE* File = nullptr;
};
