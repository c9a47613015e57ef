// INI keys on POSIX with the semantics of the Windows private-profile
// functions. Reading: sections and keys compared without regard to case,
// the first matching section and key win, blanks around names and values
// dropped, one pair of enclosing quotes removed, values cut at a NUL.
// Writing edits the file as text: the first matching key gets the new value
// in place, a missing key is added at the end of its section, a missing
// section at the end of the file, in the file's own line ending.
#include "shell/Profile.h"

#include "rtl/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// A larger file is not read at all (the default is returned): the option
// file is a few bytes, and memory must not follow a file's size unbounded.
constexpr off_t kMaxProfileSize = off_t{16} * 1024 * 1024;

bool IsBlank(unsigned char c) {
  // The reader's blanks: white space, Ctrl-Z and the no-break space of the code page.
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1A || c == 0xA0;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

/// Names and values are C strings to the platform: a NUL ends them.
std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextNoCase(a, b) == 0;
}

/// The section name of a header line ("[" up to the last "]"), or false.
bool SectionOf(std::string_view line, std::string_view& name) {
  size_t close = line.rfind(']');
  if (line.empty() || line.front() != '[' || close == std::string_view::npos)
    return false;
  name = UpToNul(line.substr(1, close - 1));
  return true;
}

/// Reads a regular file of at most kMaxProfileSize bytes. False with the
/// reason in error otherwise (missing: true).
bool ReadWholeFile(const std::string& fileName, std::string& content, std::string& error,
                   bool& missing) {
  int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  missing = fd < 0 && errno == ENOENT;
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxProfileSize;
  if (ok) {
    content.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = read(fd, content.data() + done, content.size() - done);
      if (n <= 0)
        break;
      done += static_cast<size_t>(n);
    }
    content.resize(done);
  } else {
    error = "not a regular file of at most 16 MiB";
  }
  close(fd);
  return ok;
}

/// UTF-16 text (by its byte order mark) turned into single bytes, as the
/// ANSI reader sees it; a UTF-8 mark is skipped.
std::string Decode(std::string content) {
  auto starts = [&](std::string_view mark) { return content.compare(0, mark.size(), mark) == 0; };
  if (starts("\xEF\xBB\xBF"))
    return content.substr(3);
  bool little = starts("\xFF\xFE");
  if (!little && !starts("\xFE\xFF"))
    return content;
  std::string out;
  for (size_t i = 2; i + 1 < content.size(); i += 2) {
    unsigned lo = static_cast<unsigned char>(content[little ? i : i + 1]);
    unsigned hi = static_cast<unsigned char>(content[little ? i + 1 : i]);
    out.push_back(hi == 0 ? static_cast<char>(lo) : '?');
  }
  return out;
}

/// The value of the first key named key in the first section named
/// section; false when there is none or the key has no "=".
bool FindValue(std::string_view text, std::string_view section, std::string_view key,
               std::string_view& value) {
  bool inSection = false;
  bool sectionSeen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = TrimBlanks(text.substr(pos, end - pos));
    pos = text.find_first_not_of("\r\n", end);
    if (pos == std::string_view::npos)
      pos = text.size();
    if (line.empty())
      continue;
    std::string_view name;
    if (SectionOf(line, name)) {
      if (sectionSeen)
        return false; // only the first section of the name counts
      inSection = SameName(name, section);
      sectionSeen = inSection;
      continue;
    }
    // A "[" line without "]" is an ordinary line of the current section.
    if (!inSection)
      continue;
    size_t eq = line.find('=');
    if (!SameName(UpToNul(TrimBlanks(line.substr(0, eq))), key))
      continue;
    if (eq == std::string_view::npos)
      return false;
    value = UpToNul(TrimBlanks(line.substr(eq + 1)));
    return true;
  }
  return false;
}

