// Cookies: one named value with its attributes, and the ordered collection
// filled from "Cookie" request headers or written as "Set-Cookie" lines.
#pragma once

#include "rtl/Collection.h"

#include <cstdint>
#include <string>
#include <string_view>

/// Not thread safe: a cookie belongs to one request or response.
class TIdCookie : public TCollectionItem {
public:
  explicit TIdCookie(TCollection* collection) : TCollectionItem(collection) {}

  /// Copies every attribute of another cookie; any other source raises
  /// EAssignError.
  void Assign(const TCollectionItem& source) override;
  /// name=value followed by "; Domain=", "; Version=\"1\"", "; Path=",
  /// "; Max-Age=", "; Comment=" and "; Secure" where present; nothing quoted.
  std::string CookieText() const;

  bool Secure = false;
  /// Empty means absent.
  std::string Comment;
  /// Empty means absent.
  std::string Domain;
  std::string Name;
  /// Empty means absent.
  std::string Path;
  /// Stored without quotes.
  std::string Value;
  /// Lifetime in seconds; negative means absent.
  int32_t MaxAge = -1;
};

/// Owns its cookies, in the order they were added; names may repeat.
/// Not thread safe.
class TIdCookieCollection : public TCollection {
public:
  TIdCookieCollection() : TCollection(MakeItem<TIdCookie>) {}

  /// Appends a cookie with default attributes.
  TIdCookie* AddCookie();
  /// Cookie at a 0-based index; EListError outside the range.
  TIdCookie* CookieAt(int index) const;
  /// Index of the first cookie at or after firstIndex named name (ignoring
  /// case); -1 when there is none.
  virtual int FindCookie(int firstIndex, std::string_view name) const;
  /// Appends the cookies of one "Cookie" header value: name=value pairs
  /// separated by ";", values optionally in double quotes, "$Path" and
  /// "$Domain" applying to the cookie before them. Never fails.
  void AddFromHeader(std::string_view text);
};
