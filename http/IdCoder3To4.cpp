// Base64, UU and XX coders over the group coding of three bytes to four characters.
#include "http/IdCoder3To4.h"

#include "net/IdException.h"
#include "rtl/Text.h"

#include <algorithm>

// Text of the exception raised when a character is not in the coder's table.
const char* const kTableNotFoundMessage = "Eintrag in der Codiertabelle nicht gefunden.";

namespace {

// Each character carries six bits, so a table has 64 entries.
constexpr int kAlphabetLength = 64;
// A character's index is its six-bit value: 'A' is 0 and '/' is 63.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Index 0 is '`', which is also the zero-count character of the UU closing line.
constexpr std::string_view kUUAlphabet =
    "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
constexpr std::string_view kXXAlphabet =
    "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The UU encoder's chunk, with one data line per full chunk: 61 bytes make 21 groups, 84
// characters after the count character.
constexpr int kUULineBytes = 61;
// The count character of a line can say at most 63 bytes.
constexpr int kUUMaxLineBytes = 63;
// Count character and the groups of 63 bytes; a longer line's rest is ignored.
constexpr size_t kUUMaxLineChars = 1 + 4 * 21;
// The chunk used for data lines once a header has been read.
constexpr int kUUInitialChunkSize = 4096;

// Header windows of the UU decoder, by state.
constexpr int kSeekWindow = 8;   // states 0 and 3: "TABLE" / "BEGIN "
constexpr int kTableWindow = 34; // states 1 and 2: half the alphabet and a line end
constexpr int kModeWindow = 3;   // state 5: three mode digits
constexpr int kNameWindow = 255; // state 6: the file name
constexpr size_t kTableHalf = 32;

[[noreturn]] void RaiseTableNotFound() { throw EIdTableNotFound(kTableNotFoundMessage); }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The text without its CR and LF bytes.
std::string WithoutLineBreaks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text)
    if (!IsLineEnd(c))
      result += c;
  return result;
}

} // namespace

// ---- TIdASCIICoder

TIdASCIICoder::TIdASCIICoder(TComponent* owner, int alphabetLength)
    : TIdCoder(owner), Length(alphabetLength > 0 ? alphabetLength : 0),
      AlphabetText(static_cast<size_t>(Length), '\0') {
  CanTakeTargetName = true;
  IndexAlphabet();
}

// Only the first n table characters are replaced. A 32-character text replaces the first half and
// keeps the rest, and a longer text is cut to Length.
void TIdASCIICoder::AssignTable(std::string_view text) {
  const size_t n = std::min(text.size(), AlphabetText.size());
  AlphabetText.replace(0, n, std::string(text.substr(0, n)));
  IndexAlphabet();
}

// The loop runs backwards, so a character that occurs twice maps to its lowest index; absent
// characters stay -1.
void TIdASCIICoder::IndexAlphabet() {
  Positions.fill(-1);
  for (size_t i = AlphabetText.size(); i-- > 0;)
    Positions[static_cast<unsigned char>(AlphabetText[i])] = static_cast<int16_t>(i);
}

// ---- TId3To4Coder

TId3To4Coder::TId3To4Coder(TComponent* owner) : TIdASCIICoder(owner, kAlphabetLength) {}

int TId3To4Coder::AlphabetIndex(char c) const {
  const int p = PositionOf(c);
  if (p < 0)
    RaiseTableNotFound();
  return p;
}

// The 24 bits are split six at a time. "Man" gives the indices 19, 22, 5 and 46, which is "TWFu"
// in the Base64 table. The & 63 masks the int-promoted shifts.
std::string TId3To4Coder::EncodeGroup(uint8_t b1, uint8_t b2, uint8_t b3) const {
  const std::string& a = Alphabet();
  return {a[b1 >> 2], a[((b1 << 4) | (b2 >> 4)) & 63], a[((b2 << 2) | (b3 >> 6)) & 63], a[b3 & 63]};
}

std::string TId3To4Coder::DecodeGroup(char c1, char c2, char c3, char c4) const {
  const uint32_t v = static_cast<uint32_t>(AlphabetIndex(c1)) << 18 |
                     static_cast<uint32_t>(AlphabetIndex(c2)) << 12 |
                     static_cast<uint32_t>(AlphabetIndex(c3)) << 6 |
                     static_cast<uint32_t>(AlphabetIndex(c4));
  return {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 255),
          static_cast<char>(v & 255)};
}

