// Base64, UU and XX coders: tables of cases, the RFC 4648 vectors, streaming
// of any length in any chunking, and comparison with the host's base64 and
// uuencode tool.
#include "http/IdCoder3To4.h"
#include "net/IdException.h"
#include "tests/http/CoderTestUtil.h"
#include "tests/http/CoderTool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace std::string_literals;

namespace {

// Decodes the way the HTTP server decodes Basic credentials.
std::string DecodeBase64(std::string_view text, size_t piece = 0, int chunkSize = 0) {
  // Builds the decoder the way the HTTP server decodes Basic credentials. The null owner leaves
  // the stack object to be destroyed at scope end. A chunkSize of zero keeps the decoder's default
  // buffer. Other values go through ResizeBuffer, which raises sizes that are too small to a
  // workable minimum.
  TIdBase64Decoder decoder(nullptr);
  // With a line break appended, every decoded run would end in "\r\n" (as the DeliverByEvent test
  // shows for coded data), and the byte comparisons below would fail.
  decoder.AppendLineBreak = false;
  // Keeps output in the queue, where RunCoder collects it. With delivery by event the queue is
  // bypassed, and output with no handler is lost.
  decoder.DeliverByEvent = false;
  // Restart clears any buffered input and the finishing state, so the settings above apply from an
  // empty start.
  decoder.Restart();
  if (chunkSize > 0)
    decoder.ResizeBuffer(chunkSize);
  // Only the coded data is returned; notifications collected by RunCoder are ignored here.
  return RunCoder(decoder, text, piece).data;
}

// Relies on the encoder's default of no line break, so "a" encodes to exactly "YQ==" and "abc" to
// "YWJj".
std::string EncodeBase64(std::string_view bytes, size_t piece = 0, int chunkSize = 0) {
  TIdBase64Encoder encoder;
  if (chunkSize > 0)
    encoder.ResizeBuffer(chunkSize);
  return RunCoder(encoder, bytes, piece).data;
}

// "ok:<bytes>" or "raises", for comparing outcomes.
std::string DecodeOutcome(std::string_view text, size_t piece = 0, int chunkSize = 0) {
  // Folding an exception into the string "raises" lets one EXPECT_EQ compare success and failure,
  // including across different chunkings. Only EIdTableNotFound is caught; any other exception
  // escapes and fails the test.
  try {
    return "ok:" + DecodeBase64(text, piece, chunkSize);
  } catch (const EIdTableNotFound& e) {
    // Pins the exact message text, so a changed message fails every raising case.
    EXPECT_EQ(e.Message, "Eintrag in der Codiertabelle nicht gefunden.");
    return "raises";
  }
}

// Appends breakText after every slice, the last one included. With width 4 and break "\n",
// "abcdefghij" becomes "abcd\nefgh\nij\n". Empty text stays empty.
std::string WithLineBreaks(const std::string& text, size_t width, const std::string& breakText) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += width)
    out += text.substr(at, width) + breakText;
  return out;
}

} // namespace

// ---- group coding and alphabets

TEST(Id3To4Coder, GroupCodingAndAlphabetIndex) {
  // The index checks show the standard order: 'A' is 0 and '/' is 63.
  TIdBase64Encoder coder;
  EXPECT_EQ(coder.AlphabetLength(), 64);
  EXPECT_TRUE(coder.TakesTargetName());
  EXPECT_EQ(coder.AlphabetIndex('A'), 0);
  EXPECT_EQ(coder.AlphabetIndex('/'), 63);
  // Worked: 0x61 0x62 0x63 is 011000 010110 001001 100011, which gives the indices 24, 22, 9 and
  // 35, that is 'Y', 'W', 'J' and 'j'.
  EXPECT_EQ(coder.EncodeGroup('a', 'b', 'c'), "YWJj");
  // Three 0xff bytes give index 63 four times, so every character is '/'.
  EXPECT_EQ(coder.EncodeGroup(0xff, 0xff, 0xff), "////");
  EXPECT_EQ(coder.DecodeGroup('Y', 'W', 'J', 'j'), "abc");
  EXPECT_EQ(coder.DecodeGroup('/', '/', '/', '/'), "\xff\xff\xff");
  // The padding character, blank, NUL, 0xff and '-' are all outside the alphabet. Both the single
  // lookup and a group containing one of them must throw.
  for (char c : {'=', ' ', '\0', '\xff', '-'}) {
    EXPECT_THROW(coder.AlphabetIndex(c), EIdTableNotFound) << int(c);
    EXPECT_THROW(coder.DecodeGroup('Y', 'W', 'J', c), EIdTableNotFound) << int(c);
  }
}

