// What the storage service may hold that the tree database does not: the
// bookkeeping that keeps a backup that ends anyhow (cancelled, its hash
// report refused or unanswered, the process killed) from leaving an entry
// that the service holds as sent while the database holds it as before.
//
// Before a bundle's request leaves, the send stage records the entries the
// request names (RecordSent with EncodeSentEntries). Every transaction that
// settles bundles (an acknowledged batch, or the marks of a failed one)
// stores, with its writes, the number of the last bundle it settled under
// kSettledBundleKey; records up to it are forgotten afterwards. Whatever is
// recorded beyond it when the next backup of the volume starts was sent and
// never settled: MarkRecordedUnacknowledged stores the pessimistic marks
// (MarkUnacknowledged) for its entries before anything is compared.
//
// A record that is gone reads as one that holds nothing. So before a
// pipeline's first record the record is stamped and the stamp stored in the
// tree database (ExpectSentRecord), until everything is settled again
// (SettleSentRecord, MarkRecordedUnacknowledged): a record without the
// stamp the database expects (removed, emptied, replaced) may have named
// anything the service holds, and SentRecordLost says so. The stamp also
// names the machine's boot, as records are not synced one by one
// (SentRecordFromEarlierBoot).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tree/block.h"
#include "tree/volume_index_provider.h"

namespace strova::tree {

// Keys of the tree database's key/value table, which the tree hash does
// not cover.
//
// The number of the last bundle of the current pipeline whose entries are
// stored as acknowledged or marked; absent before the first.
inline constexpr std::string_view kSettledBundleKey = "settled_bundle";
// The tree hash the storage service last accepted for this database.
inline constexpr std::string_view kAcceptedHashKey = "accepted_hash";
// The stamp the record of sent bundles carries while it may hold bundles
// that are not settled; absent while everything is settled.
inline constexpr std::string_view kSentRecordKey = "sent_record";

// The entries that `items` name (each once, by volume-relative path), in
// the form RecordSent keeps.
std::string EncodeSentEntries(std::span<const Item> items);
// The paths of an encoded record.
std::vector<std::string> DecodeSentEntries(std::string_view entries);

// Stores the marks of MarkUnacknowledged, in one transaction, for every
// entry of the records beyond the settled bundle, and forgets the settled
// bundle there (the next pipeline numbers its bundles from 0 again); then
// forgets every record. Run before a volume's pipeline starts. An entry
// whose row or folders' rows are gone gets them, with invalid hashes, so
// that whatever it is now travels.
Error MarkRecordedUnacknowledged(VolumeIndexProvider& provider);

// Stamps the record and then stores the stamp under kSentRecordKey, each
// durably: run before a pipeline's first record is written.
Error ExpectSentRecord(VolumeIndexProvider& provider);

// Whether the record has lost bundles it may have held: the tree database
// expects a stamp that the record does not carry. Opening the record fails
// for a damaged or foreign one (IsDamagedTreeDatabase).
Result<bool> SentRecordLost(VolumeIndexProvider& provider);

// Whether the record was expected since a boot of the machine that has
// ended (a crash, a power cut, a restart while a backup was unsettled).
// The record is written without a sync when the boot is known, which
// nothing but the end of the boot can undo, so what it wrote last may not
// have reached the disk: like a lost record, it says nothing of what the
// service may hold.
Result<bool> SentRecordFromEarlierBoot(VolumeIndexProvider& provider);

// Once the record holds nothing, no record is expected any more (the key
// goes); with records left, nothing changes.
Error SettleSentRecord(VolumeIndexProvider& provider);

// Tree hashes the storage service accepted that a volume's tree database
// could not store: its disk was full or failing from the report's answer
// to the end of the volume's backup. Kept in memory while the agent runs,
// so that the volume's next registration still carries the hash the
// service holds. Each is kept with the accepted hash the database held
// then: once the database holds another, a later report was stored and the
// kept hash is out of date. Thread-safe.
class UnstoredAcceptedHashes {
 public:
  // Keeps `hash` for the volume `volume` (its GUID), whose database holds
  // `stored` under kAcceptedHashKey ("" when absent); replaces an older one.
  void Keep(const std::string& volume, std::string hash, std::string stored);

 private:
  friend Result<std::string> RegisteredTreeHash(VolumeIndexProvider&, UnstoredAcceptedHashes*,
                                                const std::string&);
  struct Kept {
    std::string hash;
    std::string stored;
  };

  std::mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_;
};

// The tree hash a backup registers the volume with: the hash the storage
// service last accepted for this database (kAcceptedHashKey), or, before
// any was accepted or while the older hash definition is in force, the
// database's own tree hash. See agent/backup/acknowledge_stage.h for why.
// A hash `unstored` keeps for `volume` that is not out of date comes first,
// and is stored now when the database takes the write (and then no longer
// kept).
Result<std::string> RegisteredTreeHash(VolumeIndexProvider& provider, UnstoredAcceptedHashes* unstored = nullptr,
                                       const std::string& volume = "");

}  // namespace strova::tree