// A partial last group is filled with zero bytes, so 1 byte still gives 4 characters; callers
// replace the padding characters themselves.
std::string TId3To4Coder::EncodeBytes(std::string_view bytes) const {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t i) { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0; };
  for (size_t i = 0; i < bytes.size(); i += 3)
    out += EncodeGroup(at(i), at(i + 1), at(i + 2));
  return out;
}

// ---- TIdBase64Encoder

TIdBase64Encoder::TIdBase64Encoder(TComponent* owner) : TId3To4Coder(owner) {
  AssignTable(kBase64Alphabet);
  // A full buffer then holds at least one whole group, so each step makes progress.
  SetMinimumChunkSize(3);
}

// Only whole groups are coded. A 10-byte buffer gives 12 characters from 9 bytes and keeps 1 byte
// for the next step.
void TIdBase64Encoder::CodeFullBuffer() {
  const std::string_view data = Buffered();
  const size_t whole = data.size() - data.size() % 3;
  std::string out = EncodeBytes(data.substr(0, whole));
  CountCoded(whole);
  KeepBuffered(data.substr(whole));
  if (!out.empty())
    OutputCodedData(out);
}

void TIdBase64Encoder::CodeRemainder() {
  IsFinishing = true;
  const std::string_view data = Buffered();
  if (data.empty())
    return;
  std::string out = EncodeBytes(data);
  // One leftover byte makes the last two characters "=" and two leftover bytes make the last one
  // "=": "M" ends as "TQ==".
  if (data.size() % 3 == 1)
    out.replace(out.size() - 2, 2, "==");
  else if (data.size() % 3 == 2)
    out.back() = '=';
  CountCoded(data.size());
  KeepBuffered({});
  OutputCodedData(out);
}

// ---- TIdBase64Decoder

TIdBase64Decoder::TIdBase64Decoder(TComponent* owner) : TId3To4Coder(owner) {
  AssignTable(kBase64Alphabet);
  // A partial group of up to three characters waits in the buffer.
  SetMinimumChunkSize(4);
}

void TIdBase64Decoder::Restart() {
  TId3To4Coder::Restart();
  PaddingSeen = false;
}

// Trailing '=' are stripped, and the remaining count decides how many bytes come out. Missing
// characters are decoded as index 0; three characters give two bytes.
void TIdBase64Decoder::DecodeLastGroup(std::string_view group, std::string& out) const {
  while (!group.empty() && group.back() == '=')
    group.remove_suffix(1);
  const char zero = Alphabet()[0];
  switch (group.size()) {
  case 0:
    break;
  case 1:
    // A single character cannot form a byte.
    RaiseTableNotFound();
  case 2: {
    const std::string bytes = DecodeGroup(group[0], group[1], zero, zero);
    out += bytes[0];
    if (AlphabetIndex(group[1]) & 15)
      out += bytes[1];
    break;
  }
  case 3:
    out += DecodeGroup(group[0], group[1], group[2], zero).substr(0, 2);
    break;
  default:
    out += DecodeGroup(group[0], group[1], group[2], group[3]);
    break;
  }
}

// Breaks are stripped and whole four-character groups decoded, and the 0 to 3 characters left are
// kept without breaks. For "QUJD\r\nRA" the result is "ABC" with "RA" kept, and 6 bytes are
// counted: the breaks count as coded.
void TIdBase64Decoder::CodeFullBuffer() {
  const size_t buffered = Buffered().size();
  const std::string text = WithoutLineBreaks(Buffered());
  const size_t whole = text.size() - text.size() % 4;
  std::string out;
  out.reserve(whole / 4 * 3);
  for (size_t i = 0; i < whole; i += 4) {
    const std::string_view group = std::string_view(text).substr(i, 4);
    // No group may follow a padded one.
    if (PaddingSeen)
      RaiseTableNotFound();
    if (group.find('=') != std::string_view::npos) {
      // Only the last group may be padded; decode it as such and refuse
      // anything but line breaks after it.
      DecodeLastGroup(group, out);
      PaddingSeen = true;
    } else {
      out += DecodeGroup(group[0], group[1], group[2], group[3]);
    }
  }
  const std::string_view rest = std::string_view(text).substr(whole);
  // A partial group after padding is refused too.
  if (PaddingSeen && !rest.empty())
    RaiseTableNotFound();
  CountCoded(buffered - rest.size());
  KeepBuffered(rest);
  if (!out.empty())
    OutputCodedData(out);
}

