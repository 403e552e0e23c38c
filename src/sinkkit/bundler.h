// Batching of items into batches of bounded weight, and item-wise mapping.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace strova::sinkkit {

// Gathers items and hands them over in batches whose summed weight stays
// within MaxSize. Fill OnBundle, Stat and MaxSize, call Add per item and Flush
// once after the last one (items still held when the batcher is dropped are
// lost). One thread at a time; the callback runs inside Add and Flush.
//
//   Bundler<Block> b;
//   b.OnBundle = [&](std::vector<Block>& batch) { return Send(std::move(batch)); };
//   b.Stat = [](const Block& x) { return uint64_t(x.data.size()); };
//   b.MaxSize = 2097152;
template <class T>
struct Bundler {
  // Receives one batch. It may move the items out (the batcher starts a new
  // batch afterwards) but only when it succeeds: after an error the batcher
  // keeps the batch as it was handed over and offers it again later.
  std::function<Error(std::vector<T>&)> OnBundle;
  // The weight of one item.
  std::function<uint64_t(const T&)> Stat;
  // The greatest weight of a batch; an item heavier than this alone still
  // joins a batch of its own.
  uint64_t MaxSize = 0;

  // Adds t, first handing over the current batch when t would bring it past
  // MaxSize. On a callback error t is not added and the batch is unchanged.
  Error Add(T t) {
    uint64_t w = Stat(t);
    if (!bundle_.empty() && size_ + w > MaxSize) {
      if (Error e = OnBundle(bundle_)) return e;
      bundle_ = std::vector<T>();
      size_ = 0;
    }
    bundle_.push_back(std::move(t));
    size_ += w;
    return {};
  }

  // Hands over the current batch unless it is empty. On a callback error the
  // batch stays, so a later Flush offers it again.
  Error Flush() {
    if (bundle_.empty()) return {};
    if (Error e = OnBundle(bundle_)) return e;
    bundle_ = std::vector<T>();
    size_ = 0;
    return {};
  }

  // The batch being gathered.
  const std::vector<T>& Pending() const { return bundle_; }
  // The item added last, still held (an item leaves only with a later Add
  // or a Flush); null when none is held.
  T* Last() { return bundle_.empty() ? nullptr : &bundle_.back(); }

 private:
  std::vector<T> bundle_;
  uint64_t size_ = 0;
};

// A new list whose element i is transform(s[i]), applied from the first.
// Kept though nothing in the agent calls it: one of the kit's agreed helpers.
template <class T, class F>
auto Map(const std::vector<T>& s, F&& transform)
    -> std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
  out.reserve(s.size());
  for (const T& x : s) out.push_back(transform(x));
  return out;
}

}  // namespace strova::sinkkit
