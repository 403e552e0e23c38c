#include "agent/restore/batch_finisher.h"

#include <algorithm>
#include <cstdio>

#include "filesystem/paths.h"
#include "log/log.h"
#include "platform/fs/security.h"

namespace strova::tasks {
namespace {

namespace pfs = platform::fs;


std::string Octal(uint32_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%04o", mode);
  return buf;
}

}  // namespace

BatchFinisher::BatchFinisher(const Ctx& ctx, RestoreWriter& writer, FileWriter& files, pfs::RestoreTarget& target,
                             RestoreTally& tally, bool purge, const std::vector<std::string>& selection_targets)
    : ctx_(ctx),
      writer_(writer),
      files_(files),
      target_(target),
      tally_(tally),
      purge_(purge),
      selection_targets_(selection_targets) {}

Error BatchFinisher::CheckPendingFolders() {
  std::vector<PendingFolder> checked;
  checked.reserve(pending_folders_.size());
  for (PendingFolder& pf : pending_folders_) {
    if (ctx_->Done()) return ctx_->Err();
    auto [fd, err] = CheckedFolder(pf.entry, pf.folder.id);
    if (err) {
      if (Error ferr = tally_.Incomplete(pf.entry, err)) return ferr;
      continue;
    }
    checked.push_back(std::move(pf));
  }
  pending_folders_ = std::move(checked);
  return {};
}

Error BatchFinisher::FinishBatch(Batch& batch) {
  Span span(tally_.times().metadata);
  for (size_t i = 0; i < batch.files.size(); ++i) {
    if (ctx_->Done()) return ctx_->Err();
    const RestoreEntry& e = batch.entries[i];
    if (!e.ok) continue;
    const datatransport::File& f = batch.files[i];
    FileProgress& p = batch.progress[i];
    if (purge_) restored_.Mark(e.target);
    if (e.is_dir) {
      if (!p.failed && p.folder) {
        if (purge_) Delivered(e.target, p.folder->id.dev, p.folder->id.ino);
        pending_folders_.push_back({e, MetadataOf(f), *p.folder});
      }
      continue;
    }
    // Not restored, and whatever is at its place stays as it is.
    if (!e.plain_file) continue;
    // Whole, and its metadata is on already.
    if (p.metadata_done) {
      if (purge_ && p.written) Delivered(e.target, p.written->dev, p.written->ino);
      continue;
    }

    // Reached through its open folder, so no link on the way is followed.
    auto [dirfd, derr] = writer_.FolderOf(e, false);
    if (derr) {
      if (Error err = tally_.Incomplete(e, derr)) return err;
      continue;
    }
    if (p.failed || !p.blocks.CoversAll(BlockCount(e.size))) {
      if (Error err = LeaveIncomplete(batch, i, dirfd)) return err;
      continue;
    }
    // Whole without a write of its own (every block in place, or no
    // block at all): it still ends at its recorded size.
    auto [id, ferr] = files_.FinishUnwritten(batch, i, dirfd, purge_);
    if (ferr) return ferr;
    if (purge_ && id) Delivered(e.target, id->dev, id->ino);
  }
  return {};
}

Error BatchFinisher::LeaveIncomplete(Batch& batch, size_t i, int dirfd) {
  const RestoreEntry& e = batch.entries[i];
  files_.Cut(batch, i, dirfd);
  return tally_.Incomplete(e, Error::New(batch.progress[i].failed ? "a block of the file failed its digest"
                                                                 : "not every block of the file was restored"));
}

void BatchFinisher::Delivered(const std::string& target, uint64_t dev, uint64_t ino) {
  for (const std::string& sel : selection_targets_) {
    if (filesystem::IsAtOrBelow(sel, target)) {
      restored_.Delivered(target, dev, ino);
      return;
    }
  }
}

Error BatchFinisher::FinishFolders() {
  Span span(tally_.times().folder_times);
  // The deepest first, each taken off as it is done: those a cancellation
  // leaves are still pending for GiveBackFolders.
  while (!pending_folders_.empty()) {
    if (ctx_->Done()) return ctx_->Err();
    const PendingFolder pf = std::move(pending_folders_.back());
    pending_folders_.pop_back();
    if (Error err = FinishFolder(pf)) return err;
  }
  return {};
}

Error BatchFinisher::FinishFolder(const PendingFolder& pf) {
  auto [fd, err] = CheckedFolder(pf.entry, pf.folder.id);
  if (err) return tally_.Incomplete(pf.entry, err);
  // Its recorded security goes on, or is named as failing: a narrowed
  // folder is owed nothing more.
  narrowed_.erase({pf.folder.id.dev, pf.folder.id.ino});
  if (Error merr = filesystem::RestoreOpenFileMetadata(fd.Get(), pf.entry.target, pf.metadata, nullptr, &target_)) {
    return tally_.MetadataFailed(pf.entry, merr);
  }
  return {};
}

void BatchFinisher::Narrowed(const RestoreEntry& e, const MadeFolder& folder) {
  narrowed_[{folder.id.dev, folder.id.ino}] = PendingFolder{e, {}, folder};
}

void BatchFinisher::GiveBackFolders() {
  if (narrowed_.empty()) return;
  Span span(tally_.times().folder_times);
  // Delivered: the recorded security, as FinishFolders gives it. Neither
  // step looks at the context, and nothing here fails with a cancellation.
  for (auto it = pending_folders_.rbegin(); it != pending_folders_.rend(); ++it) {
    if (narrowed_.count({it->folder.id.dev, it->folder.id.ino}) > 0) (void)FinishFolder(*it);
  }
  // Not delivered (or not reached again as the folder found): the mode,
  // and with it the ACL, it was found with.
  for (const auto& [key, nf] : narrowed_) {
    auto [fd, err] = CheckedFolder(nf.entry, nf.folder.id);
    if (!err) err = pfs::GiveBackMode(fd.Get(), nf.folder.id.mode, nf.entry.target);
    if (err) {
      log::Warn("Failed to give a narrowed folder back its mode", "path", nf.entry.target, "mode",
                Octal(nf.folder.id.mode & 07777), "error", err);
    }
  }
  narrowed_.clear();
}

Result<pfs::UniqueFd> BatchFinisher::CheckedFolder(const RestoreEntry& e, const pfs::FileIdentity& folder) {
  auto [fd, oerr] = writer_.OpenFolder(e);
  if (oerr) return oerr;
  auto [id, ierr] = pfs::IdentityOf(fd.Get(), e.target);
  if (ierr) return ierr;
  if (!id.SameFile(folder)) {
    return Error::New("the folder at this place is no longer the one the restore made or found: nothing is "
                      "changed there");
  }
  return std::move(fd);
}
}  // namespace strova::tasks
