// The requests of the send stage, assembled from the read stage's bundles:
// one SendFiles request per bundle, holding the entries of its changes and
// the blocks read for them. Assembly is kept apart from the transport so
// that what goes out for given bundles can be checked without a stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/backup/backup_stats.h"
#include "agent/backup/bundle.h"
#include "agent/backup/volume_job.h"
#include "agent/rpc/send_files_wire.h"
#include "core/result.h"
#include "datatransport/datatransport.pb.h"
#include "filesystem/file_info.h"
#include "filesystem/paths.h"
#include "filesystem/reader.h"
#include "tree/node.h"

namespace strova::tasks {

// Builds the requests of one volume's backup, bundle after bundle, in the
// order they are sent: a file whose blocks run on into the next bundle
// opens that bundle's request with its entry again.
//
// A change whose attributes cannot be read at build time is left out of the
// request (warning "Failed to get attributes of changed file", counted as an
// error of the backup), and so are the blocks read for it, also those that
// arrive in later bundles; its node is marked invalid so that the next
// backup sends it again. Blocks never travel under another file's entry
// (one dropped for that is counted as an error too). A file the read stage
// read is declared with the attributes it was read with (tree::Change::attr),
// and declared again after its last block when its data ended early
// (tree::Block::redeclare).
class RequestBuilder {
 public:
  // `job`, `reader` and `errors` must outlive the builder; each error of the
  // backup the assembly finds is counted on `errors`.
  RequestBuilder(const VolumeJob& job, filesystem::FilesystemReader& reader,
                 helpers::ErrorCounter& errors);

  // Fills `request` from the bundle's items and drops from the bundle what
  // was left out of it, so that only what the storage service receives is
  // acknowledged.
  void Build(Bundle& bundle, datatransport::SendFilesRequest& request);
  // The same, but the blocks' data is not copied into the request: each
  // block's data goes to `blocks` instead (in content order, with what
  // keeps it alive), for helpers::EncodeSendFiles.
  void Build(Bundle& bundle, datatransport::SendFilesRequest& request, std::vector<helpers::WireBlock>& blocks);

 private:
  // A changed entry's volume-relative path and its attributes at build time.
  struct Looked {
    std::string path;
    Result<filesystem::FileInfo> attr;
  };

  // `blocks` null: the blocks' data copied into the request.
  void Build(Bundle& bundle, datatransport::SendFilesRequest& request, std::vector<helpers::WireBlock>* blocks);
  void LookUpChanges(const Bundle& bundle);
  bool AddChange(const tree::Change& change, Looked& looked, datatransport::SendFilesRequest& request);
  bool AddBlock(const tree::Block& block, datatransport::SendFilesRequest& request,
                std::vector<helpers::WireBlock>* blocks);

  // Lookups are spread over threads only when each gets at least this many.
  static constexpr size_t kLookUpThreads = 4, kLookUpsPerThread = 16;

  const VolumeJob& job_;
  filesystem::FilesystemReader& reader_;
  helpers::ErrorCounter& errors_;
  // The current bundle's lookups (LookUpChanges), kept for their capacity.
  std::vector<Looked> looked_;
  const filesystem::RecordedFolderPaths folders_;
  // The entry of the last change put into a request, and its node.
  datatransport::File lastFile_;
  tree::Node* last_node_ = nullptr;
  // Where the current request holds the entry of its last change (-1: none);
  // lastFile_ is taken from it once the request is built.
  int last_file_index_ = -1;
  // The node whose entry the current request's blocks follow; null after a
  // change that was left out (its blocks are dropped).
  tree::Node* header_node_ = nullptr;
  // The size that entry declares: no block may reach beyond it.
  uint64_t header_size_ = 0;
  // The node of the last change left out, or of the last stray block:
  // its blocks are dropped without another warning.
  tree::Node* dropped_node_ = nullptr;
};

}  // namespace strova::tasks
