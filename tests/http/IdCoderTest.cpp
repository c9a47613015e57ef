// The identity coder: buffering, output queue rules, delivery by event, and
// the coder registry.
#include "http/IdCoder.h"
#include "http/IdCoder3To4.h"
#include "tests/http/CoderTestUtil.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Exposes the emitting operations so the queue can be filled directly.
class TQueueCoder : public TIdCoder {
public:
  using TIdCoder::OutputCodedData;
  using TIdCoder::OutputNotification;
  using TIdCoder::TIdCoder;
};

// Copies the queue entries so they can be compared as strings.
std::vector<std::string> Queue(const TIdCoder& coder) {
  return {coder.OutputQueue().begin(), coder.OutputQueue().end()};
}

} // namespace

// TakeOutput joins consecutive coded entries into one "0;" entry, returns each notification on its
// own and returns "" once the queue is empty.
TEST(IdCoderQueue, TakeOutputJoinsCodedRunsAndReturnsNotificationsAlone) {
  TQueueCoder coder;
  coder.OutputCodedData("ab");
  coder.OutputCodedData("cd");
  coder.OutputNotification(7, "note");
  coder.OutputCodedData("ef");
  EXPECT_EQ(Queue(coder), (std::vector<std::string>{"0;ab", "0;cd", "7;note", "0;ef"}));
  EXPECT_EQ(coder.TakeOutput(), "0;abcd");
  EXPECT_EQ(coder.TakeOutput(), "7;note");
  EXPECT_EQ(coder.TakeOutput(), "0;ef");
  EXPECT_EQ(coder.TakeOutput(), "");
}

// A notification at the head blocks TakeCodedData, which then returns "" and removes nothing. With
// DropNotifications it discards the notifications and returns one coded entry per call, without
// the prefix.
TEST(IdCoderQueue, TakeCodedDataStopsAtNotificationsUnlessDropped) {
  TQueueCoder coder;
  coder.OutputNotification(42, "");
  coder.OutputNotification(5, "name");
  coder.OutputCodedData("ab");
  coder.OutputCodedData("cd");
  EXPECT_EQ(coder.TakeCodedData(), "");
  EXPECT_EQ(coder.OutputQueue().size(), 4u) << "a blocked take removes nothing";
  coder.DropNotifications = true;
  EXPECT_EQ(coder.TakeCodedData(), "ab");
  EXPECT_EQ(coder.TakeCodedData(), "cd");
  EXPECT_EQ(coder.TakeCodedData(), "");
  EXPECT_TRUE(coder.OutputQueue().empty());
}

// With both flags set, either take empties the queue and returns "". With DropCodedData alone,
// coded entries still come out of TakeOutput.
TEST(IdCoderQueue, BothDropFlagsClearTheQueue) {
  for (bool coded : {true, false}) {
    TQueueCoder coder;
    coder.OutputCodedData("ab");
    coder.OutputNotification(3, "x");
    coder.DropCodedData = true;
    coder.DropNotifications = true;
    EXPECT_EQ(coded ? coder.TakeCodedData() : coder.TakeOutput(), "");
    EXPECT_TRUE(coder.OutputQueue().empty());
  }
  // One flag alone does not change TakeOutput.
  TQueueCoder coder;
  coder.DropCodedData = true;
  coder.OutputCodedData("ab");
  EXPECT_EQ(coder.TakeOutput(), "0;ab");
}

