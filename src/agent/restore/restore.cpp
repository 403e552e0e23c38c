#include "agent/restore/restore.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include "agent/rpc/context_stream.h"
#include "agent/restore/batch_finisher.h"
#include "agent/restore/download_channel.h"
#include "agent/restore/file_writer.h"
#include "agent/restore/local_copy.h"
#include "agent/restore/reply_reader.h"
#include "agent/restore/restore_checks.h"
#include "agent/restore/restore_purge.h"
#include "agent/restore/restore_scope.h"
#include "agent/restore/restore_tally.h"
#include "agent/restore/restore_writer.h"
#include "agent/rpc/scope_guards.h"
#include "core/io.h"
#include "core/text.h"
#include "filesystem/file_metadata.h"
#include "filesystem/paths.h"
#include "filesystem/volumes.h"
#include "log/log.h"
#include "platform/fs/restore_target.h"
#include "platform/fs/security.h"
#include "security/auth/tokens.h"
#include "tree/block.h"
#include "tree/node.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;
using datatransport::DownloadFilesReply;
using datatransport::DownloadFilesRequest;

// Threads that write the files one block makes whole (whole_files.h).
constexpr size_t kWholeFileThreads = 4;

// Where a restore writes: the roots it reaches targets from, the base folder
// (open in `roots`, -1 in place) and the file system calls.
struct RestorePlace {
  RootFolders& roots;
  int base_fd = -1;
  pfs::RestoreTarget& target;
};

class Restorer {
 public:
  Restorer(const Ctx& ctx, const RestoreRequest& req, status::StatusNotifier& notifier, const RestoreOptions& opts,
           RestoreScope scope, const RestorePlace& place)
      : ctx_(ctx),
        req_(req),
        checks_(CleanBase(req), scope.inclusions,
                ProtectedTargets(req, scope.agent_folders, scope.volume_roots)),
        selection_targets_(SelectionTargets(req, scope.inclusions)),
        purge_plan_(PlanPurge(std::move(scope.inclusions), req.Exclusions, std::move(scope.agent_folders),
                              std::move(scope.volume_roots), req.Base, place.base_fd)),
        roots_(place.roots),
        writer_(place.roots, req.Base.has_value()),
        local_copy_(place.roots, !req.Base, tally_),
        files_({place.target, writer_, local_copy_, tally_, notifier,
                opts.now ? opts.now : [] { return Clock::now(); }},
               kWholeFileThreads),
        finisher_(ctx, writer_, files_, place.target, tally_, req.PurgeUnrestored, selection_targets_) {
    purge_plan_.target = &place.target;
  }

  ~Restorer() { CloseFiles(); }

  // Comparison file, then target file; the files under way on other
  // threads end first, and those not started are left.
  void CloseFiles() {
    files_.Cancel();
    local_copy_.Close();
    files_.Close();
  }

  RestoreTally& Tally() { return tally_; }

  // Last, however the restore ended (see Restore). Nothing is written
  // below a folder once its mode is given back.
  void EndFolders(bool ended_early) {
    CloseFiles();
    // The error that ended the restore stays its error: a cancellation
    // (also one that ended it) only leaves the folders not reached yet the
    // agent's.
    if (ended_early) (void)finisher_.FinishFolders();
    finisher_.GiveBackFolders();
  }

