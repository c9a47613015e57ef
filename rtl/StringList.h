// Ordered list of byte strings with the name=value convention.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

/// Not thread safe: a list belongs to one thread at a time.
class TStringList {
public:
  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;

  int Count() const { return static_cast<int>(Items.size()); }
  bool Empty() const { return Items.empty(); }
  /// Line at a 0-based index; EListError outside the range.
  const std::string& Strings(int index) const;
  const std::string& operator[](int index) const { return Strings(index); }
  void Put(int index, std::string s);
  int Add(std::string s);
  void Insert(int index, std::string s);
  void Delete(int index);
  void Clear();
  int IndexOf(std::string_view s) const;
  void SetCapacity(int capacity) { Items.reserve(capacity > 0 ? capacity : 0); }

  /// Text before the first "=" of a line (empty when it has none).
  std::string Names(int index) const;
  /// Text after the first "=" of a line (empty when it has none).
  std::string ValueFromIndex(int index) const;
  /// Index of the first line whose name equals name ignoring case; -1 if none.
  int IndexOfName(std::string_view name) const;
  /// Value of the first line named name; empty when absent.
  std::string Values(std::string_view name) const;
  /// Sets name's value: replaces the line, appends one, or removes it for an empty value.
  void SetValue(std::string_view name, std::string_view value);

  /// Lines joined, each followed by CR LF.
  std::string Text() const;
  /// Replaces the content by the lines of text (CR LF, LF or CR end a line).
  void SetText(std::string_view text);

  /// Batches change notifications: OnChange fires once at the outermost EndUpdate.
  void BeginUpdate() { ++UpdateCount; }
  void EndUpdate();
  std::function<void(TStringList&)> OnChange;

  std::vector<std::string>::const_iterator begin() const { return Items.begin(); }
  std::vector<std::string>::const_iterator end() const { return Items.end(); }

protected:
  void Changed();

private:
  std::vector<std::string> Items;
  int UpdateCount = 0;
  bool ChangedWhileUpdating = false;
};