// Output with no handler attached is neither queued nor delivered, yet it is still counted.
// Worked: "dropped: no handler" is 19 bytes plus a 2-byte break, and "ab" plus its break adds 4,
// which makes 25.
TEST(IdCoderQueue, DeliverByEventBypassesTheQueue) {
  TQueueCoder coder;
  coder.DeliverByEvent = true;
  coder.AppendLineBreak = true;
  coder.OutputCodedData("dropped: no handler");
  coder.OutputNotification(1, "dropped too");
  std::vector<std::string> seen;
  coder.OnCoded = [&](TComponent* sender, const std::string& text) {
    EXPECT_EQ(sender, &coder);
    seen.push_back("coded " + text);
  };
  coder.OnNotify = [&](TComponent* sender, int32_t code, const std::string& text) {
    EXPECT_EQ(sender, &coder);
    seen.push_back("note " + std::to_string(code) + " " + text);
  };
  coder.OutputCodedData("ab");
  coder.OutputNotification(44, "x");
  EXPECT_EQ(seen, (std::vector<std::string>{"coded ab\r\n", "note 44 x"}));
  EXPECT_TRUE(coder.OutputQueue().empty());
  EXPECT_EQ(coder.OutputByteCount(), 21u + 4u) << "line breaks count, notifications do not";
}

// With a 4-byte buffer, ten bytes fill two chunks that come back joined as one entry and leave 2
// buffered. FinishInput emits the rest and marks finishing, and a second finish emits nothing.
TEST(IdCoderIdentity, BuffersAndEmitsChunksUnchanged) {
  TIdCoder coder;
  EXPECT_EQ(coder.ChunkSize(), 4096);
  EXPECT_GE(coder.Chunk().size(), 4096u);
  coder.ResizeBuffer(4);
  EXPECT_EQ(coder.FeedText("abcdefghij"), "0;abcdefgh");
  EXPECT_EQ(coder.ChunkFill(), 2);
  EXPECT_FALSE(coder.Finishing());
  EXPECT_EQ(coder.FinishInput(), "0;ij");
  EXPECT_TRUE(coder.Finishing());
  EXPECT_EQ(coder.InputByteCount(), 10u);
  EXPECT_EQ(coder.CodedByteCount(), 10u);
  EXPECT_EQ(coder.OutputByteCount(), 10u);
  EXPECT_EQ(coder.FinishInput(), "") << "an empty buffer emits nothing";
}

// Six bytes in 3-byte chunks leave the buffer empty, with no trailing partial chunk.
TEST(IdCoderIdentity, FeedingAnExactMultipleOfTheChunkSize) {
  TIdCoder coder;
  coder.ResizeBuffer(3);
  CoderRun run = RunCoder(coder, "abcdef", 1);
  EXPECT_EQ(run.data, "abcdef");
  EXPECT_EQ(coder.ChunkFill(), 0);
}

// AutoFinish makes a feed finish at once, line break included. Restart then discards input fed
// later and clears the finishing state.
TEST(IdCoderIdentity, AutoFinishAndRestart) {
  TIdCoder coder;
  coder.AutoFinish = true;
  coder.AppendLineBreak = true;
  EXPECT_EQ(coder.FeedText("hello"), "0;hello\r\n");
  EXPECT_TRUE(coder.Finishing());

  coder.AutoFinish = false;
  coder.FeedText("rest");
  coder.Restart();
  EXPECT_EQ(coder.ChunkFill(), 0);
  EXPECT_FALSE(coder.Finishing());
  EXPECT_EQ(coder.FinishInput(), "") << "Restart dropped the buffered text";
}

// Resizing drops buffered input, and the buffer's capacity never shrinks. Zero and negative sizes
// become 1, and one-byte chunks still pass data through unchanged.
TEST(IdCoderIdentity, ResizeBufferGrowsTheBufferAndNeverReachesZero) {
  TIdCoder coder;
  coder.FeedText("abc");
  coder.ResizeBuffer(10000);
  EXPECT_EQ(coder.ChunkSize(), 10000);
  EXPECT_EQ(coder.ChunkFill(), 0);
  EXPECT_GE(coder.Chunk().size(), 10000u);
  coder.ResizeBuffer(16);
  EXPECT_GE(coder.Chunk().size(), 10000u) << "the buffer only grows";
  for (int size : {0, -5}) {
    coder.ResizeBuffer(size);
    EXPECT_EQ(coder.ChunkSize(), 1);
    EXPECT_EQ(RunCoder(coder, "xyz").data, "xyz");
  }
}

