// Collections of owned items.
#include "rtl/Collection.h"

#include "rtl/Exception.h"

// Collections own their items through unique_ptrs; Append gives each item a back pointer and a
// rising ID, and Assign copies by adding a fresh item per source item.
TCollectionItem::TCollectionItem(TCollection* collection) : FCollection(collection) {}

int TCollectionItem::Index() const { return FCollection ? FCollection->IndexOf(this) : -1; }

// TCollection::Assign reaches this for every item, so it fails unless the item class overrides
// Assign.
void TCollectionItem::Assign(const TCollectionItem&) {
  throw EAssignError("Zuweisung nicht m"
                     "\xf6"
                     "glich");
}

TCollectionItem* TCollection::Item(int index) const {
  CheckListIndex(index, Count());
  return Items[index].get();
}

TCollectionItem* TCollection::Add() { return Append(Factory(this)); }

TCollectionItem* TCollection::Append(std::unique_ptr<TCollectionItem> item) {
  item->FCollection = this;
  // IDs keep rising after Delete, so they are never reused.
  item->FID = NextId++;
  Items.push_back(std::move(item));
  return Items.back().get();
}

void TCollection::Delete(int index) {
  CheckListIndex(index, Count());
  Items.erase(Items.begin() + index);
}

void TCollection::Clear() { Items.clear(); }

void TCollection::Assign(const TCollection& source) {
  // Self-assignment returns early; otherwise Clear would destroy the source items before they are
  // copied.
  if (&source == this)
    return;
  Clear();
  for (const auto& item : source.Items)
    Add()->Assign(*item);
}

int TCollection::IndexOf(const TCollectionItem* item) const {
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i].get() == item)
      return static_cast<int>(i);
  return -1;
}
