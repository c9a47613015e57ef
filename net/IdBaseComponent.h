// Root of all network components: a component of the component model that
// adds nothing of its own.
#pragma once

#include "rtl/Component.h"

class TIdBaseComponent : public TComponent {
public:
  explicit TIdBaseComponent(TComponent* owner = nullptr) : TComponent(owner) {}
};