// AssignTable overwrites only as many leading entries as it is given. Three characters change
// positions 0 to 2 and keep the rest of the default, while 70 characters are cut to 64. The length
// therefore stays 64.
TEST(Id3To4Coder, AssignTableKeepsTheAlphabetLength) {
  TIdBase64Decoder coder;
  coder.AssignTable("ZYX");
  EXPECT_EQ(coder.Alphabet(), "ZYXDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // 'Z' now sits at both 0 and 25, and the lookup returns the lower index.
  EXPECT_EQ(coder.AlphabetIndex('Z'), 0) << "the first occurrence counts";
  coder.AssignTable(std::string(70, '*'));
  EXPECT_EQ(coder.Alphabet(), std::string(64, '*'));
  // Default alphabets of the UU and XX coders. Later cases build their table input from these
  // strings.
  TIdUUDecoder uu;
  EXPECT_EQ(uu.Alphabet(), "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_");
  TIdXXEncoder xx;
  EXPECT_EQ(xx.Alphabet(), "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

// ---- Base64

TEST(Base64, Rfc4648Vectors) {
  // Each pair is checked in both directions; the empty input must encode and decode to the empty
  // string.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(EncodeBase64(plain), coded) << plain;
    EXPECT_EQ(DecodeBase64(coded), plain) << coded;
  }
}

TEST(Base64Encoder, ShortInputsAndLineBreak) {
  EXPECT_EQ(EncodeBase64("a"), "YQ==");
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  EXPECT_EQ(EncodeBase64("abc"), "YWJj");
  TIdBase64Encoder encoder;
  // A fresh encoder given no input emits no entry at all, not even an empty padded group.
  EXPECT_EQ(encoder.FinishInput(), "") << "empty input emits nothing";
  EXPECT_TRUE(encoder.OutputQueue().empty());
  // The "0;" prefix marks a coded-data entry in the queue. The counts show that CodedByteCount
  // follows the 3 source bytes, while OutputByteCount counts 4 characters plus the 2-byte line
  // break, 6 in all.
  encoder.Restart();
  encoder.AppendLineBreak = true;
  encoder.FeedText("abc");
  EXPECT_EQ(encoder.FinishInput(), "0;YWJj\r\n");
  EXPECT_EQ(encoder.InputByteCount(), 3u);
  EXPECT_EQ(encoder.CodedByteCount(), 3u);
  EXPECT_EQ(encoder.OutputByteCount(), 6u);
}

// One decoder input with its expected outcome, used both alone and under every chunking below.
struct DecodeCase {
  std::string text;
  std::string bytes; // expected result; ignored when raises
  bool raises;
};

// Line breaks are skipped anywhere and padding is optional. Blanks, tabs, foreign bytes, a lone
// character after a full group and data after a padded group all raise. Worked "YR": indices 24
// and 17 give 011000 010001, which yields 0x61 and the leftover 0001 shifted into 0x10.
const DecodeCase kDecodeCases[] = {
    {"dXOdmcazLCVlf29zKA==", "user:password", false},
    {"dXNlcjpwYXNzd29yZA", "user:password", false},
    {"YWU=", "ae", false},
    {"YWI", "ab", false},
    {"YQ", "a", false},
    {"YR", "a\x10", false}, // leftover low bits give a second byte
    {"YWJj", "abc", false},
    {"YWJj====", "abc", false},
    {"YWJjYQ=", "abca", false},
    {"YWJj\r\nZGVm", "abcdef", false},
    {"YW\rJjZG\rVm", "abcdef", false},
    {"YW\nJj\nZGVm\n", "abcdef", false},
    {"\r\n\r\n", "", false},
    {"", "", false},
    {"====", "", false},
    {"=", "", false},
    {"YWJjZ", "", true}, // one character after a full group
    {"Y", "", true},
    {"YQ==YQ==", "", true},
    {"YQ===", "", true},
    {"YW Jj", "", true},
    {"YWJj ", "", true},
    {"YW\tJj", "", true},
    {"YWJj\xff", "", true},
    {"Y=Jj", "", true},
    {"YWJ-", "", true},
    {"A\0AA"s, "", true},
};

// For raising cases the bytes field is ignored and only "raises" is expected.
TEST(Base64Decoder, EdgeCases) {
  for (const DecodeCase& c : kDecodeCases) {
    if (c.raises)
      EXPECT_EQ(DecodeOutcome(c.text), "raises") << c.text;
    else
      EXPECT_EQ(DecodeOutcome(c.text), "ok:" + c.bytes) << c.text;
  }
}

// The reference outcome comes from the default buffer and whole-text feeding. Each chunk size from
// 1 to 9 and piece size from 0 to 3 must then give the same bytes or the same exception. Sizes
// below one group are raised to a minimum, as a later test shows.
TEST(Base64Decoder, SameOutcomeForEveryChunkSizeAndSplit) {
  // Small buffers force the streaming step onto every case, split anywhere.
  for (const DecodeCase& c : kDecodeCases) {
    const std::string expected = DecodeOutcome(c.text);
    for (int chunk = 1; chunk <= 9; ++chunk)
      for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}})
        EXPECT_EQ(DecodeOutcome(c.text, piece, chunk), expected)
            << c.text << " chunk " << chunk << " piece " << piece;
  }
}