  // A new batch: the previous batch's metadata, then folders created and
  // the other entries' indices collected.
  // The batch's entries are moved out of `reply`, which is not used again.
  Error OnFileReply(DownloadFilesReply::FileReply* reply, DownloadFilesRequest* answer) {
    if (Error err = files_.Collect(batch_)) return err;
    if (Error err = finisher_.FinishBatch(batch_)) return err;
    batch_.first_index += static_cast<int64_t>(batch_.files.size());
    batch_.files.clear();
    batch_.entries.clear();
    batch_.progress.clear();
    batch_.files.reserve(static_cast<size_t>(reply->files_size()));
    for (auto& f : *reply->mutable_files()) batch_.files.push_back(std::move(f));
    batch_.entries.resize(batch_.files.size());
    batch_.progress.resize(batch_.files.size());
    wanted_.clear();
    wanted_.resize(batch_.files.size());
    auto* request = answer->mutable_file_request();
    for (size_t i = 0; i < batch_.files.size(); ++i) {
      if (ctx_->Done()) return ctx_->Err();
      tally_.EntryReceived();
      const datatransport::File& f = batch_.files[i];
      RestoreEntry& e = batch_.entries[i];
      // Every entry but a folder is asked for, also one that is not
      // restored (refused, left out, of a failed selection, a link, a FIFO
      // or a device): the service sends no blocks of a link, and the
      // digests of the others are read and dropped (OnBlockReply).
      if (!f.isdir()) request->add_files(static_cast<uint32_t>(i));
      RestoreFailure refused;
      {
        Span span(tally_.times().checks);
        refused = checks_.Check(f, &e);
      }
      if (refused) {
        if (Error err = tally_.Fail(refused, "path", f.path(), "name", f.name())) return err;
        continue;
      }
      if (Error err = CheckRoot(e, i)) return err;
      if (!e.ok) continue;
      if (f.isdir()) {
        log::Trace("Restoring folder", "path", f.path(), "name", f.name());
        Span span(tally_.times().folders);
        auto [folder, failed] = writer_.MakeFolder(e, batch_.OwnerOf(i), RecordedMode(f));
        if (!failed) batch_.progress[i].folder = folder;
        if (!failed && folder.narrowed) finisher_.Narrowed(e, folder);
        if (failed) {
          if (e.is_root && Is(failed.cause, pfs::kErrLinkOnTheWay)) {
            if (Error ferr = SelectionFailed(e, failed.cause)) return ferr;
            continue;
          }
          batch_.progress[i].failed = true;
          if (Error ferr = tally_.Fail(failed, "path", e.target)) return ferr;
        }
        continue;
      }
      if (!e.plain_file) {
        // A backup holds no data of them: not written, and whatever is at
        // its place stays.
        tally_.NotRestored(e.target);
      }
    }
    return {};
  }

  Error OnBlockReply(const DownloadFilesReply::BlockReply& reply, DownloadFilesRequest* answer) {
    auto* request = answer->mutable_block_request();
    local_copy_.ForgetFailures();
    for (int k = 0; k < reply.blocks_size(); ++k) {
      if (ctx_->Done()) return ctx_->Err();
      const datatransport::Block& b = reply.blocks(k);
      if (AskedNotRestored(b)) continue;
      auto [usable, uerr] = UsableBlock(b, /*digest=*/true);
      if (uerr) return uerr;
      if (!usable) continue;
      auto [matched, merr] = LocalBlockMatches(b, batch_.entries[b.syn()]);
      if (merr) return merr;
      if (matched) continue;
      request->add_blocks(static_cast<uint32_t>(k));
      tree::NodeHash digest;
      std::memcpy(digest.data(), b.data().data(), digest.size());
      wanted_[b.syn()][b.offset() / kBlockSize] = digest;
      tally_.BlockRequested();
    }
    // Files copied whole from local copies go before the dialogue waits.
    files_.Flush();
    return {};
  }