// All but the last 1 to 4 characters decode as plain groups, and the tail goes through
// DecodeLastGroup. With the kept "RA" and nothing new, 'R' (17) and 'A' (0) give the one byte 'D'.
void TIdBase64Decoder::CodeRemainder() {
  IsFinishing = true;
  if (Buffered().empty()) {
    // Cleared so the coder can decode another text after finishing.
    PaddingSeen = false;
    return;
  }
  const std::string text = WithoutLineBreaks(Buffered());
  if (PaddingSeen && !text.empty())
    RaiseTableNotFound();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t i = 0;
  for (; text.size() - i > 4; i += 4)
    out += DecodeGroup(text[i], text[i + 1], text[i + 2], text[i + 3]);
  DecodeLastGroup(std::string_view(text).substr(i), out);
  CountCoded(Buffered().size());
  KeepBuffered({});
  PaddingSeen = false;
  OutputCodedData(out);
}

// ---- TIdUUEncoder

TIdUUEncoder::TIdUUEncoder(TComponent* owner) : TId3To4Coder(owner) {
  // Uses the base version: the UU override would set SendTable and make the encoder write its
  // default table.
  TIdASCIICoder::AssignTable(kUUAlphabet);
  AppendLineBreak = true;
  ResizeBuffer(kUULineBytes);
}

// A table assigned from outside is written before the BEGIN line.
void TIdUUEncoder::AssignTable(std::string_view text) {
  TId3To4Coder::AssignTable(text);
  SendTable = true;
}

void TIdUUEncoder::Restart() {
  TId3To4Coder::Restart();
  HeaderPending = true;
}

// Writes "TABLE" and the two 32-character halves first when SendTable is set, then "BEGIN <mode>
// <name>", each as its own line.
void TIdUUEncoder::WriteBeginLine() {
  HeaderPending = false;
  if (SendTable) {
    OutputCodedData("TABLE");
    OutputCodedData(std::string_view(Alphabet()).substr(0, kTableHalf));
    OutputCodedData(std::string_view(Alphabet()).substr(kTableHalf));
  }
  std::string mode = std::to_string(FileMode);
  // Pads to three digits, so 7 becomes "007"; longer values are left as they are.
  mode.insert(0, mode.size() < 3 ? 3 - mode.size() : 0, '0');
  OutputCodedData("BEGIN " + mode + " " + TargetName);
}

// The bytes go in lines of at most min(ChunkSize, 63) bytes, each led by the table character at
// the line's byte count. Only the last line gets lastLineEnd, to which AppendLineBreak adds CR LF,
// so an empty line follows it.
void TIdUUEncoder::EncodeLines(std::string_view bytes, std::string_view lastLineEnd) {
  const size_t lineBytes = static_cast<size_t>(std::min(ChunkSize(), kUUMaxLineBytes));
  while (!bytes.empty()) {
    const std::string_view part = bytes.substr(0, lineBytes);
    bytes.remove_prefix(part.size());
    std::string line = Alphabet()[part.size()] + EncodeBytes(part);
    if (bytes.empty())
      line += lastLineEnd;
    OutputCodedData(line);
  }
}

// Everything buffered is coded; a short last line is allowed, so nothing is kept.
void TIdUUEncoder::CodeFullBuffer() {
  if (HeaderPending)
    WriteBeginLine();
  CountCoded(Buffered().size());
  EncodeLines(Buffered());
  KeepBuffered({});
}

void TIdUUEncoder::CodeRemainder() {
  IsFinishing = true;
  if (HeaderPending)
    WriteBeginLine();
  // With data left, the last data line, the end-of-data line and "END" are
  // each followed by an empty line; without, the two closing lines are not.
  const bool dataLeft = !Buffered().empty();
  CountCoded(Buffered().size());
  EncodeLines(Buffered(), dataLeft ? "\r\n" : "");
  KeepBuffered({});
  // The zero-count line that ends the data.
  OutputCodedData(std::string(1, Alphabet()[0]) + (dataLeft ? "\r\n" : ""));
  OutputCodedData(dataLeft ? "END\r\n" : "END");
  // The file is complete: further input starts a new one.
  HeaderPending = true;
}