// The non-ASCII bytes check that any byte value survives. Cutting at every length covers all three
// remainders modulo 3, and each result is decoded both with its padding and without it.
TEST(Base64Decoder, CredentialsWithOrWithoutPadding) {
  const std::string credentials = "Aladdin:open sesame \xe4\xf6\xfc:x"; // any bytes
  for (size_t cut = 0; cut <= credentials.size(); ++cut) {
    const std::string plain = credentials.substr(0, cut);
    const std::string coded = EncodeBase64(plain);
    EXPECT_EQ(DecodeBase64(coded), plain) << coded;
    std::string bare = coded;
    while (!bare.empty() && bare.back() == '=')
      bare.pop_back();
    EXPECT_EQ(DecodeBase64(bare), plain) << bare;
  }
}

// The fixed seed makes the random data, and so any failure, reproducible. The sizes sit on and
// around multiples of 4096 and include the short lengths that need padding.
TEST(Base64, StreamingMatchesOneShotForAnyLengthAndChunking) {
  std::mt19937 rng(4711);
  for (size_t size : {0, 1, 2, 3, 4094, 4095, 4096, 4097, 4098, 8191, 8192, 8193, 12289, 20000}) {
    const std::string bytes = RandomBytes(rng, size);
    // One buffer large enough for everything gives the reference encoding.
    const std::string reference = EncodeBase64(bytes, 0, static_cast<int>(size) + 16);
    // Worked: 4097 bytes give (4097 + 2) / 3 = 1366 groups, that is 5464 characters.
    ASSERT_EQ(reference.size(), (size + 2) / 3 * 4);
    for (size_t piece : {0, 1, 7, 4096, 5000}) {
      EXPECT_EQ(EncodeBase64(bytes, piece), reference) << size << "/" << piece;
      EXPECT_EQ(DecodeBase64(reference, piece), bytes) << size << "/" << piece;
    }
    // Lines of 76 characters, with each of the three break styles, fed in pieces of 333 so that
    // breaks fall across feed boundaries.
    for (const char* lineBreak : {"\r\n", "\n", "\r"})
      EXPECT_EQ(DecodeBase64(WithLineBreaks(reference, 76, lineBreak), 333), bytes) << size;
  }
}

