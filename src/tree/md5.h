// MD5 for the tree's hashes. Node hashing runs once or twice per directory
// entry of a volume walk, so the digest context is created once per thread
// and reused instead of being allocated for every hash.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace strova::tree {

using Md5Digest = std::array<uint8_t, 16>;

// One MD5 computation on the calling thread's reusable context. Not
// reentrant: one Md5 object per thread at a time.
class Md5 {
 public:
  Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // 8 bytes, most significant first.
  void UpdateUint64(uint64_t v);
  // The digest; all zero bytes when the crypto library failed at any step,
  // which is the invalid node hash and so forces a difference later.
  Md5Digest Final();

 private:
  bool ok_;
};

// The MD5 of exactly 16 bytes (a file's data hash input): one padded block
// through the digest's block function, without the buffering and clean-up
// of a general computation. Equal to Md5 over the same bytes.
Md5Digest Md5Of16Bytes(const uint8_t* bytes);

}  // namespace strova::tree
