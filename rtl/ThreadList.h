// A list of references guarded by its own lock.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

/// Thread safe: every operation takes the list's lock; LockList/UnlockList
/// hold it across several steps.
template <class T> class TThreadList {
public:
  void Add(T item) {
    std::lock_guard<std::recursive_mutex> g(M);
    Items.push_back(item);
  }
  void Remove(T item) {
    std::lock_guard<std::recursive_mutex> g(M);
    auto it = std::find(Items.begin(), Items.end(), item);
    if (it != Items.end())
      Items.erase(it);
  }
  std::vector<T>& LockList() {
    M.lock();
    return Items;
  }
  void UnlockList() { M.unlock(); }
  int Count() {
    std::lock_guard<std::recursive_mutex> g(M);
    return static_cast<int>(Items.size());
  }

private:
  std::recursive_mutex M;
  std::vector<T> Items;
};

/// Holds a TThreadList's lock for one scope, during which Items is the list.
template <class T> class TThreadListLock {
public:
  explicit TThreadListLock(TThreadList<T>& list) : Items(list.LockList()), List(list) {}
  ~TThreadListLock() { List.UnlockList(); }
  TThreadListLock(const TThreadListLock&) = delete;
  TThreadListLock& operator=(const TThreadListLock&) = delete;

  std::vector<T>& Items;

private:
  TThreadList<T>& List;
};
