// Component model: owners and free notification.
#include "rtl/Component.h"

#include <algorithm>

// The new component joins its owner's list under the owner's lock, so this cannot race with
// InsertComponent or RemoveComponent on the same owner. Unlike InsertComponent, the constructor
// sends no opInsert notification.
TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (owner) {
    std::lock_guard<std::recursive_mutex> g(owner->Lock);
    owner->Components.push_back(this);
  }
}

TComponent::~TComponent() {
  // Owned components are destroyed first, while this object is still whole. Their destructors call
  // RemoveComponent on this object.
  DestroyComponents();
  std::vector<TComponent*> notifies;
  {
    std::lock_guard<std::recursive_mutex> g(Lock);
    // Taking the list out under the lock means the partners' callbacks run without this lock held.
    // RemoveFreeNotification drops each partner's link back to this object, so no partner later
    // notifies a deleted pointer.
    notifies.swap(FreeNotifies);
  }
  for (TComponent* c : notifies) {
    c->RemoveFreeNotification(this);
    c->Notification(this, TOperation::opRemove);
  }
  if (FOwner)
    FOwner->RemoveComponent(this);
}

void TComponent::EndLoading() {
  State &= ~csLoading;
  Loaded();
}

void TComponent::DestroyComponents() {
  // Each round deletes the last owned component. Its destructor removes it from Components, so the
  // list shrinks until the early return. The lock is released before delete, because the
  // destructor takes it again through RemoveComponent.
  State |= csDestroying;
  for (;;) {
    TComponent* last;
    {
      std::lock_guard<std::recursive_mutex> g(Lock);
      if (Components.empty())
        return;
      last = Components.back();
    }
    delete last; // removes itself from Components
  }
}

void TComponent::FreeNotification(TComponent* c) {
  if (!c || c == this)
    return;
  {
    std::lock_guard<std::recursive_mutex> g(Lock);
    // This duplicate check also ends the mutual registration. A adds B and calls
    // B->FreeNotification(A). B adds A and calls A->FreeNotification(B), which finds B already
    // listed and returns.
    if (std::find(FreeNotifies.begin(), FreeNotifies.end(), c) != FreeNotifies.end())
      return;
    FreeNotifies.push_back(c);
  }
  c->FreeNotification(this); // both directions, so either side may go first
}

void TComponent::RemoveFreeNotification(TComponent* c) {
  std::lock_guard<std::recursive_mutex> g(Lock);
  FreeNotifies.erase(std::remove(FreeNotifies.begin(), FreeNotifies.end(), c), FreeNotifies.end());
}

int TComponent::ComponentCount() const {
  std::lock_guard<std::recursive_mutex> g(Lock);
  return static_cast<int>(Components.size());
}

void TComponent::Notification(TComponent*, TOperation) {}

void TComponent::InsertComponent(TComponent* c) {
  {
    std::lock_guard<std::recursive_mutex> g(Lock);
    Components.push_back(c);
    // The opInsert notification at the end runs after the lock is released.
    c->FOwner = this;
  }
  c->Notification(this, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* c) {
  std::lock_guard<std::recursive_mutex> g(Lock);
  auto it = std::find(Components.begin(), Components.end(), c);
  // A component that this one does not own is left unchanged, including its Owner.
  if (it == Components.end())
    return;
  Components.erase(it);
  c->FOwner = nullptr;
}
