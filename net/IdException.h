// The network exception tree, rooted at EIdException.
#pragma once

#include "rtl/Exception.h"

#include <cstdint>

// Root of the tree: each class below derives from it, directly or through an intermediate base
// such as EIdStackError or EIdTCPConnectionError, so catching EIdException takes them all.
// EIdConnClosedGracefully derives from EIdSilentException, so a handler for the silent branch also
// takes a graceful close.
class EIdException : public Exception {
public:
  using Exception::Exception;
};

// Names a class, where parentheses cannot go.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KV_DECLARE_EXCEPTION(Name, Base)                                                           \
  class Name : public Base {                                                                       \
  public:                                                                                          \
    using Base::Base;                                                                              \
  };
// NOLINTEND(bugprone-macro-parentheses)

KV_DECLARE_EXCEPTION(EIdSilentException, EIdException)
KV_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException)
KV_DECLARE_EXCEPTION(EIdInvalidServiceName, EIdException)
KV_DECLARE_EXCEPTION(EIdInvalidSocket, EIdException)
KV_DECLARE_EXCEPTION(EIdClosedSocket, EIdException)
KV_DECLARE_EXCEPTION(EIdStackError, EIdException)
KV_DECLARE_EXCEPTION(EIdStackInitializationFailed, EIdStackError)
KV_DECLARE_EXCEPTION(EIdStackSetSizeExceeded, EIdStackError)
KV_DECLARE_EXCEPTION(EIdStackCanNotLoadWinsock, EIdException)
KV_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException)
KV_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError)
KV_DECLARE_EXCEPTION(EIdThreadMgrError, EIdException)
KV_DECLARE_EXCEPTION(EIdThreadClassNotSpecified, EIdThreadMgrError)
KV_DECLARE_EXCEPTION(EIdTCPServerError, EIdException)
KV_DECLARE_EXCEPTION(EIdNoExecuteSpecified, EIdTCPServerError)
KV_DECLARE_EXCEPTION(EIdTCPConnectionError, EIdException)
KV_DECLARE_EXCEPTION(EIdNotEnoughDataInBuffer, EIdTCPConnectionError)
KV_DECLARE_EXCEPTION(EIdInterceptPropIsNil, EIdTCPConnectionError)
KV_DECLARE_EXCEPTION(EIdNoDataToRead, EIdTCPConnectionError)
KV_DECLARE_EXCEPTION(EIdHTTPServerError, EIdException)
KV_DECLARE_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError)
KV_DECLARE_EXCEPTION(EIdHTTPErrorParsingCommand, EIdHTTPServerError)
KV_DECLARE_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdHTTPServerError)
KV_DECLARE_EXCEPTION(EIdHTTPCannotSwitchSessionStateWhenActive, EIdHTTPServerError)
KV_DECLARE_EXCEPTION(EIdTableNotFound, EIdException)
KV_DECLARE_EXCEPTION(EIdMoreThanOneTIdAntiFreeze, EIdException)

#undef KV_DECLARE_EXCEPTION

/// A protocol reply that was not allowed; carries the reply code.
class EIdProtocolReplyError : public EIdException {
public:
  // The message is moved on to the EIdException constructor, and the reply code is kept beside it.
  EIdProtocolReplyError(int32_t replyCode, std::string message)
      : EIdException(std::move(message)), ReplyCode(replyCode) {}
  // Public, so a handler reads the code from the caught object instead of parsing the message.
  int32_t ReplyCode;
};

/// A failed socket call; carries the platform error number.
class EIdSocketError : public EIdException {
public:
  // Built like EIdProtocolReplyError: the message goes to the base, and the platform number is
  // kept apart from the text.
  EIdSocketError(int32_t errorNumber, std::string message)
      : EIdException(std::move(message)), ErrorNumber(errorNumber) {}
  // The listener compares this number with constants such as kWsaEMFile and kWsaENoBufs to decide
  // whether accepting goes on and whether to back off first.
  int32_t ErrorNumber;
};
