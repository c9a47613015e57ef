// Runtime library: string lists, streams, collections, components, threads.
#include "rtl/Collection.h"
#include "rtl/Component.h"
#include "rtl/Exception.h"
#include "rtl/Stream.h"
#include "rtl/StringList.h"
#include "rtl/Text.h"
#include "rtl/Thread.h"

#include <gtest/gtest.h>

#include <atomic>

TEST(StringList, NameValueLookupIgnoresCaseAndEmptyValueRemoves) {
  TStringList l;
  l.Add("Alpha=1");
  l.Add("noequals");
  l.Add("beta=2=3");
  EXPECT_EQ(l.Values("ALPHA"), "1");
  EXPECT_EQ(l.Values("Beta"), "2=3");
  EXPECT_EQ(l.Values("noequals"), "");
  EXPECT_EQ(l.IndexOfName("BETA"), 2);
  l.SetValue("alpha", "9");
  EXPECT_EQ(l[0], "alpha=9");
  l.SetValue("gamma", "x");
  EXPECT_EQ(l[3], "gamma=x");
  l.SetValue("ALPHA", "");
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.IndexOfName("alpha"), -1);
  EXPECT_THROW(l.Strings(3), EListError);
  EXPECT_THROW(l.Delete(-1), EListError);
}

TEST(StringList, TextAndBatchedChange) {
  TStringList l;
  int changes = 0;
  l.OnChange = [&](TStringList&) { ++changes; };
  l.BeginUpdate();
  l.SetText("a\r\nb\nc\rd");
  l.Add("e");
  l.EndUpdate();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(l.Count(), 5);
  EXPECT_EQ(l.Text(), "a\r\nb\r\nc\r\nd\r\ne\r\n");
}

TEST(Text, CaseFoldingIn1252AndConversion) {
  EXPECT_EQ(CompareTextNoCase("abc", "ABC"), 0);
  EXPECT_EQ(CompareTextNoCase("\xfc", "\xdc"), 0); // ü Ü
  EXPECT_NE(CompareTextNoCase("ab", "abc"), 0);
  EXPECT_EQ(UpperCaseAscii("get \xfc"), "GET \xfc");
  EXPECT_EQ(Trim(std::string("\0 x \t", 5)), "x");
  int32_t v = 0;
  EXPECT_TRUE(TryStrToInt("-12", v));
  EXPECT_EQ(v, -12);
  EXPECT_TRUE(TryStrToInt("2147483647", v));
  EXPECT_FALSE(TryStrToInt("2147483648", v));
  EXPECT_FALSE(TryStrToInt("", v));
  EXPECT_FALSE(TryStrToInt("12a", v));
  EXPECT_THROW(StrToInt("x"), EConvertError);
  try {
    StrToInt("q");
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message, "'q' ist kein g\xfcltiger Integerwert");
  }
}

TEST(MemoryStream, WriteSeekReadSize) {
  TMemoryStream s;
  s.WriteText("hello");
  EXPECT_EQ(s.Position(), 5);
  EXPECT_EQ(s.Size(), 5);
  s.SetPosition(1);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_STREQ(buf, "ello");
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  EXPECT_EQ(s.DataString(), "he");
}

namespace {
struct Item : TCollectionItem {
  using TCollectionItem::TCollectionItem;
  int Value = 0;
  void Assign(const TCollectionItem& source) override {
    if (auto* i = dynamic_cast<const Item*>(&source))
      Value = i->Value;
    else
      TCollectionItem::Assign(source);
  }
};
struct Other : TCollectionItem {
  using TCollectionItem::TCollectionItem;
};
} // namespace

TEST(Collection, IndexAssignAndErrors) {
  TCollection a(MakeItem<Item>), b(MakeItem<Item>);
  static_cast<Item*>(a.Add())->Value = 1;
  static_cast<Item*>(a.Add())->Value = 2;
  EXPECT_EQ(a.Item(1)->Index(), 1);
  EXPECT_EQ(a.Item(1)->Collection(), &a);
  b.Add();
  b.Assign(a);
  ASSERT_EQ(b.Count(), 2);
  EXPECT_EQ(static_cast<Item*>(b.Item(1))->Value, 2);
  a.Delete(0);
  EXPECT_EQ(a.Item(0)->Index(), 0);
  EXPECT_THROW(a.Item(1), EListError);
  Other o(nullptr);
  EXPECT_THROW(a.Item(0)->Assign(o), EAssignError);
}

namespace {
struct Watcher : TComponent {
  using TComponent::TComponent;
  TComponent* Removed = nullptr;
  void Notification(TComponent* c, TOperation op) override {
    if (op == TOperation::opRemove)
      Removed = c;
  }
};
struct Counted : TComponent {
  Counted(TComponent* owner, int& alive) : TComponent(owner), Alive(alive) { ++Alive; }
  ~Counted() override { --Alive; }
  int& Alive;
};
} // namespace

TEST(Component, OwnerDestroysOwnedAndFreeNotificationFires) {
  int alive = 0;
  Watcher w(nullptr);
  {
    TComponent owner(nullptr);
    new Counted(&owner, alive);
    auto* c = new Counted(&owner, alive);
    c->FreeNotification(&w);
    EXPECT_EQ(owner.ComponentCount(), 2);
    EXPECT_EQ(alive, 2);
    const void* expected = c;
    delete c; // removes itself from its owner
    EXPECT_EQ(static_cast<const void*>(w.Removed), expected);
    EXPECT_EQ(owner.ComponentCount(), 1);
  }
  EXPECT_EQ(alive, 0);
}

namespace {
struct Sleeper : TThread {
  std::atomic<int> Passes{0};
  void Execute() override {
    while (!Terminated()) {
      ++Passes;
      Suspend();
    }
  }
};
struct FreeOnEnd : TThread {
  explicit FreeOnEnd(std::atomic<bool>& gone) : Gone(gone) { SetFreeOnTerminate(true); }
  ~FreeOnEnd() override { Gone = true; }
  void Execute() override {}
  std::atomic<bool>& Gone;
};
} // namespace

TEST(Thread, SuspendResumeTerminateWait) {
  Sleeper t;
  EXPECT_FALSE(t.Started());
  t.Resume();
  while (t.Passes.load() < 1)
    std::this_thread::yield();
  t.Resume(); // may come before the Suspend: not lost
  while (t.Passes.load() < 2)
    std::this_thread::yield();
  t.Terminate();
  t.Resume();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.Passes.load(), 2);
}

TEST(Thread, FreeOnTerminateDeletesItself) {
  std::atomic<bool> gone{false};
  (new FreeOnEnd(gone))->Resume();
  while (!gone.load())
    std::this_thread::yield();
  SUCCEED();
}

TEST(Thread, MainThreadIsKnown) {
  EXPECT_TRUE(OnMainThread());
  std::atomic<bool> other{true};
  std::thread([&] { other = OnMainThread(); }).join();
  EXPECT_FALSE(other.load());
}