// ---- TIdUUDecoder

TIdUUDecoder::TIdUUDecoder(TComponent* owner)
    : TId3To4Coder(owner), InitialChunkSize(kUUInitialChunkSize) {
  TIdASCIICoder::AssignTable(kUUAlphabet);
  // Begins by seeking a header through an 8-byte window.
  StartNextFile();
}

// Also forgets the mode and the collected errors.
void TIdUUDecoder::Restart() {
  TId3To4Coder::Restart();
  StartNextFile();
  Mode = 0;
  HasError = false;
  Errors.Clear();
}

// Returns to header state 0; the ResizeBuffer call empties the buffer, which Decode relies on
// having copied.
void TIdUUDecoder::StartNextFile() {
  HeaderPending = true;
  HeaderState = 0;
  SkipToLineEnd = false;
  ModeFieldOpen = false;
  ModeValid = false;
  AfterLastLine = false;
  Line.clear();
  DiscardLine = false;
  ResizeBuffer(kSeekWindow);
}

void TIdUUDecoder::AddError(const char* text) {
  HasError = true;
  Errors.Add(text);
}

// Besides recording the error, queues notification 48 with empty text.
void TIdUUDecoder::ModeError(const char* text) {
  AddError(text);
  OutputNotification(48, "");
}

size_t TIdUUDecoder::HeaderWindow() const {
  int window = kSeekWindow;
  if (HeaderState == 1 || HeaderState == 2)
    window = kTableWindow;
  else if (HeaderState == 5)
    window = kModeWindow;
  else if (HeaderState == 6)
    window = kNameWindow;
  // A smaller buffer set from outside makes a smaller window.
  return static_cast<size_t>(std::min(window, ChunkSize()));
}

// Returns the index after the first line end, with CR LF counted as one. When no line end is
// found, the whole window is consumed and, unless input has ended, SkipToLineEnd makes the next
// call continue skipping.
size_t TIdUUDecoder::SkipRestOfLine(std::string_view window, size_t from, bool inputEnded) {
  const size_t end = window.find_first_of("\r\n", from);
  if (end == std::string_view::npos) {
    SkipToLineEnd = !inputEnded;
    return window.size();
  }
  if (window[end] == '\r' && end + 1 < window.size() && window[end + 1] == '\n')
    return end + 2;
  return end + 1;
}