  // `digests`: those of the reply's blocks, computed as they arrived.
  Error OnDataReply(const DownloadFilesReply::DataReply& reply, const BlockDigests& digests) {
    for (int i = 0; i < reply.data_size(); ++i) {
      if (ctx_->Done()) return ctx_->Err();
      const datatransport::Block& b = reply.data(i);
      auto [usable, uerr] = UsableBlock(b, /*digest=*/false);
      if (uerr) return uerr;
      if (!usable) continue;
      FileProgress& p = batch_.progress[b.syn()];
      std::unordered_map<uint64_t, tree::NodeHash>& file_wanted = wanted_[b.syn()];
      auto wanted = file_wanted.find(b.offset() / kBlockSize);
      if (wanted == file_wanted.end()) {
        if (Error err = tally_.Fail(RestoreFailure::Of(Failure::kBlockRefused, "Skipping restored block",
                                                       Error::New("the block was not asked for")),
                                    "syn", b.syn(), "offset", b.offset())) {
          return err;
        }
        continue;
      }
      const size_t n = static_cast<size_t>(i);
      if (n >= digests.size() || !digests[n] || *digests[n] != wanted->second) {
        // Never written: the file stays incomplete.
        p.failed = true;
        if (Error err = tally_.Fail(
                RestoreFailure::Of(Failure::kBlockRefused, "Received block does not match its digest",
                                   Error::New("the data differ from the digest the service sent for them")),
                "path", batch_.entries[b.syn()].target, "offset", b.offset())) {
          return err;
        }
        continue;
      }
      file_wanted.erase(wanted);
      const datatransport::File& f = batch_.files[b.syn()];
      log::Trace("Restoring block from remote target", "path", f.path(), "name", f.name(), "offset", b.offset(),
                 "size", b.data().size());
      auto [written, werr] = files_.Write(batch_, b.syn(), b.offset(), b.data());
      if (werr) return werr;
      if (written) tally_.BlockWritten();
    }
    // The reply's whole files go before the dialogue waits for the next.
    files_.Flush();
    return {};
  }

  // The end of the stream: the last batch's metadata, the purge when the
  // restore is whole, then the folders' security and times; and whether
  // everything came back.
  Error OnEnd() {
    if (Error err = files_.Collect(batch_)) return err;
    if (Error err = finisher_.FinishBatch(batch_)) return err;
    CloseFiles();
    Error purge_err;
    bool purge_skipped = false;
    if (req_.PurgeUnrestored) {
      // A selected path at and below which nothing arrived (a stream that
      // ended before its first batch) cannot be told from one the backup
      // does not hold: nothing there is known to be unwanted.
      for (const std::string& target : selection_targets_) {
        if (finisher_.Restored().Contains(target)) continue;
        if (Error err = tally_.Fail(RestoreFailure::Of(Failure::kIncomplete, "Selected path was not restored",
                                                       Error::New("nothing at or below it arrived")),
                                    "path", target)) {
          return err;
        }
      }
      // Folders whose owner and mode may not go on, or that are no longer
      // the ones the restore made, are found before anything is purged.
      // Those are named once, and left as they are.
      if (Error err = finisher_.CheckPendingFolders()) return err;
      const uint64_t missing = tally_.Missing();
      // What an incomplete restore did not deliver may still be what the
      // backup holds: nothing goes unless everything came.
      const RestoreStats& stats = tally_.stats();
      if (missing > 0 || stats.blocks_refused > 0 || stats.metadata_failed > 0) {
        purge_skipped = true;
        log::Warn("Purge skipped: the restore is incomplete", "incomplete", missing, "blocks_refused",
                  stats.blocks_refused, "metadata_failed", stats.metadata_failed);
      } else {
        Span span(tally_.times().purge);
        purge_err = Purge();
        if (Is(purge_err, kErrCanceled) || Is(purge_err, kErrDeadlineExceeded)) return purge_err;
        if (purge_missing_ > 0) {
          purge_skipped = true;
          tally_.Displaced(purge_missing_);
        }
      }
    }
    if (Error err = finisher_.FinishFolders()) return err;
    const uint64_t missing = tally_.Missing();
    if (missing > 0) {
      std::string text = StrFormat("restore is incomplete - %llu of the selected files and folders could not be restored",
                                   static_cast<unsigned long long>(missing));
      if (!failed_selections_.empty()) {
        text += failed_selections_.size() == 1 ? "; the selected path " : "; the selected paths ";
        for (size_t i = 0; i < failed_selections_.size(); ++i) text += (i > 0 ? ", " : "") + failed_selections_[i];
        text += " could not be opened";
      }
      if (purge_skipped) text += "; nothing was purged";
      return Error::New(text);
    }
    if (purge_skipped) {
      return Error::New("restore is incomplete - some blocks or metadata could not be restored; nothing was purged");
    }
    if (purge_err) return Wrap(purge_err, "restore is incomplete - the purge did not finish - ");
    return {};
  }

