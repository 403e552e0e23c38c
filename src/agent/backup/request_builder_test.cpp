/*
 * Checks RequestBuilder against a table of cases, each a list of bundles built from one small
 * in-memory volume. The first test builds every bundle's request in turn with a single builder,
 * then compares the request's content, the items the bundle keeps, the error count and the files
 * marked invalid. The second test builds the same bundles twice, once with block data copied and
 * once with it handed over by reference, and requires the encoded wire bytes to equal the copied
 * request's serialization. Describe turns requests and bundles into lines, so that expectations
 * read as short strings.
 */
#include "agent/backup/request_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testsupport/fakes/memory_filesystem_reader.h"
#include "testsupport/node_hashes.h"
#include "tree/block.h"

namespace strova::tasks {
namespace {

using tree::Node;

// One block's size. Content of 2 * kB + 7 bytes makes two full blocks and a 7-byte tail.
constexpr int64_t kB = tree::NODE_BLOCK_SIZE;

// The volume every case builds its bundles from, walked before the bundles
// are built, as a backup walks it before its stages run.
class Volume {
  Node root_;

 public:
  Volume() {
    root_.Name = "\\";
    a = Add("a.txt", std::string("hello"));
    big = Add("big.bin", std::string(2 * kB + 7, 'b'));
    docs = Add("docs", std::nullopt);
    gone = Add("gone.bin", std::string(2 * kB + 7, 'g'));
    shrunk = Add("shrunk.bin", std::string(3 * kB + 7, 's'));
    ended = Add("ended.bin", std::string(2 * kB, 'e'));
    // The size is set before the walk, so the walk records kB + 10 while the content is 3 * kB + 7
    // bytes. A block reaching past kB + 10 therefore lies beyond the declared size.
    reader.Info("\\shrunk.bin").Size = kB + 10;
    // The walk comes first, so gone.bin is walked normally and only its build-time lookup fails.
    Walk();
    // Looked at again when the requests are built.
    reader.FailStat("\\gone.bin", Error::New("vanished"));
  }

  // No attributes are attached, so the builder must look the entry up when it builds.
  tree::Item Changed(Node* n, tree::ChangeType t = tree::NODE_ADDED) { return tree::Change{t, n}; }
  // A change as the read stage hands it on, with the attributes it read.
  tree::Item ReadChange(Node* n) {
    tree::Change c{tree::NODE_ADDED, n};
    // Takes the attributes the reader gives at this moment, as the read stage would have read
    // them.
    c.attr = std::make_shared<filesystem::FileInfo>(reader.GetFile(n->Path()).value);
    return c;
  }
  tree::Item Blk(Node* n, int64_t offset, int64_t size = kB) {
    // Slices the stored content from offset, then keeps at most size bytes. On big.bin, Blk(big, 2
    // * kB) yields the 7-byte tail, seen as "D 2kB 7".
    std::string_view data = std::string_view(content_.at(n)).substr(static_cast<size_t>(offset));
    data = data.substr(0, static_cast<size_t>(size));
    return tree::CreateBlock(n, offset, data).value;
  }

  // The files stored invalid, so that the next backup sends them again.
  std::vector<std::string> Invalid() const {
    std::vector<std::string> out;
    for (const auto& c : root_.Children) {
      // Folders are skipped. A file counts only when its data hash equals tree::InvalidNodeHash.
      if (c->Type != filesystem::FILE_DIRECTORY && c->DataHash.Load() == tree::InvalidNodeHash) {
        out.push_back(c->Name);
      }
    }
    return out;
  }

  testsupport::MemoryFilesystemReader reader;
  Node* a;
  Node* big;
  Node* docs;
  Node* gone;
  Node* shrunk;
  Node* ended;
  // A stored row of an entry that is gone from the volume.
  Node removed{"old", &root_, 0};