// Returns how many bytes of the window were used. States: 0 seeks TABLE or BEGIN, 1 and 2 read the
// table halves, 3 seeks BEGIN after a table, 5 reads the mode, 6 reads the name. Notifications: 41
// table, 42 begin, 43 begin missing, 47 mode, 5 name.
size_t TIdUUDecoder::ParseHeaderText(std::string_view window, bool inputEnded) {
  if (window.empty())
    return 0;
  if (SkipToLineEnd) {
    // Consumes through the first CR or LF only; the LF of a CR LF is left for the state that
    // follows.
    const size_t end = window.find_first_of("\r\n");
    if (end == std::string_view::npos)
      return window.size();
    SkipToLineEnd = false;
    return end + 1;
  }
  switch (HeaderState) {
  case 0:
  case 3: {
    // Empty lines between the table and BEGIN are skipped.
    if (HeaderState == 3 && IsLineEnd(window[0])) {
      size_t n = 0;
      while (n < window.size() && IsLineEnd(window[n]))
        ++n;
      return n;
    }
    const std::string upper = UpperCaseAscii(window);
    // After a table, only BEGIN is sought.
    size_t p = HeaderState == 0 ? upper.find("TABLE") : std::string::npos;
    if (p != std::string::npos) {
      OutputNotification(41, "");
      HeaderState = 1;
      ResizeBuffer(kTableWindow);
      return SkipRestOfLine(window, p + 5, inputEnded);
    }
    p = upper.find("BEGIN ");
    if (p != std::string::npos) {
      // Blanks after "BEGIN " are consumed as far as the window reaches.
      size_t used = p + 6;
      while (used < window.size() && IsBlank(window[used]))
        ++used;
      OutputNotification(42, "");
      HeaderState = 5;
      ResizeBuffer(kModeWindow);
      return used;
    }
    if (HeaderState == 3) {
      OutputNotification(43, "");
      AddError("No BEGIN statement followed a TABLE");
      HeaderState = 0; // seeks again in the same window
      return 0;
    }
    // At the end of input the window can hold no later keyword.
    if (inputEnded)
      return window.size();
    // With the full 8-byte window, a keyword starting at 0 or 1 would lie wholly inside it and
    // have been found. The next candidate is therefore sought from 2, so "xxxxxTAB" returns 5 and
    // the next window starts at "TAB".
    const size_t next = upper.find_first_of("TB", std::min<size_t>(2, upper.size()));
    return next == std::string::npos ? window.size() : next;
  }
  case 1:
  case 2: {
    // Leading line ends are skipped, and a half is at most 32 characters, up to the line end.
    size_t start = 0;
    while (start < window.size() && IsLineEnd(window[start]))
      ++start;
    if (start == window.size())
      return start;
    const size_t end = std::min(window.find_first_of("\r\n", start), window.size());
    const std::string_view half = window.substr(start, std::min(end - start, kTableHalf));
    if (HeaderState == 1) {
      // The first table line replaces the first 32 table characters.
      AssignTable(half);
      HeaderState = 2;
    } else {
      // The second line is joined to the first half already read.
      AssignTable(Alphabet().substr(0, kTableHalf) + std::string(half));
      HeaderState = 3;
      ResizeBuffer(kSeekWindow);
    }
    return SkipRestOfLine(window, start, inputEnded);
  }
  case 5: {
    // Blanks are consumed alone; the digits are read by the next call.
    size_t blanks = 0;
    while (blanks < window.size() && IsBlank(window[blanks]))
      ++blanks;
    if (blanks > 0)
      return blanks;
    // Counts up to three characters before a blank or line end. Fewer than three is an error, yet
    // the state still moves on to the name.
    size_t k = 0;
    while (k < window.size() && k < 3 && !IsBlank(window[k]) && !IsLineEnd(window[k]))
      ++k;
    HeaderState = 6;
    ResizeBuffer(kNameWindow);
    if (k < 3) {
      ModeError("Not enough chars for three-digit Privilege");
      return k;
    }
    const std::string_view digits = window.substr(0, 3);
    ModeFieldOpen = true;
    // Digits are read as decimal: "644" gives Mode 644 and notification 47 with "644".
    ModeValid =
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ModeValid) {
      Mode = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
      OutputNotification(47, digits);
    } else {
      ModeError("Privilege chars not numeric");
    }
    return 3;
  }
  default: { // 6: the file name
    size_t start = 0;
    // Characters still joined to the three mode characters, as in "6440", are skipped, and they
    // raise the error only when the mode had been valid.
    if (ModeFieldOpen) {
      while (start < window.size() && !IsBlank(window[start]) && !IsLineEnd(window[start]))
        ++start;
      if (start > 0 && ModeValid) {
        ModeValid = false;
        ModeError("Too many chars for three-digit Privilege");
      }
      // The mode text runs to the window's end, so more input is awaited.
      if (start == window.size() && !inputEnded)
        return start;
      ModeFieldOpen = false;
    }
    while (start < window.size() && IsBlank(window[start]))
      ++start;
    const size_t end = window.find_first_of("\r\n", start);
    if (end == std::string_view::npos && start == window.size() && !inputEnded)
      return start; // blanks only so far: the name follows
    const size_t nameEnd = end == std::string_view::npos ? window.size() : end;
    // Blanks inside the name are kept. With CR LF, the name stops at CR and the LF left over is
    // seen by DecodeData as an empty line, which it skips.
    TargetName = window.substr(start, nameEnd - start);
    // An over-long name line: its rest is not data.
    DiscardLine = end == std::string_view::npos && !inputEnded;
    OutputNotification(5, TargetName);
    HeaderPending = false;
    AfterLastLine = false;
    Line.clear();
    // Data lines are read in the larger chunk.
    ResizeBuffer(InitialChunkSize);
    return end == std::string_view::npos ? window.size() : end + 1;
  }
  }
}

