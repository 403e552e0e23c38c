/*
 * Keeps an MD5 over a query's rows current without rereading every row. Compute resumes from the
 * last saved state whose row number lies below every touched row. It reads only the rows after
 * that state and saves a copy of the running state every checkpoint_rows_ rows. dirty_from_ holds
 * the lowest touched row number: max means digest_ is current, and min means everything is redone.
 */
#include "tree/scan_digest.h"

#include <openssl/evp.h>

#include <algorithm>

namespace strova::tree {
namespace {

// Deleter so that every early return in Compute frees its contexts.
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

const EVP_MD* Md5Algorithm() {
  // Fetched once; a failed fetch stays null, and Compute reports that on every call.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

// A checkpoint needs its own copy, because the running context keeps being updated after it.
Result<CtxPtr> Copy(const EVP_MD_CTX* from) {
  CtxPtr c(EVP_MD_CTX_new());
  if (!c || EVP_MD_CTX_copy_ex(c.get(), from) != 1) return Error::New("tree hash: cannot copy an MD5 state");
  return c;
}

}  // namespace

struct ScanDigest::Checkpoint {
  int64_t last_rowid;
  CtxPtr state;
};

ScanDigest::ScanDigest(std::string query, size_t checkpoint_rows)
    : query_(std::move(query)), checkpoint_rows_(std::max<size_t>(1, checkpoint_rows)) {}

ScanDigest::~ScanDigest() = default;

void ScanDigest::SetCheckpointRows(size_t rows) {
  checkpoint_rows_ = std::max<size_t>(1, rows);
  // Saved states were spaced for the old interval, so they are dropped and the next Compute starts
  // over.
  checkpoints_.clear();
  Reset();
}

Result<ScanDigest::Outcome> ScanDigest::Compute(sinkkit::QueryExecuter ex, Md5Digest* out) {
  if (Clean()) {
    *out = digest_;
    return Outcome::kDigest;
  }
  // A checkpoint stays good while every changed row lies after it.
  while (!checkpoints_.empty() && checkpoints_.back().last_rowid >= dirty_from_) checkpoints_.pop_back();
  // Until this computation completes, nothing after the checkpoints is known.
  dirty_from_ = std::numeric_limits<int64_t>::min();

  CtxPtr ctx;
  int64_t after = std::numeric_limits<int64_t>::min();
  if (checkpoints_.empty()) {
    ctx.reset(EVP_MD_CTX_new());
    if (!ctx || Md5Algorithm() == nullptr || EVP_DigestInit_ex2(ctx.get(), Md5Algorithm(), nullptr) != 1) {
      return Error::New("tree hash: cannot initialise MD5");
    }
  } else {
    auto [c, err] = Copy(checkpoints_.back().state.get());
    if (err) return err;
    ctx = std::move(c);
    // Example: consecutive rows 1–5000 with 1024 rows between states give checkpoints at 1024,
    // 2048, 3072 and 4096. Touch(3000) pops 4096 and 3072, so reading resumes after 2048.
    after = checkpoints_.back().last_rowid;
  }

  auto [rows, err] = ex.Query(query_, after);
  if (err) return err;
  size_t since = 0;
  while (rows.Next()) {
    const int64_t rowid = rows.Int64(0);
    const int n = rows.ColumnCount();
    for (int col = 1; col < n; ++col) {
      const sinkkit::SqlValue v = rows.Value(col);
      if (v.type != sinkkit::ColumnType::kBlob) {
        // dirty_from_ is already min, so the next call starts from the first row.
        checkpoints_.clear();
        return Outcome::kNotBlob;
      }
      if (!v.bytes.empty() && EVP_DigestUpdate(ctx.get(), v.bytes.data(), v.bytes.size()) != 1) {
        return Error::New("tree hash: cannot compute MD5");
      }
    }
    // Counted from the resume point, so the new states keep the same spacing as the ones kept.
    if (++since == checkpoint_rows_) {
      since = 0;
      auto [c, cerr] = Copy(ctx.get());
      if (cerr) return cerr;
      checkpoints_.push_back(Checkpoint{rowid, std::move(c)});
    }
  }
  if (rows.Err()) return rows.Err();

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // digest_ holds exactly one MD5's bytes; any other length is treated as a failure.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != digest_.size()) {
    return Error::New("tree hash: cannot compute MD5");
  }
  std::copy(digest, digest + len, digest_.begin());
  // Marks the digest current until the next Touch or Reset.
  dirty_from_ = std::numeric_limits<int64_t>::max();
  *out = digest_;
  return Outcome::kDigest;
}

}  // namespace strova::tree