 private:
  Node* Add(const std::string& name, std::optional<std::string> content) {
    std::string path = "\\" + name;
    if (content) {
      reader.AddFile(path, *content, 1700000000000000000 + static_cast<int64_t>(content->size()));
    } else {
      reader.AddFolder(path);
    }
    root_.Children.push_back(std::make_unique<Node>(name, &root_, content ? content->size() : 0));
    Node* n = root_.Children.back().get();
    if (content) content_[n] = std::move(*content);
    return n;
  }
  void Walk() {
    // Records each child's reader info as a walk would, so its size is what later declared entries
    // carry.
    for (const auto& c : root_.Children) testsupport::TakeWalk(*c, reader.Info(c->Path()));
  }

  std::map<const Node*, std::string> content_;
};

// A request's content, one line an item: "F name size [dir] [deleted]" for
// an entry, "D offset length" for a block.
std::vector<std::string> Describe(const datatransport::SendFilesRequest& request) {
  std::vector<std::string> out;
  for (const auto& c : request.content()) {
    if (c.has_file()) {
      const auto& f = c.file();
      // The order is fixed as size, then " dir", then " deleted", and expectations are written in
      // that order.
      out.push_back("F " + f.name() + " " + std::to_string(f.size()) + (f.isdir() ? " dir" : "") +
                    (f.isdeleted() ? " deleted" : ""));
    } else {
      out.push_back("D " + std::to_string(c.data().offset()) + " " + std::to_string(c.data().data().size()));
    }
  }
  return out;
}

// What a bundle keeps for the acknowledge stage: "C name" for a change,
// "B name offset" for a block.
std::vector<std::string> Describe(const Bundle& bundle) {
  std::vector<std::string> out;
  for (const auto& item : bundle.Content) {
    if (const auto* b = std::get_if<tree::Block>(&item)) {
      out.push_back("B " + b->Node->Name + " " + std::to_string(b->Offset));
    } else {
      out.push_back("C " + std::get<tree::Change>(item).Node->Name);
    }
  }
  return out;
}

std::string N(int64_t n) { return std::to_string(n); }

struct Case {
  const char* name;
  // The bundles, in the order they are built; may change the volume after
  // its walk.
  std::function<std::vector<std::vector<tree::Item>>(Volume&)> bundles;
  // Per bundle: its request's content, then what the bundle keeps.
  std::vector<std::vector<std::string>> requests;
  std::vector<std::vector<std::string>> kept;
  // Errors counted on the ErrorCounter over all bundles of the case, not per bundle.
  uint64_t errors = 0;
  std::vector<std::string> invalid = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RequestBuilderTest : public ::testing::TestWithParam<Case> {};

TEST_P(RequestBuilderTest, BuildsTheRequestsOfTheBundles) {
  const Case& c = GetParam();
  Volume v;
  VolumeJob job{.AgentID = "asset-1", .EncryptionKey = "key-1", .BackupID = "b1", .volume_guid = "vol-1",
                .Mountpoint = "/mnt/v", .storage_token = "", .StorageHost = "", .CommanderHost = ""};
  helpers::ErrorCounter errors;
  RequestBuilder builder(job, v.reader, errors);

  std::vector<std::vector<tree::Item>> items = c.bundles(v);
  ASSERT_EQ(items.size(), c.requests.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // The ID is set to the bundle's index, so the check below shows Build leaves the ID untouched.
    Bundle bundle{static_cast<int64_t>(i), std::move(items[i])};
    datatransport::SendFilesRequest request;
    builder.Build(bundle, request);
    // Every request carries the job's backup, volume, key and asset fields, whatever its content.
    EXPECT_EQ(request.backup_uuid(), "b1");
    EXPECT_EQ(request.volume_uuid(), "vol-1");
    EXPECT_EQ(request.key(), "key-1");
    EXPECT_EQ(request.asset_uuid(), "asset-1");
    EXPECT_EQ(Describe(request), c.requests[i]) << "request " << i;
    EXPECT_EQ(Describe(bundle), c.kept[i]) << "bundle " << i;
    EXPECT_EQ(bundle.ID, static_cast<int64_t>(i));
  }
  EXPECT_EQ(errors.Pending(), c.errors);
  EXPECT_EQ(v.Invalid(), c.invalid);
}

// Blocks given to the stream by reference (the send stage's form) travel as
// the same bytes as blocks copied into the request, and the bundles keep the
// same items.
TEST_P(RequestBuilderTest, RequestsInWireFormAreTheSameBytes) {
  const Case& c = GetParam();
  // Two separate volumes, because building marks nodes invalid and the two builders must not see
  // each other's marks.
  Volume copied, referred;
  VolumeJob job{.AgentID = "asset-1", .EncryptionKey = "key-1", .BackupID = "b1", .volume_guid = "vol-1",
                .Mountpoint = "/mnt/v", .storage_token = "", .StorageHost = "", .CommanderHost = ""};
  helpers::ErrorCounter errors;
  RequestBuilder by_copy(job, copied.reader, errors), by_reference(job, referred.reader, errors);

  // Bundles are made twice because Bundle takes its items by move.
  std::vector<std::vector<tree::Item>> items = c.bundles(copied), same = c.bundles(referred);
  ASSERT_EQ(items.size(), same.size());
  for (size_t i = 0; i < items.size(); ++i) {
    for (tree::Item& item : same[i]) {
      // The block's bytes held as the read stage holds them.
      if (auto* b = std::get_if<tree::Block>(&item)) {
        auto bytes = std::make_shared<const std::string>(b->Data);
        // Hands the block's bytes over as shared, owned data, the form the reference path passes
        // on without copying.
        b->Own(bytes, *bytes);
      }
    }
    Bundle bundle{static_cast<int64_t>(i), std::move(items[i])}, other{static_cast<int64_t>(i), std::move(same[i])};
    datatransport::SendFilesRequest request, bare;
    by_copy.Build(bundle, request);
    std::vector<helpers::WireBlock> blocks;
    by_reference.Build(other, bare, blocks);
    std::vector<grpc::Slice> slices;
    ASSERT_TRUE(helpers::EncodeSendFiles(bare, blocks).Dump(&slices).ok());
    std::string wire;
    // The encoder may split the message over several slices, so they are joined before the
    // compare.
    for (const grpc::Slice& piece : slices) wire.append(reinterpret_cast<const char*>(piece.begin()), piece.size());
    EXPECT_EQ(wire, request.SerializeAsString()) << "request " << i;
    EXPECT_EQ(Describe(other), Describe(bundle)) << "bundle " << i;
  }
}

const Case kCases[] = {
    {"EntryThenItsBlock",
     [](Volume& v) { return std::vector<std::vector<tree::Item>>{{v.Changed(v.a), v.Blk(v.a, 0)}}; },
     {{"F a.txt 5", "D 0 5"}},
     {{"C a.txt", "B a.txt 0"}}},
    {"FileRunningOnOpensTheNextRequestWithItsEntryAgain",
     [](Volume& v) {
       // big.bin's 2 * kB + 7 bytes span three blocks over two bundles. The second request opens
       // with big.bin's entry again, and the third bundle starts a new file with no repeat.
       return std::vector<std::vector<tree::Item>>{{v.Changed(v.big), v.Blk(v.big, 0)},
                                                   {v.Blk(v.big, kB), v.Blk(v.big, 2 * kB)},
                                                   {v.Changed(v.a)}};
     },
     {{"F big.bin " + N(2 * kB + 7), "D 0 " + N(kB)},
      {"F big.bin " + N(2 * kB + 7), "D " + N(kB) + " " + N(kB), "D " + N(2 * kB) + " 7"},
      {"F a.txt 5"}},
     {{"C big.bin", "B big.bin 0"}, {"B big.bin " + N(kB), "B big.bin " + N(2 * kB)}, {"C a.txt"}}},
    {"RemovalCarriesOnlyItsNameAndMark",
     [](Volume& v) {
       // The removed node has size 0, so the entry only names it and marks it deleted.
       return std::vector<std::vector<tree::Item>>{{v.Changed(&v.removed, tree::NODE_REMOVED)}};
     },
     {{"F old 0 deleted"}},
     {{"C old"}}},
    {"FolderWhoseEntriesChangedTravelsOnlyThroughThem",
     [](Volume& v) {
       // A data change on a folder adds no entry to the request, yet the bundle still keeps the
       // change.
       return std::vector<std::vector<tree::Item>>{{v.Changed(v.docs, tree::NODE_DATA_CHANGED)},
                                                   {v.Changed(v.docs)}};
     },
     {{}, {"F docs 0 dir"}},
     {{"C docs"}, {"C docs"}}},
    {"UnreadableChangeIsLeftOutWithItsBlocksAlsoInLaterBundles",
     [](Volume& v) {
       // gone.bin fails at build time, so the first request and bundle are empty. Its later blocks
       // are dropped without a second error, and a.txt still goes out whole.
       return std::vector<std::vector<tree::Item>>{
           {v.Changed(v.gone), v.Blk(v.gone, 0)},
           {v.Blk(v.gone, kB), v.Blk(v.gone, 2 * kB), v.Changed(v.a), v.Blk(v.a, 0)}};
     },
     {{}, {"F a.txt 5", "D 0 5"}},
     {{}, {"C a.txt", "B a.txt 0"}},
     1,
     {"gone.bin"}},
    {"ChangedSinceTheWalkIsLeftOut",
     [](Volume& v) {
       // Rewrites a.txt after the walk, so the build-time attributes no longer match the walked
       // ones. a.txt and its block are left out and a.txt is marked invalid, while docs still
       // goes.
       v.reader.AddFile("\\a.txt", "hello, again", 7);
       return std::vector<std::vector<tree::Item>>{{v.Changed(v.a), v.Blk(v.a, 0), v.Changed(v.docs)}};
     },
     {{"F docs 0 dir"}},
     {{"C docs"}},
     1,
     {"a.txt"}},
    {"StrayBlocksAreDroppedWithOneErrorPerFile",
     [](Volume& v) {
       // big.bin's two blocks have no entry and count one error together. ended.bin's block
       // follows a.txt's entry and counts a second, so both files are marked invalid.
       return std::vector<std::vector<tree::Item>>{
           {v.Blk(v.big, 0), v.Blk(v.big, kB)},
           // Not after another file's entry either.
           {v.Changed(v.a), v.Blk(v.ended, 0)}};
     },
     {{}, {"F a.txt 5"}},
     {{}, {"C a.txt"}},
     2,
     {"big.bin", "ended.bin"}},
    {"BlocksBeyondTheSizeOfAFileThatShrankAreDropped",
     [](Volume& v) {
       // The block at kB, of size kB, ends at 2 * kB, past the declared kB + 10, so it is dropped
       // and counted once. The block at 2 * kB in the next bundle goes without another error,
       // though that request still reopens with shrunk.bin's entry.
       return std::vector<std::vector<tree::Item>>{
           {v.Changed(v.shrunk), v.Blk(v.shrunk, 0), v.Blk(v.shrunk, kB)},
           {v.Blk(v.shrunk, 2 * kB), v.Changed(v.a)}};
     },
     {{"F shrunk.bin " + N(kB + 10), "D 0 " + N(kB)}, {"F shrunk.bin " + N(kB + 10), "F a.txt 5"}},
     {{"C shrunk.bin", "B shrunk.bin 0"}, {"C a.txt"}},
     1,
     {"shrunk.bin"}},
    {"FileWhoseDataEndedEarlyIsDeclaredAgainAfterItsLastBlock",
     [](Volume& v) {
       tree::Item last = v.Blk(v.ended, kB, 100);
       // ended.bin holds 2 * kB bytes and the read change declares 2 * kB. The last block, 100
       // bytes at kB, completes the file with redeclare kB + 100, so the second request ends with
       // the entry declared again at that size.
       std::get<tree::Block>(last).completes_file = true;
       std::get<tree::Block>(last).redeclare = kB + 100;
       return std::vector<std::vector<tree::Item>>{{v.ReadChange(v.ended), v.Blk(v.ended, 0)}, {last}};
     },
     {{"F ended.bin " + N(2 * kB), "D 0 " + N(kB)},
      {"F ended.bin " + N(2 * kB), "D " + N(kB) + " 100", "F ended.bin " + N(kB + 100)}},
     {{"C ended.bin", "B ended.bin 0"}, {"B ended.bin " + N(kB)}}},
};

// Each case's own name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Bundles, RequestBuilderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace strova::tasks