TEST(Base64Decoder, PaddingNearTheBufferEnd) {
  std::mt19937 rng(99);
  // Encoded lengths from 4060 to 4124: the padding falls just before, on and
  // after the end of the first 4096-byte buffer; line breaks may follow.
  for (size_t size = 3045; size <= 3093; ++size) {
    const std::string bytes = RandomBytes(rng, size);
    const std::string coded = EncodeBase64(bytes);
    // Trailing line breaks after the padding must be accepted, whether they fit in the same buffer
    // or spill into a later one.
    EXPECT_EQ(DecodeBase64(coded + "\r\n\r\n\r\n"), bytes) << size;
    EXPECT_EQ(DecodeBase64(coded + std::string(40, '\n')), bytes) << size;
  }
}

// The 6000 random bytes encode to 8000 characters. A padded group followed by more data must raise
// when it sits at the start, after 4000 characters, or before a line break and 5000 characters.
// The check therefore holds across buffer boundaries.
TEST(Base64Decoder, PaddingFollowedByMoreDataRaisesAtAnyLength) {
  std::mt19937 rng(5);
  const std::string more = EncodeBase64(RandomBytes(rng, 6000));
  EXPECT_EQ(DecodeOutcome("YQ==" + more), "raises");
  EXPECT_EQ(DecodeOutcome(more.substr(0, 4000) + "YQ==" + more), "raises");
  EXPECT_EQ(DecodeOutcome("YQ==\r\n" + more.substr(0, 5000)), "raises");
}

// The encoder's minimum is one 3-byte source group and the decoder's is one 4-character group.
// Feeding one byte at a time then still produces the full 16-character result, padding included,
// for the 11 bytes.
TEST(Base64, TooSmallBuffersAreRaisedToAWorkableSize) {
  TIdBase64Encoder encoder;
  encoder.ResizeBuffer(1);
  EXPECT_EQ(encoder.ChunkSize(), 3);
  TIdBase64Decoder decoder;
  decoder.ResizeBuffer(0);
  EXPECT_EQ(decoder.ChunkSize(), 4);
  EXPECT_EQ(RunCoder(encoder, "hello world", 1).data, "aGVsbG8gd29ybGQ=");
  EXPECT_EQ(RunCoder(decoder, "aGVsbG8gd29ybGQ=", 1).data, "hello world");
}

// ---- UU and XX decoders

