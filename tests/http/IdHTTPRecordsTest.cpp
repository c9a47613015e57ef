// Tests of the status table, parameter decoding, identifiers, credentials and
// millisecond differences of the HTTP records unit.
#include "http/IdHTTPRecords.h"

#include "net/IdException.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Copies the list into a vector so gtest can compare it with a braced expected list and print both
// sides when they differ.
std::vector<std::string> Lines(const TStringList& list) { return {list.begin(), list.end()}; }

TEST(HTTPStatusText, TableAndUnknownCodes) {
  // Codes with a table entry map to their own text. All others share one fallback text, including
  // 402 (which falls between entries), zero and a negative code. Each non-ASCII byte sits in a
  // literal of its own, so a following letter such as c or b is not read as more hex digits of the
  // escape.
  const std::pair<int32_t, const char*> cases[] = {
      {200, "OK"},
      {201, "Erstellt"},
      {204, "Kein Inhalt"},
      {205, "Inhalt zur"
            "\xfc"
            "cksetzen"},
      {302, "Tempor"
            "\xe4"
            "r verschoben"},
      {304, "Nicht ge"
            "\xe4"
            "ndert"},
      {401, "Nicht autorisiert"},
      {404, "Nicht gefunden"},
      {408, "Zeit"
            "\xfc"
            "berschreitung f"
            "\xfc"
            "r Anforderung"},
      {411, "L"
            "\xe4"
            "nge ben"
            "\xf6"
            "tigt"},
      {413, "Anforderungs-Entit"
            "\xe4"
            "t zu lang"},
      {414, "Anforderungs-URI zu lang. Max. 256 Zeichen"},
      {500, "Interner Server-Fehler"},
      {503, "Service nicht verf"
            "\xfc"
            "gbar"},
      {505, "HTTP-Version nicht unterst"
            "\xfc"
            "tzt"},
      {402, "Unbekannter Antwort-Code"},
      {999, "Unbekannter Antwort-Code"},
      {0, "Unbekannter Antwort-Code"},
      {-200, "Unbekannter Antwort-Code"},
  };
  for (const auto& [code, text] : cases)
    EXPECT_EQ(HTTPStatusText(code), text) << code;
}

TEST(HTTPResponseInfo, NewRecordDefaultsAndSetStatus) {
  // Built with nullptr, a fresh response is 200 with its table text, the default Server header,
  // text/html, no session and no stream. BodyLength -1 stands for a length nobody has set. Unlike
  // the request record, its headers are not folded when written.
  TIdHTTPResponseInfo w(nullptr);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.StatusText(), "OK");
  EXPECT_EQ(w.ServerHeader(), "Kelvimoran/1.0");
  EXPECT_EQ(w.MediaType(), "text/html");
  EXPECT_EQ(w.BodyLength(), -1);
  EXPECT_FALSE(w.HeaderWritten());
  EXPECT_FALSE(w.Headers().FoldOnWrite);
  EXPECT_EQ(w.BodyStream(), nullptr);
  EXPECT_EQ(w.Session(), nullptr);
  // SetStatus also replaces the status text from the table, and falls back to the unknown-code
  // text for codes the table lacks.
  w.SetStatus(404);
  EXPECT_EQ(w.StatusCode(), 404);
  EXPECT_EQ(w.StatusText(), "Nicht gefunden");
  w.SetStatus(402);
  EXPECT_EQ(w.StatusText(), "Unbekannter Antwort-Code");
}

TEST(HTTPRequestInfo, DecodeParams) {
  // Input is split at every &, and empty pieces are kept. Then + becomes a space and %XX is
  // decoded, so an encoded = or & stays inside one piece. Input ends at the first NUL byte, so a
  // leading NUL gives no pieces at all, unlike "&", which gives two empty ones. CR LF is no
  // separator. An escape with non-hex digits is dropped, and a lone trailing digit decodes to that
  // byte value.
  const struct {
    std::string Text;
    std::vector<std::string> Expected;
  } cases[] = {
      {"a=1&b=%41+c", {"a=1", "b=A c"}},
      {"", {}},
      {"a=1&", {"a=1", ""}},
      {"a&&b", {"a", "", "b"}},
      {"&", {"", ""}},
      {"x%3Dy%26z=1", {"x=y&z=1"}},
      {std::string("a=1\0&b=2", 8), {"a=1"}},
      {std::string("\0a", 2), {}},
      {"a=1\r\nb=2", {"a=1\r\nb=2"}},
      {"%zz=%4", {"=\x04"}},
  };
  for (const auto& c : cases) {
    TIdHTTPRequestInfo r;
    // The stale entry proves that DecodeParams empties the list before filling it.
    r.DecodedParams().Add("stale");
    r.DecodeParams(c.Text);
    EXPECT_EQ(Lines(r.DecodedParams()), c.Expected) << c.Text;
  }
}

