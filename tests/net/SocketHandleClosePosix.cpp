// Closing a socket handle while another call uses its descriptor (Linux: the close is deferred).
#include "LoopbackPair.h"

#include <gtest/gtest.h>

namespace {

TEST(SocketHandleClose, ADescriptorInUseIsClosedByItsLastUser) {
  TStackUser user;
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  handle.BindLocal();
  int32_t port = handle.Port();
  TIdSocketId id = handle.BeginUse();
  ASSERT_NE(kInvalidSocketId, id);
  EXPECT_TRUE(handle.CloseHandleSocket(true));
  EXPECT_EQ(kInvalidSocketId, handle.BeginUse());
  // Still a live socket while pinned: its number cannot have been reused.
  int32_t family, boundPort;
  std::string address;
  user.Stack().SocketLocalAddress(id, family, address, boundPort);
  EXPECT_EQ(port, boundPort);
  handle.EndUse();
  // Now closed: the port is free again.
  TIdSocketHandle again;
  again.OpenSocket();
  again.SetIP("127.0.0.1");
  again.SetPort(port);
  EXPECT_NO_THROW(again.BindLocal());
}

} // namespace