namespace {

// notes holds each queue notification as "code;text", errors holds the decoder's error list in
// order, and xx selects the XX decoder.
struct UUCase {
  const char* name;
  std::string input;
  std::string data;
  std::vector<std::string> notes;
  std::vector<std::string> errors;
  std::string targetName;
  bool xx = false;
};

// The notifications expected for one complete file named cat.txt with mode 644.
const std::vector<std::string> kCatNotes = {"42;", "47;644", "5;cat.txt", "44;", "45;"};

// Splits a 64-character alphabet into two 32-character lines, each followed by lineBreak, as a
// table block is laid out in these cases.
std::string Halves(const std::string& alphabet, const char* lineBreak) {
  return alphabet.substr(0, 32) + lineBreak + alphabet.substr(32) + lineBreak;
}

// The alphabets are taken from fresh decoders, so the table cases follow the coders' defaults.
// Error texts are compared verbatim, leading blank included. With two files the data is joined and
// TargetName ends as the last name. A 300-character name is kept to 254. A table block lets the UU
// decoder read XX-coded data.
std::vector<UUCase> UUCases() {
  const std::string uu = TIdUUDecoder().Alphabet();
  const std::string xx = TIdXXDecoder().Alphabet();
  std::vector<UUCase> cases = {
      {"plain", "begin 644 cat.txt\n#0V%T\n`\nend\n", "Cat", kCatNotes, {}, "cat.txt"},
      {"crlf and empty lines",
       "begin 644 cat.txt\r\n#0V%T\r\n\r\n`\r\n\r\nend\r\n\r\n",
       "Cat",
       kCatNotes,
       {},
       "cat.txt"},
      {"mail around it",
       "From: someone\r\nSubject: the file\r\n\r\nbegin 644 cat.txt\r\n#0V%T\r\n`\r\nend\r\n-- "
       "\r\nBye\r\n",
       "Cat",
       kCatNotes,
       {},
       "cat.txt"},
      {"upper case", "BEGIN 644 cat.txt\n#0V%T\n`\nEND\n", "Cat", kCatNotes, {}, "cat.txt"},
      {"no end line",
       "begin 644 cat.txt\n#0V%T\n",
       "Cat",
       {"42;", "47;644", "5;cat.txt"},
       {" Data ended without an END statment"},
       "cat.txt"},
      {"input ends after the last line",
       "begin 644 cat.txt\n#0V%T\n`\n",
       "Cat",
       {"42;", "47;644", "5;cat.txt", "44;"},
       {},
       "cat.txt"},
      {"other text instead of end",
       "begin 644 cat.txt\n#0V%T\n`\nfin\n",
       "Cat",
       {"42;", "47;644", "5;cat.txt", "44;"},
       {},
       "cat.txt"},
      {"mode not numeric",
       "begin 6a4 cat.txt\n#0V%T\n`\nend\n",
       "Cat",
       {"42;", "48;", "5;cat.txt", "44;", "45;"},
       {"Privilege chars not numeric"},
       "cat.txt"},
      {"mode too short",
       "begin 64 cat.txt\n#0V%T\n`\nend\n",
       "Cat",
       {"42;", "48;", "5;cat.txt", "44;", "45;"},
       {"Not enough chars for three-digit Privilege"},
       "cat.txt"},
      {"mode too long",
       "begin 6444 cat.txt\n#0V%T\n`\nend\n",
       "Cat",
       {"42;", "47;644", "48;", "5;cat.txt", "44;", "45;"},
       {"Too many chars for three-digit Privilege"},
       "cat.txt"},
      {"two files",
       "begin 644 a\n#0V%T\n`\nend\nbegin 600 b\n!80``\n`\nend\n",
       "Cata",
       {"42;", "47;644", "5;a", "44;", "45;", "42;", "47;600", "5;b", "44;", "45;"},
       {},
       "b"},
      {"no header", "hello world\nM0V%T\nbegi\n", "", {}, {}, ""},
      {"name ends the input",
       "begin 644 name",
       "",
       {"42;", "47;644", "5;name"},
       {" Data ended without an END statment"},
       "name"},
      {"over-long name",
       "begin 644 " + std::string(300, 'n') + "\n#0V%T\n`\nend\n",
       "Cat",
       {"42;", "47;644", "5;" + std::string(254, 'n'), "44;", "45;"},
       {},
       std::string(254, 'n')},
      {"table without begin",
       "table\r\n" + Halves(uu, "\r\n") + "hello\r\n",
       "",
       {"41;", "43;"},
       {"No BEGIN statement followed a TABLE"},
       ""},
      {"table read by the uu decoder",
       "table\n" + Halves(xx, "\n") + "\nbegin 644 cat.txt\n1Eq3o\n+\nend\n",
       "Cat",
       {"41;", "42;", "47;644", "5;cat.txt", "44;", "45;"},
       {},
       "cat.txt"},
  };
  // Built apart so that xx can be set after aggregate initialisation leaves it false.
  UUCase xxCat{"xx", "begin 644 cat.txt\n1Eq3o\n+\nend\n", "Cat", kCatNotes, {}, "cat.txt"};
  xxCat.xx = true;
  cases.push_back(xxCat);
  return cases;
}

// A fresh decoder of the chosen kind is made for every run, so no state carries from one run to
// the next. The error flag must be set exactly when the error list is non-empty.
void ExpectDecodes(const UUCase& c, const std::string& how,
                   const std::function<CoderRun(TIdUUDecoder&)>& run) {
  std::unique_ptr<TIdUUDecoder> decoder =
      c.xx ? std::make_unique<TIdXXDecoder>() : std::make_unique<TIdUUDecoder>();
  const CoderRun result = run(*decoder);
  EXPECT_EQ(result.data, c.data) << c.name << how;
  EXPECT_EQ(result.notes, c.notes) << c.name << how;
  // Copied into a vector so the list can be compared with the expected strings.
  const std::vector<std::string> errors(decoder->ErrorList().begin(), decoder->ErrorList().end());
  EXPECT_EQ(errors, c.errors) << c.name << how;
  EXPECT_EQ(decoder->ErrorFlag(), !c.errors.empty()) << c.name << how;
  EXPECT_EQ(decoder->TargetName, c.targetName) << c.name << how;
}

} // namespace