struct Line {
  std::string_view Text;   // without its end
  std::string_view Ending; // CR, LF, CR LF or empty at the end of the file
};

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      lines.push_back({content.substr(pos), {}});
      break;
    }
    size_t next = end + 1;
    if (content[end] == '\r' && next < content.size() && content[next] == '\n')
      ++next;
    lines.push_back({content.substr(pos, end - pos), content.substr(end, next - end)});
    pos = next;
  }
  return lines;
}

std::string Edit(std::string_view content, const std::string& section, const std::string& key,
                 const std::string& value) {
  std::string eol = content.find("\r\n") != std::string_view::npos ? "\r\n"
                    : content.find('\n') != std::string_view::npos ? "\n"
                                                                   : "\r\n";
  std::vector<Line> lines = SplitLines(content);
  size_t sectionLine = SIZE_MAX;
  size_t lastInSection = SIZE_MAX; // last non-blank line of the section
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (SectionOf(TrimBlanks(lines[i].Text), name)) {
      if (sectionLine != SIZE_MAX)
        break;
      if (SameName(name, section))
        sectionLine = lastInSection = i;
      continue;
    }
    if (sectionLine == SIZE_MAX)
      continue;
    std::string_view text = TrimBlanks(lines[i].Text);
    if (!text.empty())
      lastInSection = i;
    size_t eq = text.find('=');
    std::string_view keyName = TrimBlanks(text.substr(0, eq));
    if (!text.empty() && SameName(UpToNul(keyName), key)) {
      std::string result(content.substr(0, lines[i].Text.data() - content.data()));
      result.append(keyName).append("=").append(value);
      result.append(content.substr(lines[i].Text.data() + lines[i].Text.size() - content.data()));
      return result;
    }
  }
  std::string addition = key + "=" + value + eol;
  if (sectionLine == SIZE_MAX) {
    std::string result(content);
    if (!result.empty() && result.back() != '\n' && result.back() != '\r')
      result += eol;
    if (!result.empty())
      result += eol;
    return result + "[" + section + "]" + eol + addition;
  }
  const Line& last = lines[lastInSection];
  size_t insertAt = last.Text.data() + last.Text.size() + last.Ending.size() - content.data();
  std::string result(content.substr(0, insertAt));
  if (last.Ending.empty())
    result += eol;
  return result + addition + std::string(content.substr(insertAt));
}

} // namespace

std::string ReadProfileString(const std::string& section, const std::string& key,
                              const std::string& def, const std::string& fileName,
                              std::size_t bufferSize) {
  if (bufferSize == 0)
    return std::string();
  std::string content;
  std::string error;
  bool missing;
  std::string_view value;
  if (ReadWholeFile(fileName, content, error, missing)) {
    content = Decode(std::move(content));
    if (FindValue(content, TrimBlanks(section), TrimBlanks(key), value)) {
      char quote = value.size() > 1 ? value.front() : '\0';
      bool quoted = (quote == '"' || quote == '\'') && value.back() == quote;
      if (quoted)
        value.remove_prefix(1);
      std::string result(value.substr(0, bufferSize - 1));
      if (quoted && value.size() <= bufferSize - 1)
        result.pop_back(); // the closing quote, when it was copied
      return result;
    }
  }
  std::string_view d = def;
  while (!d.empty() && d.back() == ' ')
    d.remove_suffix(1);
  return std::string(d.substr(0, bufferSize - 1));
}

bool SetProfileString(const std::string& section, const std::string& key, const std::string& value,
                      const std::string& fileName, std::string& error) {
  std::string content;
  bool missing;
  if (!ReadWholeFile(fileName, content, error, missing) && !missing)
    return false;
  if (content.compare(0, 2, "\xFF\xFE") == 0 || content.compare(0, 2, "\xFE\xFF") == 0) {
    error = "UTF-16 files are not changed";
    return false;
  }
  std::string edited = Edit(content, section, key, value);
  int fd = open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < edited.size()) {
    ssize_t n = write(fd, edited.data() + done, edited.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      error = std::strerror(errno);
      close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}