 private:
  // The root an entry is reached from: a link in its place, or above it,
  // or a folder on its way that others could have put there (for the
  // recorded owner of the selected path, entry `syn` when it is that path),
  // fails the entry's selection, since every entry of it would meet it.
  // An entry of a failed selection is left out (`e.ok` false), named as
  // incomplete.
  Error CheckRoot(RestoreEntry& e, size_t syn) {
    if (std::find(failed_selections_.begin(), failed_selections_.end(), e.selection) == failed_selections_.end()) {
      if (e.is_root) selection_owners_[e.selection] = batch_.OwnerOf(syn);
      auto owner = selection_owners_.find(e.selection);
      auto [fd, err] = roots_.Check(e.root, req_.Base.has_value(),
                                    owner == selection_owners_.end() ? std::nullopt : owner->second);
      if (!err || !(Is(err, pfs::kErrLinkOnTheWay) || Is(err, pfs::kErrForeignFolder))) return {};
      return SelectionFailed(e, err);
    }
    e.ok = false;
    return tally_.Incomplete(e, Error::New("its selected path " + e.selection + " could not be opened"));
  }

  // A selected path that cannot be opened fails alone: the others are
  // restored, and the restore names it in its error.
  Error SelectionFailed(RestoreEntry& e, const Error& why) {
    e.ok = false;
    if (std::find(failed_selections_.begin(), failed_selections_.end(), e.selection) != failed_selections_.end()) {
      return tally_.Incomplete(e, why);
    }
    failed_selections_.push_back(e.selection);
    return tally_.Fail(RestoreFailure::Of(Failure::kIncomplete, "Selected path could not be opened", why), "path",
                       e.selection);
  }

  // Whether block `b` is a digest of an entry asked for but not restored:
  // what the service sends for it is dropped, and nothing of it is asked
  // for or written.
  bool AskedNotRestored(const datatransport::Block& b) const {
    if (b.syn() >= batch_.files.size() || batch_.files[b.syn()].isdir()) return false;
    const RestoreEntry& e = batch_.entries[b.syn()];
    if (e.ok && e.plain_file) return false;
    log::Trace("Dropping block of an entry not restored", "syn", b.syn(), "offset", b.offset());
    return true;
  }

  // Whether block `b` passed the checks; the error ends the restore (a
  // cancellation).
  Result<bool> UsableBlock(const datatransport::Block& b, bool digest) {
    RestoreFailure refused;
    {
      Span span(tally_.times().checks);
      refused = RestoreChecks::CheckBlock(b, batch_.entries, digest);
    }
    if (!refused) return true;
    if (Error err = tally_.Fail(refused, "syn", b.syn(), "offset", b.offset())) return err;
    return false;
  }

  // Whether the local copy at the recorded path already holds block `b`;
  // below another folder, or when the local copy may not be written in
  // place, a matching block is copied into the target.
  Result<bool> LocalBlockMatches(const datatransport::Block& b, const RestoreEntry& e) {
    FileProgress& p = batch_.progress[b.syn()];
    const datatransport::File& f = batch_.files[b.syn()];
    auto [match, cerr] = local_copy_.Compare(b, e, f, batch_.IndexOf(b.syn()),
                                             [&] { return batch_.OwnerOf(b.syn()); }, p.local);
    if (cerr) return cerr;
    if (!match) return false;
    if (!req_.Base && files_.KeepInPlace(batch_, b.syn(), b.offset())) return true;
    log::Trace("Restoring block from local target", "path", f.path(), "name", f.name(), "offset", b.offset(),
               "size", match->size());
    auto [written, err] = files_.Write(batch_, b.syn(), b.offset(), *match, /*copied=*/true);
    if (err) return err;
    if (written) tally_.BlockCopied();
    return true;
  }