// Every case runs whole and in pieces of 1 and 5. It also runs split once at every byte, including
// empty first and last feeds, and each variant must give identical data, notes, errors and name.
TEST(UUDecoder, HeaderDataAndTrailerCases) {
  for (const UUCase& c : UUCases()) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{5}})
      ExpectDecodes(c, " piece " + std::to_string(piece),
                    [&](TIdUUDecoder& d) { return RunCoder(d, c.input, piece); });
    // Split once at every byte.
    for (size_t at = 0; at <= c.input.size(); ++at)
      ExpectDecodes(c, " split " + std::to_string(at), [&](TIdUUDecoder& d) {
        // FeedText and FinishInput each return one queue entry. Draining after every step collects
        // whatever else they left queued, before the next feed adds more.
        CoderRun run;
        CollectEntry(d.FeedText(std::string_view(c.input).substr(0, at)), run);
        DrainQueue(d, run);
        CollectEntry(d.FeedText(std::string_view(c.input).substr(at)), run);
        DrainQueue(d, run);
        CollectEntry(d.FinishInput(), run);
        DrainQueue(d, run);
        return run;
      });
  }
}

TEST(UUDecoder, ModeAndRestart) {
  TIdUUDecoder decoder;
  // The decoder hunts for the header in windows of 8 bytes, and after an end line it returns to
  // that window size.
  EXPECT_EQ(decoder.ChunkSize(), 8) << "seeks the header in windows of 8 bytes";
  RunCoder(decoder, "begin 755 x\n!80``\n`\nend\n");
  EXPECT_EQ(decoder.Privilege(), 755);
  EXPECT_EQ(decoder.ChunkSize(), 8) << "looks for the next header after end";
  // A two-digit mode records an error rather than throwing. Restart then clears the flag, the list
  // and the mode, so the next input decodes normally.
  RunCoder(decoder, "begin 64 y\n");
  EXPECT_TRUE(decoder.ErrorFlag());
  decoder.Restart();
  EXPECT_FALSE(decoder.ErrorFlag());
  EXPECT_EQ(decoder.ErrorList().Count(), 0);
  EXPECT_EQ(decoder.Privilege(), 0);
  EXPECT_EQ(RunCoder(decoder, "begin 644 z\n!80``\n`\nend\n").data, "a");
}

// Unlike header problems, malformed data lines throw EIdTableNotFound instead of adding to the
// error list.
TEST(UUDecoder, BadDataLinesRaise) {
  const char* inputs[] = {
      "begin 644 x\n#0 %T\n`\nend\n", // blank inside a group
      "begin 644 x\nM0V%T\n",         // line shorter than its count says
      "begin 644 x\n~abc\n",          // count character outside the alphabet
  };
  for (const char* input : inputs) {
    TIdUUDecoder decoder;
    EXPECT_THROW(RunCoder(decoder, input), EIdTableNotFound) << input;
  }
}

TEST(UUDecoder, ManyNotificationsFromHostileInputStayLinear) {
  // Every "table" header without a begin line yields two notifications; the
  // queue must drain in linear time.
  std::string input;
  // Each block yields two notifications and one error, so 20000 blocks give 40000 notes and 20000
  // errors. The input is fed in pieces of 4096.
  for (int i = 0; i < 20000; ++i)
    input += "table\nx\ny\nzz\n";
  TIdUUDecoder decoder;
  CoderRun run = RunCoder(decoder, input, 4096);
  EXPECT_EQ(run.notes.size(), 40000u);
  EXPECT_EQ(decoder.ErrorList().Count(), 20000);
}

// ---- UU and XX encoders

