// Collections: ordered lists of owned items that know their collection.
#pragma once

#include <memory>
#include <vector>

class TCollection;

class TCollectionItem {
public:
  explicit TCollectionItem(TCollection* collection);
  virtual ~TCollectionItem() = default;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const { return FCollection; }
  /// Position in the collection; -1 outside any collection.
  int Index() const;
  int ID() const { return FID; }
  /// Copies the source's published values; the base raises EAssignError.
  virtual void Assign(const TCollectionItem& source);

private:
  friend class TCollection;
  TCollection* FCollection;
  int FID = 0;
};

/// Owns its items. Not thread safe.
class TCollection {
public:
  using ItemFactory = std::unique_ptr<TCollectionItem> (*)(TCollection*);

  explicit TCollection(ItemFactory factory, void* owner = nullptr)
      : Factory(factory), FOwner(owner) {}
  virtual ~TCollection() = default;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  int Count() const { return static_cast<int>(Items.size()); }
  /// Item at a 0-based index; EListError outside the range.
  TCollectionItem* Item(int index) const;
  /// Appends a new item made by the collection's item factory.
  TCollectionItem* Add();
  /// Takes over an item made elsewhere.
  TCollectionItem* Append(std::unique_ptr<TCollectionItem> item);
  void Delete(int index);
  void Clear();
  /// Empties this collection and appends a copy (Assign) of each source item.
  void Assign(const TCollection& source);
  int IndexOf(const TCollectionItem* item) const;
  void* Owner() const { return FOwner; }

private:
  ItemFactory Factory;
  void* FOwner;
  std::vector<std::unique_ptr<TCollectionItem>> Items;
  int NextId = 0;
};

/// Item factory for a collection of items of class T (constructor taking the collection).
template <class T> std::unique_ptr<TCollectionItem> MakeItem(TCollection* c) {
  return std::make_unique<T>(c);
}
