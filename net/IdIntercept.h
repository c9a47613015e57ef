// Hook objects through which a connection's receiving and sending can be taken over.
#pragma once

#include "net/IdBaseComponent.h"

#include <cstdint>

class TIdSocketHandle;

/// The base does nothing with the bytes; descendants override what they handle.
class TIdConnectionIntercept : public TIdBaseComponent {
public:
  explicit TIdConnectionIntercept(TComponent* owner = nullptr) : TIdBaseComponent(owner) {}

  TIdSocketHandle* AttachedSocket() const { return FAttachedSocket; }
  bool HandlesRecv() const { return FHandlesRecv; }
  bool HandlesSend() const { return FHandlesSend; }

  /// Stores the handle, then fires OnConnect.
  virtual void AttachSocket(TIdSocketHandle* socket);
  virtual void DataReceived(const void* bytes, int32_t count);
  virtual void DataSent(const void* bytes, int32_t count);
  virtual void DetachSocket();
  /// Receives into bytes (at most capacity); returns the count.
  virtual int32_t InterceptRecv(void* bytes, int32_t capacity);
  /// Sends bytes; returns the count taken.
  virtual int32_t InterceptSend(const void* bytes, int32_t count);

  TNotifyEvent OnConnect;

protected:
  bool FHandlesRecv = false;
  bool FHandlesSend = false;

private:
  TIdSocketHandle* FAttachedSocket = nullptr; // not owned
};

/// Makes the connection intercept of each accepted connection.
class TIdServerIntercept : public TIdBaseComponent {
public:
  explicit TIdServerIntercept(TComponent* owner = nullptr) : TIdBaseComponent(owner) {}

  virtual void Init() = 0;
  virtual TIdConnectionIntercept* AcceptIntercept(TIdSocketHandle& socket) = 0;
};
