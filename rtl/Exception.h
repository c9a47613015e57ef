// Root of every exception the system raises: a class carrying a message text.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }

  std::string Message;
};

/// The silent exception: ends an operation without any error display.
class EAbort : public Exception {
public:
  using Exception::Exception;
};

/// Raised by list and collection accessors for an index outside the range.
class EListError : public Exception {
public:
  using Exception::Exception;
};

/// Raised when a text is not a decimal integer ("'%s' ist kein gültiger Integerwert").
class EConvertError : public Exception {
public:
  using Exception::Exception;
};

/// Raised when a file cannot be opened.
class EFOpenError : public Exception {
public:
  using Exception::Exception;
};

/// Raised by Assign for unrelated classes.
class EAssignError : public Exception {
public:
  using Exception::Exception;
};

/// Raises EListError for an index outside [0, count).
void CheckListIndex(int index, int count);
