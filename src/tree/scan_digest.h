// The MD5 that the aggregate md5_agg computes over one table's rows in a
// table scan (row-number order), kept up to date incrementally: the digest
// state is saved at checkpoints along the row order, and after a change only
// the rows from the lowest changed row number on are digested again. The
// backup asks for the tree hash after every acknowledged batch, which would
// otherwise read the whole database each time (quadratic over a backup).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "sinkkit/sqlite_database.h"
#include "tree/md5.h"

namespace strova::tree {

class ScanDigest {
 public:
  // `query` selects the row number and then the digested columns of the
  // rows whose row number is above $1, in row-number order.
  explicit ScanDigest(std::string query, size_t checkpoint_rows = 1024);
  ~ScanDigest();
  ScanDigest(const ScanDigest&) = delete;
  ScanDigest& operator=(const ScanDigest&) = delete;

  // The row `rowid` was inserted, changed or deleted.
  void Touch(int64_t rowid) {
    if (rowid < dirty_from_) dirty_from_ = rowid;
  }
  // Anything may have changed.
  void Reset() { dirty_from_ = std::numeric_limits<int64_t>::min(); }
  bool Clean() const { return dirty_from_ == std::numeric_limits<int64_t>::max(); }
  // Rows between two saved states (tests make it small).
  void SetCheckpointRows(size_t rows);

  enum class Outcome { kDigest, kNotBlob };
  // The digest of every row's columns, appended in row order. kNotBlob when
  // a column holds no BLOB (the aggregate fails on it; the caller runs the
  // statement to report its error); the state is then reset.
  Result<Outcome> Compute(sinkkit::QueryExecuter ex, Md5Digest* out);

 private:
  struct Checkpoint;

  std::string query_;
  size_t checkpoint_rows_;
  // States after digesting every row up to a row number, ascending.
  std::vector<Checkpoint> checkpoints_;
  int64_t dirty_from_ = std::numeric_limits<int64_t>::min();
  Md5Digest digest_{};
};

}  // namespace strova::tree