TEST(HTTPRequestInfo, DecodeParamsNotifiesOnce) {
  TIdHTTPRequestInfo r;
  int changes = 0;
  // All three parameters arrive with a single change notification.
  r.DecodedParams().OnChange = [&](TStringList&) { ++changes; };
  r.DecodeParams("a=1&b=2&c=3");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(r.DecodedParams().Values("b"), "2");
}

TEST(HTTPRequestInfo, NewRecordIsEmpty) {
  TIdHTTPRequestInfo r;
  EXPECT_EQ(r.Session(), nullptr);
  EXPECT_FALSE(r.HasCredentials());
  EXPECT_TRUE(r.Method().empty());
  EXPECT_EQ(r.Headers().Count(), 0);
  EXPECT_TRUE(r.Headers().FoldOnWrite);
  EXPECT_EQ(r.ReceivedCookies().Count(), 0);
}

TEST(MakeRandomId, AppendsCharactersOfTheAlphabet) {
  // MakeRandomId appends rather than assigns. 15 characters from this alphabet land in the empty
  // id and 3 land after the existing "x-" prefix. A count of zero or below appends nothing, so
  // dest stays at 5.
  const std::string alphabet = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
  std::string id;
  MakeRandomId(15, id);
  ASSERT_EQ(id.size(), 15u);
  for (char c : id)
    EXPECT_NE(alphabet.find(c), std::string::npos) << c;

  std::string dest = "x-";
  MakeRandomId(3, dest);
  EXPECT_EQ(dest.size(), 5u);
  EXPECT_EQ(dest.substr(0, 2), "x-");
  MakeRandomId(0, dest);
  MakeRandomId(-4, dest);
  EXPECT_EQ(dest.size(), 5u);
}

TEST(MakeRandomId, CallsInQuickSuccessionDiffer) {
  // A thousand ids made back to back must all differ; equal ids from consecutive calls would
  // shrink the set below 1000.
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id;
    MakeRandomId(15, id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(DecodeBasicCredentials, DecodesBase64) {
  // Padding is optional, and empty or padding-only text decodes to empty. A space throws
  // EIdTableNotFound. So does a five-character input, whose last group holds one character and
  // cannot form a byte.
  EXPECT_EQ(DecodeBasicCredentials("dXNlcjpwYXNz"), "user:pass");
  EXPECT_EQ(DecodeBasicCredentials("YTpiOmM="), "a:b:c");
  EXPECT_EQ(DecodeBasicCredentials("YTpiOmM"), "a:b:c");
  EXPECT_EQ(DecodeBasicCredentials(""), "");
  EXPECT_EQ(DecodeBasicCredentials("===="), "");
  EXPECT_THROW(DecodeBasicCredentials("YW Jj"), EIdTableNotFound);
  EXPECT_THROW(DecodeBasicCredentials("YWJjZ"), EIdTableNotFound);
}

TEST(MillisecondsBetween, DaysAndTimeOfDay) {
  const TDateTime from = EncodeDateTime(2002, 3, 4, 10, 0, 0, 0);
  // 1.5 days is 1.5 × 86,400,000 = 129,600,000 ms. 11:02:03.004 less 10:00 is 3,600,000 + 120,000
  // + 3,000 + 4 = 3,723,004 ms. The next day at 9:00 is 23 hours, 82,800,000 ms. For the wrap, 25
  // days are 2,160,000,000 ms, above 2,147,483,647.
  EXPECT_EQ(MillisecondsBetween(from, from + 1.5), 129600000);
  EXPECT_EQ(MillisecondsBetween(from, from), 0);
  EXPECT_EQ(MillisecondsBetween(from, EncodeDateTime(2002, 3, 4, 10, 0, 0, 900)), 900);
  EXPECT_EQ(MillisecondsBetween(from, EncodeDateTime(2002, 3, 4, 11, 2, 3, 4)), 3723004);
  EXPECT_EQ(MillisecondsBetween(from, EncodeDateTime(2002, 3, 5, 9, 0, 0, 0)), 82800000);
  // Going back in time gives a negative difference.
  EXPECT_EQ(MillisecondsBetween(from, from - 0.5), -43200000);
  // 25 days exceed 32 bits of milliseconds and wrap.
  EXPECT_EQ(MillisecondsBetween(from, from + 25), static_cast<int32_t>(2160000000u));
}

TEST(DateTime, EncodeAndNow) {
  // Day numbers count from 1899-12-30 as 0, with the time of day as the fraction. 2000-01-01 at
  // noon is 36526.5, and 1900-03-01 is 2 + 31 + 28 = 61, so 1900 gets no leap day. Now is only
  // checked to fall inside a broad window.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12, 0, 0, 0), 36526.5);
  EXPECT_DOUBLE_EQ(EncodeDateTime(1900, 3, 1, 0, 0, 0, 0), 61.0);
  const TDateTime now = Now();
  EXPECT_GT(now, EncodeDateTime(2020, 1, 1, 0, 0, 0, 0));
  EXPECT_LT(now, EncodeDateTime(2200, 1, 1, 0, 0, 0, 0));
}

} // namespace