  // Below each selected path, what was not delivered goes (restore_purge.h).
  Error Purge() {
    PurgeCounts counts;
    Error err = PurgeSelections(ctx_, finisher_.Restored(), purge_plan_, counts,
                                [this](const RestoreFailure& failure, const std::string& path) {
                                  return tally_.Fail(failure, "path", path);
                                });
    tally_.Purged(counts.purged);
    purge_missing_ = counts.missing;
    return err;
  }

  const Ctx& ctx_;
  const RestoreRequest& req_;
  RestoreChecks checks_;
  const std::vector<std::string> selection_targets_;
  // Selected paths that could not be opened (a link in their place).
  std::vector<std::string> failed_selections_;
  // The recorded owner of each selected path whose own entry came.
  std::map<std::string, std::optional<uint32_t>> selection_owners_;
  PurgePlan purge_plan_;
  // Delivered entries the purge did not find where the restore left them.
  uint64_t purge_missing_ = 0;
  RootFolders& roots_;
  RestoreWriter writer_;
  RestoreTally tally_;
  LocalCopy local_copy_;
  FileWriter files_;
  BatchFinisher finisher_;
  Batch batch_;
  // The digests the service sent for the blocks asked for: by file of the
  // batch, then by block number.
  std::vector<std::unordered_map<uint64_t, tree::NodeHash>> wanted_;
};

// The base folder is reached (and made) once, from "/", and kept: a link
// put in its place later cannot redirect the writes. One that others could
// rearrange is refused (RootFolders::OpenLocation). Its descriptor, valid
// while `roots` is; -1 in place.
Result<int> OpenBase(const RestoreRequest& request, RootFolders& roots) {
  if (!request.Base) return -1;
  auto [fd, berr] = roots.OpenLocation(filesystem::CleanPath(*request.Base), kFolderMode);
  if (berr) return Wrap(berr, "failed to open restore location - ");
  return fd;
}

// The first request of the dialogue: which backup, and what of it.
DownloadFilesRequest SelectionOf(const RestoreRequest& request, const std::vector<std::string>& inclusions) {
  DownloadFilesRequest selection;
  auto* sel = selection.mutable_file_selections();
  sel->set_asset_id(request.AgentID);
  sel->set_backup_uuid(request.BackupID);
  sel->set_key(request.EncryptionKey);
  for (const std::string& p : inclusions) sel->add_includes(p);
  for (const std::string& p : request.Exclusions) sel->add_excludes(p);
  return selection;
}

// The service leads: each batch and each set of digests is answered before
// the service sends more; data need no answer. Digests the reader found
// waiting behind data are answered out of turn, so that the service reads
// the next blocks while the data before them are written (reply_reader.h).
// Ends with the stream's end.
Error Converse(Restorer& restorer, ReplyReader& reader, DownloadChannel& channel, RestoreStats::Times& times) {
  BlockDigests digests;
  for (;;) {
    if (std::optional<DownloadFilesReply> waiting = reader.TakeWaitingDigests()) {
      DownloadFilesRequest answer;
      if (Error err = restorer.OnBlockReply(waiting->block_reply(), &answer)) return err;
      if (Error err = channel.Send(answer)) return Wrap(err, "failed to send files request - ");
      reader.Answered();
      continue;
    }
    Result<DownloadFilesReply> next;
    {
      Span span(times.receive);
      next = reader.Next(&digests);
    }
    auto& [reply, rerr] = next;
    if (Is(rerr, kErrEof)) return restorer.OnEnd();
    if (rerr) return Wrap(rerr, "failed to receive reply from gRPC stream - ");
    DownloadFilesRequest answer;
    switch (reply.content_case()) {
      case DownloadFilesReply::kFileReply:
        if (Error err = restorer.OnFileReply(reply.mutable_file_reply(), &answer)) return err;
        break;
      case DownloadFilesReply::kBlockReply:
        if (Error err = restorer.OnBlockReply(reply.block_reply(), &answer)) return err;
        break;
      case DownloadFilesReply::kDataReply:
        if (Error err = restorer.OnDataReply(reply.data_reply(), digests)) return err;
        continue;
      default:
        continue;
    }
    if (Error err = channel.Send(answer)) return Wrap(err, "failed to send files request - ");
    reader.Answered();
  }
}

