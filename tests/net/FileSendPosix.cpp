// The kernel file transfer on Linux: a peer that has gone gives 0, never a signal.
#include "LoopbackPair.h"

#include "rtl/Stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

TEST(FileSend, APeerThatHasGoneGivesZeroWithoutASignal) {
  TTestListener listener;
  TTestPeer peer(listener.Port());
  TIdSocketHandle server;
  server.AcceptFrom(listener.Id());
  const std::string path = testing::TempDir() + "hnet_filesend_gone.bin";
  {
    TFileStream file(path, TFileStream::Mode::Create);
    file.WriteText(std::string(8 << 20, 'x'));
  }
  peer.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  TIdSocketHandle::TUse use(server);
  EXPECT_EQ(0, FastFileSend(use.Id, path));
  EXPECT_EQ(0, FastFileSend(use.Id, path + ".missing"));
  std::remove(path.c_str());
}

} // namespace
