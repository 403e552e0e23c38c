// Guards the tasks put on their clients, handles and call contexts, so that
// every way out of a function closes or releases them.
#pragma once

#include "core/context.h"

namespace strova::tasks {

// Closes a client or handle when the scope ends (nothing when null). A close
// that fails is not told: by then the scope's result is decided.
template <class T>
struct Closer {
  T* p;
  ~Closer() {
    if (p != nullptr) (void)p->Close();
  }
};

// Cancels a context (releasing its deadline) when the scope ends.
struct CancelOnExit {
  CancelFunc fn;
  ~CancelOnExit() {
    if (fn) fn();
  }
};

}  // namespace strova::tasks