// Requires a non-empty Line. Returns true once the file has ended: after the zero-count line, the
// next non-empty line is taken as the trailer, notification 45 is queued when it starts with END
// in any case, and a new header seek begins either way.
bool TIdUUDecoder::TakeLine() {
  if (AfterLastLine) {
    if (UpperCaseAscii(std::string_view(Line).substr(0, 3)) == "END")
      OutputNotification(45, "");
    StartNextFile();
    return true;
  }
  if (Line[0] == Alphabet()[0]) {
    // Notification 44 marks the zero-count line; the trailer is the next line.
    OutputNotification(44, "");
    AfterLastLine = true;
    return false;
  }
  // 'M' has index 45 in the UU table: 15 groups, so the line needs 61 characters.
  const size_t count = static_cast<size_t>(AlphabetIndex(Line[0]));
  const size_t groups = (count + 2) / 3;
  // A line too short for its count lacks characters of the alphabet.
  if (Line.size() < 1 + 4 * groups)
    RaiseTableNotFound();
  std::string bytes;
  bytes.reserve(groups * 3);
  for (size_t i = 1; i < 1 + 4 * groups; i += 4)
    bytes += DecodeGroup(Line[i], Line[i + 1], Line[i + 2], Line[i + 3]);
  // Drops the zero bytes of a partial last group; characters beyond the groups are ignored.
  bytes.resize(count);
  OutputCodedData(bytes);
  return false;
}

// Collects characters into Line, dropping any past 85, and takes the line at each line end. It
// stops right after the line that ends a file, so the rest goes back to header parsing.
size_t TIdUUDecoder::DecodeData(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsLineEnd(c)) {
      // Empty lines are skipped: the trailer may separate its lines by them.
      const bool take = !DiscardLine && !Line.empty();
      DiscardLine = false;
      if (take) {
        const bool ended = TakeLine();
        Line.clear();
        if (ended)
          return i + 1;
      }
    } else if (!DiscardLine && Line.size() < kUUMaxLineChars) {
      Line += c;
    }
  }
  return text.size();
}

void TIdUUDecoder::Decode(bool inputEnded) {
  // The buffer is copied and emptied first, since header steps call ResizeBuffer, which empties
  // it. The unused tail is put back at the end.
  const std::string text(Buffered());
  KeepBuffered({});
  size_t pos = 0;
  while (pos < text.size()) {
    if (!HeaderPending) {
      pos += DecodeData(std::string_view(text).substr(pos));
      continue;
    }
    const size_t window = HeaderWindow();
    const size_t left = text.size() - pos;
    // What is kept is shorter than the window, so it fits the buffer.
    if (left < window && !inputEnded)
      break; // waits in the buffer for a full window
    const int state = HeaderState;
    // A short window only reaches the parser when input has ended, so the flag means that this is
    // the final window.
    const size_t used =
        ParseHeaderText(std::string_view(text).substr(pos, std::min(window, left)), left < window);
    // Every call consumes bytes or moves to another state; never stall.
    pos += used == 0 && state == HeaderState && HeaderPending ? 1 : used;
  }
  CountCoded(pos);
  KeepBuffered(std::string_view(text).substr(pos));
}

void TIdUUDecoder::CodeFullBuffer() { Decode(false); }

// A last line without a line end is still taken.
void TIdUUDecoder::CodeRemainder() {
  IsFinishing = true;
  Decode(true);
  if (HeaderPending)
    return;
  if (!DiscardLine && !Line.empty()) {
    const bool ended = TakeLine();
    Line.clear();
    if (ended)
      return;
  }
  // Recorded when the zero-count line never came.
  if (!AfterLastLine)
    AddError(" Data ended without an END statment");
}

// ---- TIdXXEncoder, TIdXXDecoder

TIdXXEncoder::TIdXXEncoder(TComponent* owner) : TIdUUEncoder(owner) {
  // The plain assignment on purpose: the UU override would also mark the table to be sent.
  TIdASCIICoder::AssignTable(kXXAlphabet); // NOLINT(bugprone-parent-virtual-call)
}

TIdXXDecoder::TIdXXDecoder(TComponent* owner) : TIdUUDecoder(owner) {
  // Only the table differs from the UU decoder.
  TIdASCIICoder::AssignTable(kXXAlphabet);
}