// The identity coder takes no key and no target name, yet it still stores an assigned key.
TEST(IdCoderIdentity, KeysAndCapabilities) {
  TIdCoder coder;
  EXPECT_FALSE(coder.AcceptsKey());
  EXPECT_FALSE(coder.TakesTargetName());
  EXPECT_FALSE(coder.AppendLineBreak);
  EXPECT_EQ(coder.Precedence, 0);
  coder.AssignKey("secret");
  EXPECT_EQ(coder.CoderKey(), "secret");
}

TEST(IdCoderIdentity, OwnerDestroysTheCoder) {
  auto owner = std::make_unique<TComponent>(nullptr);
  // Allocated with new and not deleted here, because destroying the owner must free it.
  auto* coder = new TIdBase64Decoder(owner.get());
  EXPECT_EQ(coder->Owner(), owner.get());
  owner.reset(); // must free the coder (checked by the sanitizer builds)
}

// Checks the first eight registry entries in order by name, direction, precedence, content type
// and encoding, then has entries 0, 3 and 7 create working coders.
TEST(IdCoderRegistry, HoldsTheBuiltInCodersInOrder) {
  struct Expected {
    const char* name;
    uint8_t direction;
    uint8_t precedence;
    const char* contentType;
    const char* encoding;
  };
  const Expected expected[] = {
      {"TIdCoder", 0, 0, "application/octet-stream", ""},
      {"TIdCoder", 128, 0, "application/octet-stream", ""},
      {"TIdBase64Encoder", 0, 8, "", "base64"},
      {"TIdBase64Decoder", 128, 8, "", "base64"},
      {"TIdUUEncoder", 0, 8, "", "x-uu"},
      {"TIdUUDecoder", 128, 8, "", "x-uu"},
      {"TIdXXEncoder", 0, 8, "", "x-xx"},
      {"TIdXXDecoder", 128, 8, "", "x-xx"},
  };
  TIdCoderCollection& registry = CoderCollection();
  ASSERT_GE(registry.Count(), 8);
  for (int i = 0; i < 8; ++i) {
    const TIdCoderItem* item = registry.Items(i);
    const Expected& e = expected[i];
    EXPECT_STREQ(item->CoderClass.Name, e.name) << i;
    EXPECT_EQ(item->Direction, e.direction) << i;
    EXPECT_EQ(item->Precedence, e.precedence) << i;
    EXPECT_EQ(item->ContentType, e.contentType) << i;
    EXPECT_EQ(item->ContentTransferEncoding, e.encoding) << i;
  }
  // Each registered class makes a coder of that class.
  std::unique_ptr<TIdCoder> identity(registry.Items(0)->CoderClass.Create(nullptr));
  std::unique_ptr<TIdCoder> decoder(registry.Items(3)->CoderClass.Create(nullptr));
  std::unique_ptr<TIdCoder> xx(registry.Items(7)->CoderClass.Create(nullptr));
  EXPECT_EQ(RunCoder(*identity, "abc").data, "abc");
  EXPECT_NE(dynamic_cast<TIdBase64Decoder*>(decoder.get()), nullptr);
  EXPECT_NE(dynamic_cast<TIdXXDecoder*>(xx.get()), nullptr);
  EXPECT_EQ(RunCoder(*decoder, "YWJj").data, "abc");
}

// The registry is shared by all tests, so the appended entry is deleted again to restore the
// count.
TEST(IdCoderRegistry, RegisterCoderAppends) {
  TIdCoderCollection& registry = CoderCollection();
  const int before = registry.Count();
  RegisterCoder(CoderClassOf<TIdBase64Encoder>("TIdBase64Encoder"), kCoderEncodes, 3, "text/x",
                "b64");
  ASSERT_EQ(registry.Count(), before + 1);
  const TIdCoderItem* item = registry.Items(before);
  EXPECT_STREQ(item->CoderClass.Name, "TIdBase64Encoder");
  EXPECT_EQ(item->Precedence, 3);
  EXPECT_EQ(item->ContentType, "text/x");
  EXPECT_EQ(item->ContentTransferEncoding, "b64");
  registry.Delete(before);
}
