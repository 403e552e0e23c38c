#include "tree/unacknowledged.h"

#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>

#include "core/text.h"
#include "platform/boot.h"
#include "sinkkit/config_provider.h"
#include "tree/build_tree.h"

namespace strova::tree {

namespace {

// Between the stamp's random part and the boot it was made in.
constexpr char kBootMark = '@';

// Nodes for recorded paths, each with its stored row's identifier (or -1)
// and its folders as parents, so that MarkUnacknowledged can find or make
// their rows. Shared folders are one node.
class RecordedNodes {
 public:
  explicit RecordedNodes(VolumeIndexProvider& provider) : provider_(provider) {}

  // The node of a volume-relative path ("\" or "\a\b"); null for a path that
  // is not one.
  Result<Node*> Resolve(std::string_view path) {
    if (path.empty() || path.front() != '\\') return static_cast<Node*>(nullptr);
    Result<Node*> node = Get("\\", nullptr, "\\");
    std::string prefix;
    size_t from = 1;
    while (!node.err && from < path.size()) {
      size_t to = path.find('\\', from);
      if (to == std::string_view::npos) to = path.size();
      const std::string_view name = path.substr(from, to - from);
      if (name.empty()) return static_cast<Node*>(nullptr);
      prefix.append("\\").append(name);
      node = Get(prefix, node.value, name);
      from = to + 1;
    }
    return node;
  }

 private:
  Result<Node*> Get(const std::string& path, Node* parent, std::string_view name) {
    auto it = made_.find(path);
    if (it != made_.end()) return it->second.get();
    auto node = std::make_unique<Node>(std::string(name), parent, 0);
    // Below a folder without a row there is no row either.
    if (parent == nullptr || parent->ID.load() != -1) {
      auto [row, err] = provider_.GetNode(parent, name);
      if (err) return err;
      if (row) node->ID.store(row->ID.load());
    }
    Node* raw = node.get();
    made_.emplace(path, std::move(node));
    return raw;
  }