TEST(UUEncoder, WritesHeaderLinesAndTrailer) {
  // The encoder writes an upper-case header with mode 644 and CRLF breaks, and an empty line
  // follows each data line and the zero-count line. Empty input gives only the header, the count
  // line and the trailer. XX output has the same layout with its own alphabet.
  TIdUUEncoder uu;
  uu.TargetName = "cat.txt";
  EXPECT_EQ(RunCoder(uu, "Cat").data, "BEGIN 644 cat.txt\r\n#0V%T\r\n\r\n`\r\n\r\nEND\r\n\r\n");
  uu.Restart();
  EXPECT_EQ(RunCoder(uu, "").data, "BEGIN 644 cat.txt\r\n`\r\nEND\r\n");
  TIdXXEncoder xx;
  xx.TargetName = "cat.txt";
  EXPECT_EQ(RunCoder(xx, "Cat").data, "BEGIN 644 cat.txt\r\n1Eq3o\r\n\r\n+\r\n\r\nEND\r\n\r\n");
}

// 130 bytes fill two 61-byte lines and leave 8. Each full line starts with ']' (index 61), holds
// 20 groups of three bytes and ends with the last byte in a group of its own. The short line
// starts with '(' (index 8).
TEST(UUEncoder, OneLinePerBufferOf61Bytes) {
  TIdUUEncoder uu;
  EXPECT_EQ(uu.ChunkSize(), 61);
  EXPECT_TRUE(uu.AppendLineBreak);
  std::string bytes(130, 'q');
  TStringList lines;
  lines.SetText(RunCoder(uu, bytes, 17).data);
  ASSERT_EQ(lines.Count(), 9); // the closing lines are each followed by an empty one
  std::string full = "]";
  for (int i = 0; i < 20; ++i)
    full += "<7%Q";
  full += "<0``"; // the last byte of the line in a group of its own
  EXPECT_EQ(lines[1], full);
  EXPECT_EQ(lines[2], full);
  EXPECT_EQ(lines[3], "(<7%Q<7%Q<7$`");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "`");
  EXPECT_EQ(lines[7], "END");
}

TEST(UUEncoder, AssignedTableIsSentAndRead) {
  // A shuffled alphabet without blanks or line breaks.
  std::string table;
  // 37 is coprime to 64, so (c * 37) % 64 visits every value once. The table is a permutation of
  // '0' to 'o' with no blanks or breaks; for example c = 1 gives '0' + 37, which is 'U'.
  for (int c = 0; c < 64; ++c)
    table += static_cast<char>('0' + (c * 37) % 64);
  TIdUUEncoder encoder;
  encoder.AssignTable(table);
  encoder.TargetName = "t.bin";
  std::mt19937 rng(3);
  const std::string bytes = RandomBytes(rng, 500);
  const std::string coded = RunCoder(encoder, bytes).data;
  // An assigned table is sent in a TABLE block first. The decoder, fed in pieces of 13, reads that
  // block, adopts the alphabet and reports the table with one extra leading notification.
  EXPECT_EQ(coded.substr(0, 7), "TABLE\r\n");
  TIdUUDecoder decoder;
  const CoderRun run = RunCoder(decoder, coded, 13);
  EXPECT_EQ(run.data, bytes);
  EXPECT_EQ(run.notes, (std::vector<std::string>{"41;", "42;", "47;644", "5;t.bin", "44;", "45;"}));
  EXPECT_EQ(decoder.Alphabet(), table);
}

// Round trips for both kinds over sizes around the 61-byte line and the 4096 boundary. Fresh
// coders are made for each piece size, so no state carries over, and the target name must arrive
// unchanged.
TEST(UUAndXX, RoundTripAnyLengthAndChunking) {
  std::mt19937 rng(11);
  for (bool xx : {false, true}) {
    for (size_t size : {0, 1, 2, 3, 60, 61, 62, 122, 4095, 4096, 4097, 9000}) {
      const std::string bytes = RandomBytes(rng, size);
      for (size_t piece : {0, 1, 100, 5000}) {
        std::unique_ptr<TIdUUEncoder> encoder =
            xx ? std::make_unique<TIdXXEncoder>() : std::make_unique<TIdUUEncoder>();
        std::unique_ptr<TIdUUDecoder> decoder =
            xx ? std::make_unique<TIdXXDecoder>() : std::make_unique<TIdUUDecoder>();
        encoder->TargetName = "f.bin";
        const CoderRun run = RunCoder(*decoder, RunCoder(*encoder, bytes, piece).data, piece);
        EXPECT_EQ(run.data, bytes) << xx << " " << size << "/" << piece;
        EXPECT_EQ(run.notes.back(), "45;");
        EXPECT_FALSE(decoder->ErrorFlag());
        EXPECT_EQ(decoder->TargetName, "f.bin");
      }
    }
  }
}

