// Cookies and cookie collections.
#include "http/IdCookie.h"

#include "net/IdGlobal.h"
#include "rtl/Exception.h"
#include "rtl/Text.h"

void TIdCookie::Assign(const TCollectionItem& source) {
  const auto* cookie = dynamic_cast<const TIdCookie*>(&source);
  if (!cookie) {
    TCollectionItem::Assign(source);
    return;
  }
  Name = cookie->Name;
  Value = cookie->Value;
  Domain = cookie->Domain;
  Comment = cookie->Comment;
  Path = cookie->Path;
  MaxAge = cookie->MaxAge;
  Secure = cookie->Secure;
}

std::string TIdCookie::CookieText() const {
  std::string text = Name + "=" + Value;
  if (!Domain.empty())
    text += "; Domain=" + Domain;
  text += "; Version=\"1\"";
  if (!Path.empty())
    text += "; Path=" + Path;
  if (MaxAge >= 0)
    text += "; Max-Age=" + std::to_string(MaxAge);
  if (!Comment.empty())
    text += "; Comment=" + Comment;
  if (Secure)
    text += "; Secure";
  return text;
}

TIdCookie* TIdCookieCollection::AddCookie() { return static_cast<TIdCookie*>(Add()); }

TIdCookie* TIdCookieCollection::CookieAt(int index) const {
  auto* cookie = dynamic_cast<TIdCookie*>(Item(index));
  if (!cookie) // only an item appended from elsewhere can be of another class
    throw Exception("Ung\xfcltige Typumwandlung");
  return cookie;
}

int TIdCookieCollection::FindCookie(int firstIndex, std::string_view name) const {
  for (int i = firstIndex < 0 ? 0 : firstIndex; i < Count(); ++i)
    if (SameTextNoCase(CookieAt(i)->Name, name))
      return i;
  return -1;
}

namespace {

// Reads a double-quoted value starting at the opening quote text[p]; a
// doubled quote inside stands for one. Moves p past the closing quote.
// Without a closing quote the value is the rest of the text less its last
// byte, and p moves to the end.
std::string ReadQuoted(std::string_view text, size_t& p) {
  std::string value;
  size_t i = p + 1;
  while (i < text.size()) {
    if (text[i] == '"') {
      if (i + 1 < text.size() && text[i + 1] == '"') {
        value += '"';
        i += 2;
        continue;
      }
      p = i + 1;
      return value;
    }
    value += text[i++];
  }
  if (!value.empty())
    value.pop_back();
  p = text.size();
  return value;
}

} // namespace

void TIdCookieCollection::AddFromHeader(std::string_view text) {
  TIdCookie* current = nullptr;
  size_t p = 0;
  while (p < text.size()) {
    size_t eq = text.find('=', p);
    if (eq == std::string_view::npos)
      break;
    std::string name = Trim(text.substr(p, eq - p));
    p = eq + 1;
    std::string value;
    if (p < text.size() && text[p] == '"') {
      value = ReadQuoted(text, p);
    } else {
      size_t semi = text.find(';', p);
      size_t end = semi == std::string_view::npos ? text.size() : semi;
      value = std::string(text.substr(p, end - p));
      p = end;
    }
    if (!name.empty() && name[0] == '$' && current) {
      std::string attribute = UpperCaseAscii(name);
      if (attribute == "$PATH")
        current->Path = std::move(value);
      else if (attribute == "$DOMAIN")
        current->Domain = std::move(value);
    } else {
      current = AddCookie();
      current->Name = std::move(name);
      current->Value = std::move(value);
    }
    size_t semi = text.find(';', p);
    if (semi == std::string_view::npos)
      break;
    p = semi + 1;
  }
}
