/*
 * Tests block hashing, block creation and CopyBlocks against an OpenSSL MD5 reference and scripted
 * reader and writer doubles. The doubles record calls, so tests check read counts and the chunk
 * sizes that reached the writer as well as results.
 */
#include "tree/block.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>

namespace strova::tree {
namespace {

// Independent reference digest from OpenSSL, compared byte for byte with HashBlock's result; the
// reported length is ignored.
NodeHash OpensslMd5(std::string_view data) {
  NodeHash h{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), h.data(), &len, EVP_md5(), nullptr);
  return h;
}

TEST(HashBlockTest, Table) {
  const std::string full(262144, 'x');
  const std::string over(262145, 'x');
  struct Case {
    int64_t offset;
    const std::string* data;
    const char* error;
  } cases[] = {
      {262144, &full, nullptr},
      {262144, &over, "provided block size doesn't match HASH_BLOCK_SIZE"},
      // The offset is checked first, even when the data would be fine.
      {100, &full, "provided block offset doesn't match HASH_BLOCK_SIZE"},
      {100, &over, "provided block offset doesn't match HASH_BLOCK_SIZE"},
  };
  for (const Case& c : cases) {
    auto [hash, err] = HashBlock(c.offset, *c.data);
    if (c.error == nullptr) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(hash, OpensslMd5(*c.data));
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.offset;
    }
  }
  // An empty block is valid; a short last block is valid at any block offset.
  EXPECT_EQ(HashBlock(0, "").value, OpensslMd5(""));
  // Offset 786432 is aligned, and 4 bytes is under one block, so the short tail passes.
  EXPECT_EQ(HashBlock(3 * 262144, "tail").value, OpensslMd5("tail"));
}

TEST(CreateBlockTest, NullNodeFailsBeforeHashing) {
  // The offset is invalid too, so only the node check can produce this text.
  auto [b, err] = CreateBlock(nullptr, 7, "data");
  EXPECT_EQ(err.Text(), "provided node is nil");
}

TEST(CreateBlockTest, RefersToCallerBytes) {
  Node n("f", nullptr, 300000);
  std::string buf = "abc";
  auto [b, err] = CreateBlock(&n, 262144, buf);
  ASSERT_FALSE(err);
  EXPECT_EQ(b.Node, &n);
  EXPECT_EQ(b.Offset, 262144);
  EXPECT_EQ(b.Size, 3);
  EXPECT_EQ(b.Hash, OpensslMd5("abc"));
  // Comparing pointers, not contents, shows that Data views buf rather than a copy.
  EXPECT_EQ(b.Data.data(), buf.data());
}

// A reader that hands out scripted chunks, then an error (kErrEof by default).
class ScriptReader : public Reader {
 public:
  std::deque<std::string> chunks;
  Error end = kErrEof;
  bool eof_with_last = false;  // return the last chunk together with `end`
  // Counts every call, including those that return only the end error, so a test can prove that no
  // read happened.
  int reads = 0;

  Result<size_t> Read(std::span<char> p) override {
    ++reads;
    // Once the chunks are exhausted, every further read returns 0 bytes and `end`.
    if (chunks.empty()) return Result<size_t>(0, end);
    std::string c = chunks.front();
    chunks.pop_front();
    EXPECT_LE(c.size(), p.size());
    std::copy(c.begin(), c.end(), p.begin());
    // Mimics readers that deliver the final bytes and EOF in one call, which CopyBlocks must still
    // write.
    if (chunks.empty() && eof_with_last) return Result<size_t>(c.size(), end);
    return c.size();
  }
};

class ScriptWriter : public Writer {
 public:
  std::string data;
  std::vector<size_t> sizes;
  // When set, it replaces the append and lets a case return short, oversized or failing counts;
  // sizes still records each call.
  std::function<Result<size_t>(std::string_view)> override_write;

  Result<size_t> Write(std::string_view p) override {
    sizes.push_back(p.size());
    if (override_write) return override_write(p);
    data.append(p);
    return p.size();
  }
};

TEST(CopyBlocksTest, CopiesThroughOneBlockSizedBuffer) {
  ScriptReader r;
  // A full 262144-byte chunk, the largest the block-sized buffer takes, then two short ones.
  r.chunks = {std::string(262144, 'a'), std::string(10, 'b'), "tail"};
  r.eof_with_last = true;
  ScriptWriter w;
  auto [n, err] = CopyBlocks(Background(), w, r);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 262144 + 10 + 4);
  // Each read is written as one call of the same size, with no merging into full blocks.
  EXPECT_EQ(w.sizes, (std::vector<size_t>{262144, 10, 4}));
  EXPECT_EQ(w.data.substr(262144), std::string(10, 'b') + "tail");
}

TEST(CopyBlocksTest, EmptySource) {
  ScriptReader r;
  ScriptWriter w;
  auto [n, err] = CopyBlocks(Background(), w, r);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(w.sizes.empty());
}

TEST(CopyBlocksTest, EndedContextStopsBeforeReading) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  ScriptReader r;
  r.chunks = {"data"};
  ScriptWriter w;
  auto [n, err] = CopyBlocks(ctx, w, r);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.SameAs(kErrCanceled));
  // The cancelled context is seen before the first Read, so the reader is never touched.
  EXPECT_EQ(r.reads, 0);
}

TEST(CopyBlocksTest, Failures) {
  const Error disk_full = Error::New("disk full");
  const Error io = Error::New("input/output error");
  struct Case {
    const char* name;
    std::function<Result<size_t>(std::string_view)> write;
    Error read_end;
    const Error* side;
    const char* text;
    int64_t written;
  } cases[] = {
      {"write error", [&](std::string_view) { return Result<size_t>(0, disk_full); }, kErrEof,
       &ErrWriter, "writer error: disk full", 0},
      {"partial write with error",
       [&](std::string_view p) { return Result<size_t>(p.size() - 1, disk_full); }, kErrEof,
       &ErrWriter, "writer error: disk full", 3},
      {"short write", [](std::string_view p) { return Result<size_t>(p.size() - 1); }, kErrEof,
       &ErrWriter, "writer error: short write", 3},
      {"impossible count", [](std::string_view p) { return Result<size_t>(p.size() + 1); }, kErrEof,
       &ErrWriter, "writer error: invalid write result", 0},
      {"read error", nullptr, io, &ErrReader, "reader error: input/output error", 4},
  };
  // Each case reads the single 4-byte chunk "data" and then gets its read_end error.
  for (const Case& c : cases) {
    ScriptReader r;
    r.chunks = {"data"};
    r.end = c.read_end;
    ScriptWriter w;
    w.override_write = c.write;
    auto [n, err] = CopyBlocks(Background(), w, r);
    EXPECT_TRUE(Is(err, *c.side)) << c.name;
    EXPECT_EQ(err.Text(), c.text) << c.name;
    // Partial write with error counts its 3 bytes, short write counts 3 and then fails, the
    // impossible 5 of 4 counts 0, and the read error comes after "data" was fully written.
    EXPECT_EQ(n, c.written) << c.name;
  }
}

}  // namespace
}  // namespace strova::tree