// ---- comparison with the host's tools

namespace {

class HostToolTest : public ::testing::Test {
protected:
  // Two random numbers give each test its own directory, so parallel runs do not share files.
  void SetUp() override {
    std::random_device seed;
    Dir = std::filesystem::temp_directory_path() /
          ("kv-coder-" + std::to_string(seed()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(Dir);
  }
  // Removal errors are ignored, so a failed cleanup does not fail the test.
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  // Single quotes keep a path with blanks as one shell word in the commands below.
  std::string Path(const char* name) const { return "'" + (Dir / name).string() + "'"; }

  // Binary mode writes bytes unchanged, and truncation replaces the previous round's file.
  void Write(const char* name, const std::string& bytes) const {
    std::ofstream out(Dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::string Read(const char* name) const {
    std::ifstream in(Dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The fixed sizes cover empty input, the 45-byte lines of uuencode and the boundaries near 4096.
  // The twelve random sizes come from the test's seeded generator, so the list repeats from run to
  // run.
  static std::vector<size_t> Sizes(std::mt19937& rng) {
    std::vector<size_t> sizes = {0, 1, 2, 3, 44, 45, 46, 61, 4095, 4096, 4097, 12288, 20000};
    std::uniform_int_distribution<size_t> size(0, 20000);
    for (int i = 0; i < 12; ++i)
      sizes.push_back(size(rng));
    return sizes;
  }

  std::filesystem::path Dir;
};

} // namespace

// Three directions are checked: the tool decodes our output written in pieces of 1000, and we
// decode the tool's unwrapped output and its default wrapped output in pieces of 777.
TEST_F(HostToolTest, Base64AgainstTheBase64Command) {
  if (RunTool("base64 --version") != 0)
    GTEST_SKIP() << "no base64 command on this host";
  std::mt19937 rng(20020611);
  for (size_t size : Sizes(rng)) {
    const std::string bytes = RandomBytes(rng, size);
    Write("raw", bytes);
    Write("ours.b64", EncodeBase64(bytes, 1000));
    ASSERT_EQ(RunTool("base64 -d " + Path("ours.b64") + " > " + Path("back")), 0) << size;
    EXPECT_EQ(Read("back"), bytes) << size;
    ASSERT_EQ(RunTool("base64 -w0 " + Path("raw") + " > " + Path("theirs.b64")), 0);
    EXPECT_EQ(DecodeBase64(Read("theirs.b64")), bytes) << size;
    ASSERT_EQ(RunTool("base64 " + Path("raw") + " > " + Path("wrapped.b64")), 0);
    EXPECT_EQ(DecodeBase64(Read("wrapped.b64"), 777), bytes) << size;
  }
}

// The permissions are set to 0644 so that uuencode writes mode 644, which the expected notes pin.
// "data.bin" is the name the tool puts in the header.
TEST_F(HostToolTest, UUDecoderReadsUuencodeOutput) {
  if (RunTool("uuencode --version") != 0)
    GTEST_SKIP() << "no uuencode command on this host";
  std::mt19937 rng(1775);
  for (size_t size : Sizes(rng)) {
    const std::string bytes = RandomBytes(rng, size);
    Write("raw", bytes);
    std::filesystem::permissions(Dir / "raw", std::filesystem::perms(0644));
    ASSERT_EQ(RunTool("uuencode " + Path("raw") + " data.bin > " + Path("raw.uu")), 0);
    for (size_t piece : {0, 1, 999}) {
      TIdUUDecoder decoder;
      const CoderRun run = RunCoder(decoder, Read("raw.uu"), piece);
      EXPECT_EQ(run.data, bytes) << size << "/" << piece;
      EXPECT_EQ(run.notes, (std::vector<std::string>{"42;", "47;644", "5;data.bin", "44;", "45;"}));
      EXPECT_FALSE(decoder.ErrorFlag());
    }
  }
}
