// Coders that map three bytes to four characters of a 64-character alphabet:
// Base64, UU and XX, each as an encoder and a decoder.
#pragma once

#include "http/IdCoder.h"
#include "rtl/StringList.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

/// "Eintrag in der Codiertabelle nicht gefunden."
extern const char* const kTableNotFoundMessage;

/// A coder working with an alphabet of AlphabetLength characters.
class TIdASCIICoder : public TIdCoder {
public:
  TIdASCIICoder(TComponent* owner, int alphabetLength);

  const std::string& Alphabet() const { return AlphabetText; }
  int AlphabetLength() const { return Length; }
  /// Replaces the first characters of the alphabet by text; a text longer
  /// than AlphabetLength is cut, so the alphabet keeps its length.
  virtual void AssignTable(std::string_view text);

protected:
  /// 0-based position of the first occurrence of c in the alphabet; -1 when absent.
  int PositionOf(char c) const { return Positions[static_cast<unsigned char>(c)]; }

private:
  void IndexAlphabet();

  int Length;
  std::string AlphabetText;
  std::array<int16_t, 256> Positions{};
};

/// Group coding over a 64-character alphabet.
class TId3To4Coder : public TIdASCIICoder {
public:
  explicit TId3To4Coder(TComponent* owner = nullptr);

  /// Position of c in the alphabet; EIdTableNotFound when c does not occur.
  int AlphabetIndex(char c) const;
  /// Four alphabet characters for three bytes.
  std::string EncodeGroup(uint8_t b1, uint8_t b2, uint8_t b3) const;
  /// Three bytes for four alphabet characters; EIdTableNotFound when any of
  /// them is outside the alphabet.
  std::string DecodeGroup(char c1, char c2, char c3, char c4) const;

protected:
  /// Encodes bytes group by group; a last partial group is filled with zero bytes.
  std::string EncodeBytes(std::string_view bytes) const;
};

/// Base64 (RFC 2045 alphabet, "=" padding), one line without breaks.
class TIdBase64Encoder : public TId3To4Coder {
public:
  explicit TIdBase64Encoder(TComponent* owner = nullptr);

protected:
  /// Encodes the complete groups; a partial group waits at the buffer start.
  void CodeFullBuffer() override;
  void CodeRemainder() override;
};

/// Base64 decoder. CR and LF are skipped anywhere; "=" may only pad the last
/// group and may be left out; anything else outside the alphabet raises
/// EIdTableNotFound.
class TIdBase64Decoder : public TId3To4Coder {
public:
  explicit TIdBase64Decoder(TComponent* owner = nullptr);
  void Restart() override;

protected:
  /// Decodes the complete groups; a partial group waits at the buffer start.
  void CodeFullBuffer() override;
  void CodeRemainder() override;

private:
  /// Decodes a last group of at most four characters after its "=" are removed.
  void DecodeLastGroup(std::string_view group, std::string& out) const;

  bool PaddingSeen = false; // a padded group was decoded: only CR and LF may follow
};

/// UU encoder: a header line "begin <mode> <TargetName>" (after a table when
/// a custom alphabet was assigned), one data line per buffer of 61 bytes, and
/// a trailer of a line holding the alphabet's first character and "end".
class TIdUUEncoder : public TId3To4Coder {
public:
  explicit TIdUUEncoder(TComponent* owner = nullptr);
  /// Also makes the encoder send the table before the begin line.
  void AssignTable(std::string_view text) override;
  void Restart() override;

protected:
  void CodeFullBuffer() override;
  void CodeRemainder() override;
  /// Emits the header: the table lines when the table is to be sent, then the begin line.
  void WriteBeginLine();

private:
  void EncodeLines(std::string_view bytes, std::string_view lastLineEnd = {});

  bool HeaderPending = true;
  bool SendTable = false;
  int FileMode = 644;
};

/// UU decoder. Finds the header (an optional table, the begin line with mode
/// and file name) with windows of the input, then decodes data lines until
/// the line holding the alphabet's first character and the "end" line, and
/// then looks for the next header. Notifications: 41 table, 42 begin,
/// 43 no begin after a table, 47 mode, 48 bad mode, 5 file name, 44 last
/// data line, 45 end. Header and structure problems go to ErrorList.
class TIdUUDecoder : public TId3To4Coder {
public:
  explicit TIdUUDecoder(TComponent* owner = nullptr);
  /// Also forgets the header, the mode and the errors.
  void Restart() override;

  /// Value of the three mode digits of the last begin line; 0 before one.
  int Privilege() const { return Mode; }
  bool ErrorFlag() const { return HasError; }
  const TStringList& ErrorList() const { return Errors; }

protected:
  void CodeFullBuffer() override;
  void CodeRemainder() override;
  /// Works one window of the header; inputEnded tells that no more input
  /// will follow the window. Returns the number of window bytes consumed.
  size_t ParseHeaderText(std::string_view window, bool inputEnded);

private:
  void Decode(bool inputEnded);
  /// Feeds data bytes to the line assembler; stops after the line that ends
  /// the file. Returns the number of bytes consumed.
  size_t DecodeData(std::string_view text);
  /// Works one complete data line; true when it ended the file.
  bool TakeLine();
  void StartNextFile();
  size_t SkipRestOfLine(std::string_view window, size_t from, bool inputEnded);
  void AddError(const char* text);
  void ModeError(const char* text);
  size_t HeaderWindow() const;

  int InitialChunkSize;
  bool HeaderPending = true;
  int HeaderState = 0;
  bool SkipToLineEnd = false; // header: the rest of a line still has to go
  bool ModeFieldOpen = false; // the mode's three characters are read, its blank is not
  bool ModeValid = false;
  bool AfterLastLine = false; // the line holding the alphabet's first character was read
  std::string Line;           // data line being assembled, capped
  bool DiscardLine = false;   // data: ignore bytes up to the next line end
  int Mode = 0;
  bool HasError = false;
  TStringList Errors;
};

/// XX encoder: the UU encoder with the XX alphabet.
class TIdXXEncoder : public TIdUUEncoder {
public:
  explicit TIdXXEncoder(TComponent* owner = nullptr);
};

/// XX decoder: the UU decoder with the XX alphabet.
class TIdXXDecoder : public TIdUUDecoder {
public:
  explicit TIdXXDecoder(TComponent* owner = nullptr);
};
