// The reference counting and interface query that every snapshot platform
// object shares.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/vss/vss_api.h"

namespace strova::platform::vss {

// Implements the IUnknown part of `Interface`: a new object holds one
// reference, the last Release deletes it, and QueryInterface answers to
// `*kIid` alone (to nothing when kIid is null). An object that watches its
// references overrides Referenced and Released.
template <typename Interface, const Guid* kIid>
class RefCounted : public Interface {
 public:
  HRESULT QueryInterface(const Guid& iid, IUnknown** out) override {
    *out = nullptr;
    if (kIid == nullptr || !(iid == *kIid)) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  uint32_t AddRef() override {
    Referenced();
    return ++refs_;
  }
  uint32_t Release() override {
    uint32_t left = --refs_;
    Released(left);
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~RefCounted() override = default;
  // Called on every AddRef, and on every Release with the references left
  // (before the last one deletes the object).
  virtual void Referenced() {}
  virtual void Released(uint32_t /*left*/) {}

 private:
  std::atomic<uint32_t> refs_{1};
};

}  // namespace strova::platform::vss