  VolumeIndexProvider& provider_;
  std::map<std::string, NodePtr, std::less<>> made_;
};

}  // namespace

std::string EncodeSentEntries(std::span<const Item> items) {
  std::string out;
  const Node* last = nullptr;
  for (const Item& item : items) {
    const Node* node = nullptr;
    if (const Block* b = std::get_if<Block>(&item)) {
      node = b->Node;
    } else {
      node = std::get<Change>(item).Node;
    }
    // A file's blocks follow its change.
    if (node == nullptr || node == last) continue;
    last = node;
    // Names hold no NUL.
    node->AppendPath(out);
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> DecodeSentEntries(std::string_view entries) {
  std::vector<std::string> out;
  while (!entries.empty()) {
    const size_t end = entries.find('\0');
    const std::string_view path = entries.substr(0, end);
    if (!path.empty()) out.emplace_back(path);
    if (end == std::string_view::npos) break;
    entries.remove_prefix(end + 1);
  }
  return out;
}

Error MarkRecordedUnacknowledged(VolumeIndexProvider& provider) {
  auto [records, rerr] = provider.SentRecords();
  if (rerr) return rerr;
  // No settled bundle: every record is of a pipeline that settled nothing.
  int64_t settled = -1;
  auto [value, verr] = provider.GetValue(kSettledBundleKey);
  const bool has_settled = !verr;
  if (verr && !Is(verr, sinkkit::ErrConfigNoValue)) return verr;
  if (has_settled) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size()) settled = n;
  }
  bool unsettled = false;
  for (const SentRecord& r : records) unsettled = unsettled || r.Bundle > settled;
  auto [expected, eerr] = provider.GetValue(kSentRecordKey);
  if (eerr && !Is(eerr, sinkkit::ErrConfigNoValue)) return eerr;
  if (unsettled || has_settled || !eerr) {
    Error err = provider.WithTransaction([&, &records = records]() -> Error {
      RecordedNodes nodes(provider);
      std::vector<Node*> marked;
      for (const SentRecord& r : records) {
        if (r.Bundle <= settled) continue;
        for (const std::string& path : DecodeSentEntries(r.entries)) {
          auto [node, nerr] = nodes.Resolve(path);
          if (nerr) return nerr;
          if (node != nullptr) marked.push_back(node);
        }
      }
      if (Error e = MarkUnacknowledged(marked, provider)) return e;
      // Records left behind if forgetting them below fails are only marked
      // again.
      if (Error e = provider.DeleteValue(kSentRecordKey)) return e;
      return provider.DeleteValue(kSettledBundleKey);
    });
    if (err) return err;
  }
  if (records.empty()) return {};
  return provider.ForgetSent(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

Error ExpectSentRecord(VolumeIndexProvider& provider) {
  // Random, so that no record made anew or copied from elsewhere carries it.
  std::random_device random;
  std::string stamp;
  for (int i = 0; i < 4; ++i) stamp += StrFormat("%08x", static_cast<unsigned>(random()));
  // The record is written unsynced whenever the boot is known (the tree
  // data provider): its last records live only as long as this boot.
  if (const std::string boot = platform::BootId(); !boot.empty()) stamp += kBootMark + boot;
  if (Error err = provider.StampSentRecord(stamp)) return err;
  return provider.SetValue(kSentRecordKey, stamp);
}

Result<bool> SentRecordLost(VolumeIndexProvider& provider) {
  // Read whole in any case: a damaged record must be found before the
  // volume is registered, not when its records are marked.
  if (Error err = provider.SentRecords().err) return err;
  auto [stamp, serr] = provider.SentRecordStamp();
  if (serr) return serr;
  auto [expected, eerr] = provider.GetValue(kSentRecordKey);
  if (Is(eerr, sinkkit::ErrConfigNoValue)) return false;
  if (eerr) return eerr;
  return stamp != expected;
}

Result<bool> SentRecordFromEarlierBoot(VolumeIndexProvider& provider) {
  auto [expected, eerr] = provider.GetValue(kSentRecordKey);
  if (Is(eerr, sinkkit::ErrConfigNoValue)) return false;
  if (eerr) return eerr;
  // A stamp without a boot is from a record synced at every write.
  const size_t mark = expected.find(kBootMark);
  return mark != std::string::npos && expected.substr(mark + 1) != platform::BootId();
}

Error SettleSentRecord(VolumeIndexProvider& provider) {
  auto [records, err] = provider.SentRecords();
  if (err) return err;
  if (!records.empty()) return {};
  return provider.DeleteValue(kSentRecordKey);
}

void UnstoredAcceptedHashes::Keep(const std::string& volume, std::string hash, std::string stored) {
  std::lock_guard<std::mutex> lock(mu_);
  kept_[volume] = Kept{std::move(hash), std::move(stored)};
}

Result<std::string> RegisteredTreeHash(VolumeIndexProvider& provider, UnstoredAcceptedHashes* unstored,
                                       const std::string& volume) {
  std::optional<UnstoredAcceptedHashes::Kept> kept;
  if (unstored != nullptr) {
    std::lock_guard<std::mutex> lock(unstored->mu_);
    auto it = unstored->kept_.find(volume);
    if (it != unstored->kept_.end()) kept = it->second;
  }
  if (kept) {
    auto [stored, err] = provider.GetValue(kAcceptedHashKey);
    if (err && !Is(err, sinkkit::ErrConfigNoValue)) return err;
    // Stored once the database takes the write; until then it is what the
    // volume registers with.
    const bool current = stored == kept->stored;
    if (!current || !provider.SetValue(kAcceptedHashKey, kept->hash)) {
      std::lock_guard<std::mutex> lock(unstored->mu_);
      auto it = unstored->kept_.find(volume);
      if (it != unstored->kept_.end() && it->second.hash == kept->hash) unstored->kept_.erase(it);
    }
    if (current) return kept->hash;
  }
  auto [pending, perr] = provider.GetTreeHashMigrationPending();
  if (perr) return perr;
  if (!pending) {
    auto [accepted, err] = provider.GetValue(kAcceptedHashKey);
    if (!err && !accepted.empty()) return accepted;
    if (err && !Is(err, sinkkit::ErrConfigNoValue)) return err;
  }
  return provider.GetTreeHash();
}

}  // namespace strova::tree
