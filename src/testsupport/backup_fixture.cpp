/*
 * Implements the backup fixture: SetUp starts the model peer and a test environment with one
 * volume, Attempt and Run drive whole backups through RegisterAndBackUp, and ExpectMirrored walks
 * the volume on disk against the model's stored entries. stored_ carries an unfinished backup
 * identifier from one attempt into the next so a failed attempt is resumed, while last_ keeps the
 * latest approved one. FreshVolume replaces the environment to begin a new case.
 */
#include "testsupport/backup_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "filesystem/file_metadata.h"
#include "testsupport/backup_run.h"
#include "testsupport/peer/peer_fixture.h"
#include "testsupport/read_all.h"

namespace strova::testsupport {

namespace fs = std::filesystem;

void BackupFixture::SetUp() {
  ASSERT_NO_FATAL_FAILURE(StartModelPeer(peer_, model_, connector_));
  envp_ = std::make_unique<TestEnv>(script_);
  vol_ = envp_->AddVolume("vol-1");
  mount_ = fs::path(vol_).lexically_normal().string();
  // vol_ ends in a slash; dropping it lets mount_ + "/" + rel match the model's entry paths, and
  // the size check keeps a bare "/".
  if (mount_.size() > 1 && mount_.back() == '/') mount_.pop_back();
}

Error BackupFixture::Attempt(const Ctx& ctx) {
  BackupAttempt attempt;
  attempt.CommanderHost = peer_->Address();
  attempt.resume_id = stored_;
  attempt.Policy = policy_;
  attempt.timings = timings_;
  auto [id, err] = RegisterAndBackUp(ctx, attempt, notifier_, *connector_, envp_->env());
  // A failed approval yields an empty id and keeps the stored one; only a successful backup clears
  // stored_, so the next attempt asks for a new backup.
  if (!id.empty()) stored_ = last_ = id;
  if (!err) stored_.clear();
  return err;
}

void BackupFixture::Run() {
  Error err = Attempt();
  ASSERT_FALSE(err) << err.Text();
}

void BackupFixture::ExpectMirrored(const std::vector<std::string>& excluded) {
  auto stored = model_.Volume(guid_);
  ASSERT_TRUE(stored);
  std::map<std::string, const ModelEntry*> left;
  for (const auto& [path, e] : stored->entries) {
    // The entry named "\\" has no path on disk to match, so it is left out of the comparison.
    if (e.File.name() != "\\") left[path] = &e;
  }
  for (auto it = fs::recursive_directory_iterator(vol_); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), vol_).string();
    bool skip = rel == ".strova";
    for (const auto& x : excluded) skip = skip || rel == x;
    if (skip) {
      // Skipped folders are not descended into, so their contents count neither as missing nor as
      // matched.
      it.disable_recursion_pending();
      continue;
    }
    const std::string full = mount_ + "/" + rel;
    auto found = left.find(full);
    ASSERT_NE(found, left.end()) << "missing " << full;
    const datatransport::File& f = found->second->File;
    struct stat st {};
    ASSERT_EQ(lstat(full.c_str(), &st), 0);
    EXPECT_EQ(f.isdir(), S_ISDIR(st.st_mode)) << full;
    // Owner, group, mode and ACL as the entry has them.
    auto [info, ierr] = filesystem::StatFile(full);
    ASSERT_FALSE(ierr) << full << ": " << ierr.Text();
    EXPECT_TRUE(f.acl() == info.ACL) << full;
    EXPECT_EQ(f.attributes(), info.Attrs) << full;
    if (S_ISREG(st.st_mode)) {
      // Times travel in the 100 ns steps of the wire form. A folder's own
      // time is not part of its hashes, so it is not compared.
      EXPECT_EQ(f.mtime(), (int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec) / 100 * 100)
          << full;
      EXPECT_EQ(f.size(), static_cast<uint64_t>(st.st_size)) << full;
      auto [bytes, berr] = model_.FileBytes(guid_, full);
      ASSERT_FALSE(berr) << full << ": " << berr.Text();
      EXPECT_TRUE(bytes == ReadAll(full)) << full;
    }
    left.erase(found);
  }
  // Entries still left here matched no path on disk.
  for (const auto& [path, e] : left) ADD_FAILURE() << "extra entry " << path;
}

void BackupFixture::FreshVolume(const std::string& guid) {
  envp_.reset();
  envp_ = std::make_unique<TestEnv>(script_);
  guid_ = guid;
  vol_ = envp_->AddVolume(guid_);
  mount_ = fs::path(vol_).lexically_normal().string();
  if (mount_.size() > 1 && mount_.back() == '/') mount_.pop_back();
  stored_.clear();
}

std::set<std::string> BackupFixture::SentNames(size_t from) {
  std::set<std::string> out;
  auto reqs = model_.Requests();
  for (size_t i = from; i < reqs.size(); ++i) {
    for (const auto& c : reqs[i].content()) {
      if (c.has_file()) out.insert(c.file().name());
    }
  }
  return out;
}

}  // namespace strova::testsupport