// Hands the statistics out however the restore ends, with the time the
// dialogue spent on the stream, and logs their summary.
class StatsOut {
 public:
  StatsOut(Restorer& restorer, const RestoreStats::Times& times, RestoreStats* out)
      : restorer_(restorer), times_(times), out_(out) {}
  ~StatsOut() {
    restorer_.Tally().LogSummary();
    restorer_.Tally().times().receive = times_.receive;
    restorer_.Tally().times().send = times_.send;
    if (out_ != nullptr) *out_ = restorer_.Tally().stats();
  }
  StatsOut(const StatsOut&) = delete;
  StatsOut& operator=(const StatsOut&) = delete;

 private:
  Restorer& restorer_;
  const RestoreStats::Times& times_;
  RestoreStats* out_;
};

}  // namespace

std::string getRestoredFilePath(const RestoreRequest& request, std::string_view path) {
  if (request.Base && request.Base->empty()) return filesystem::RestoreTargetPath(std::nullopt, path);
  return filesystem::RestoreTargetPath(request.Base, path);
}

Error Restore(const Ctx& ctx, const agent::Env& env, const RestoreRequest& given,
              helpers::ServiceClientCreator& creator,
              status::StatusNotifier& notifier, const RestoreOptions& options) {
  auto [request, qerr] = WithCheckedBase(given);
  if (qerr) return qerr;

  auto [client, cerr] = creator.CreateStorageClient(request.StorageHost);
  if (cerr) return Wrap(cerr, "failed to get storage client - ");
  Closer<helpers::StorageClient> close_client{client.get()};

  notifier.SetState(status::Restoring);

  RestoreScope scope;
  if (Error err = FindVolumes(env, request, scope)) return err;
  if (Error err = FindAgentFolders(env, scope)) return err;
  RootFolders roots;
  auto [base_fd, berr] = OpenBase(request, roots);
  if (berr) return berr;
  pfs::RestoreTarget& target = env.restore_target ? *env.restore_target : *pfs::DefaultRestoreTarget();

  auto [stream, serr] = DownloadChannel::Open(ctx, *client, request.AccessToken);
  if (serr) return serr;
  RestoreStats::Times times;
  DownloadChannel channel(*stream, times);
  if (Error err = channel.Send(SelectionOf(request, scope.inclusions))) {
    return Wrap(err, "failed to send selections request - ");
  }

  // Declared after the stream and before the restorer: the restorer's files
  // close first, then the stream (ended here if a receive is under way).
  ReplyReader reader([&channel] { return channel.Recv(); }, [&channel] { channel.Close(); });
  Restorer restorer(ctx, request, notifier, options, std::move(scope), RestorePlace{roots, base_fd, target});
  StatsOut stats_out(restorer, times, options.stats);

  Error err = Converse(restorer, reader, channel, times);
  // A restore that ended early ends its stream at once: the service is not
  // left waiting for an answer while the folders are finished.
  if (err) channel.Close();
  // A restore that ended early still opens the folders of the batches it
  // ended to their recorded owners: what it wrote whole is theirs to reach.
  // However it ended, the found folders it shut while it wrote are given
  // back.
  restorer.EndFolders(static_cast<bool>(err));
  return err;
}

}  // namespace strova::tasks
