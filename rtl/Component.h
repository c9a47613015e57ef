// Component model: an owner destroys the components it owns; components may
// ask to be told when another component is destroyed (free notification).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

enum class TOperation { opInsert, opRemove };

class TComponent {
public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  std::string Name;

  bool Loading() const { return State & csLoading; }
  bool Designing() const { return State & csDesigning; }
  bool Destroying() const { return State & csDestroying; }

  /// Marks the component as being loaded from a stored layout.
  void BeginLoading() { State |= csLoading; }
  /// Ends loading and runs Loaded.
  void EndLoading();
  void SetDesigning(bool on) { State = on ? (State | csDesigning) : (State & ~csDesigning); }

  /// c is told (Notification with opRemove) when this component is destroyed.
  /// Thread safe.
  void FreeNotification(TComponent* c);
  void RemoveFreeNotification(TComponent* c);

  int ComponentCount() const;
  /// Makes this component the owner of c, which has none: c is destroyed
  /// with it, and is told (Notification with opInsert and this owner).
  /// Thread safe against other owner changes.
  void InsertComponent(TComponent* c);
  /// Lets go of an owned component: it is no longer destroyed with this one
  /// and its Owner becomes null. Thread safe against other owner changes; the
  /// caller makes sure the component is not being destroyed meanwhile.
  void RemoveComponent(TComponent* c);

protected:
  /// Called when a component this one registered with is destroyed, and
  /// with opInsert when an owner takes this component through InsertComponent.
  virtual void Notification(TComponent* component, TOperation operation);
  /// Called after loading has finished.
  virtual void Loaded() {}
  /// Marks the component as being destroyed and destroys every owned
  /// component now; derived destructors call it when owned components
  /// refer back to parts of the derived object.
  void DestroyComponents();

private:
  enum : unsigned { csLoading = 1, csDesigning = 2, csDestroying = 4 };

  TComponent* FOwner;
  unsigned State = 0;
  // Guards Components and FreeNotifies: connections are created on one
  // thread and destroyed on another.
  mutable std::recursive_mutex Lock;
  std::vector<TComponent*> Components; // owned
  std::vector<TComponent*> FreeNotifies;
};

/// An event with the sender only; empty means not assigned.
using TNotifyEvent = std::function<void(TComponent* Sender)>;
