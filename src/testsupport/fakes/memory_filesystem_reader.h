// An in-memory volume for tests of tree building and the backup stages:
// entries at volume-relative paths, listed in the order they were added
// (not sorted, like a real directory stream), with failures injectable per
// path. Header-only; link strova_filesystem.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/io.h"
#include "filesystem/reader.h"

namespace strova::testsupport {

class MemoryFilesystemReader : public filesystem::FilesystemReader {
 public:
  MemoryFilesystemReader() {
    Entry& root = entries_["\\"];
    root.info.Type = filesystem::FILE_DIRECTORY;
    root.info.Attrs = 0x10;
  }

  // Adds (or replaces the metadata of) a folder; missing parents are added.
  filesystem::FileInfo& AddFolder(const std::string& path, uint64_t attrs = 0x10, std::string acl = "o") {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = Ensure(path);
    e.info.Type = filesystem::FILE_DIRECTORY;
    e.info.Attrs = attrs;
    e.info.ACL = std::move(acl);
    e.info.Size = 0;
    return e.info;
  }

  // Adds (or replaces) a file with the given contents; its size is theirs.
  filesystem::FileInfo& AddFile(const std::string& path, std::string content, int64_t mod_time = 1,
                                uint64_t attrs = 0x80, std::string acl = "o") {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = Ensure(path);
    e.info.Type = filesystem::FILE_FILE;
    e.info.Attrs = attrs;
    e.info.ACL = std::move(acl);
    e.info.ModTime = mod_time;
    e.info.Size = content.size();
    e.content = std::move(content);
    return e.info;
  }

  // Direct access to an entry's record (tests change times, sizes, types).
  filesystem::FileInfo& Info(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return Ensure(path).info;
  }

  // Writes `content` over the file's, keeping its size and time (a write
  // that a later look at them cannot see); streams open on it read the new
  // bytes from then on and tell that the file changed since they opened it.
  void Rewrite(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = Ensure(path);
    e.content = std::move(content);
    ++e.version;
  }

  // Reads of the file's contents at or beyond `offset` fail with `err`
  // (an empty error: they work again).
  void FailReadAt(const std::string& path, uint64_t offset, Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry& e = Ensure(path);
    e.read_error = std::move(err);
    e.read_error_at = offset;
  }

  // Called with the path and offset of every read of a file's contents
  // before it is answered, outside the reader's lock.
  void OnRead(std::function<void(const std::string&, uint64_t)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_read_ = std::move(hook);
  }

  // Removes an entry and everything below it.
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [parent, name] = Split(path);
    auto& kids = entries_[parent].children;
    std::erase(kids, name);
    const std::string prefix = path + "\\";
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == path || it->first.starts_with(prefix)) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Renames an entry in place (keeps its position in the listing).
  void Rename(const std::string& path, const std::string& new_name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [parent, name] = Split(path);
    const std::string to = Join(parent, new_name);
    std::map<std::string, Entry> moved;
    const std::string prefix = path + "\\";
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == path || it->first.starts_with(prefix)) {
        moved[to + it->first.substr(path.size())] = std::move(it->second);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.merge(moved);
    for (auto& k : entries_[parent].children) {
      if (k == name) k = new_name;
    }
  }

  // Listing the folder at `path` fails with `err` (empty error: succeeds).
  void FailListing(const std::string& path, Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    Ensure(path).list_error = std::move(err);
  }
  // GetFile and ReadFile of `path` fail with `err`.
  void FailStat(const std::string& path, Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    Ensure(path).stat_error = std::move(err);
  }

  // The entry's metadata cannot be read: listings of its folder leave it out
  // and name it as unread (`unreadable` false undoes this).
  void FailEntry(const std::string& path, bool unreadable = true) {
    std::lock_guard<std::mutex> lock(mu_);
    Ensure(path).unreadable = unreadable;
  }

  // Called with the path of every GetFile before it is answered, outside
  // the reader's lock, so that a test can hold the caller at that step.
  void OnGetFile(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_get_file_ = std::move(hook);
  }

  Error Close() override { return {}; }

  Result<std::vector<filesystem::FileInfo>> GetChildrenFiles(std::string_view path) override {
    return GetChildrenFilesWithUnread(path, nullptr);
  }

  Result<std::vector<filesystem::FileInfo>> GetChildrenFilesWithUnread(std::string_view path,
                                                                      std::vector<std::string>* unread) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::string(path));
    if (it == entries_.end()) return Error::New("open " + std::string(path) + ": no such file or directory");
    if (it->second.list_error) return it->second.list_error;
    std::vector<filesystem::FileInfo> out;
    for (const std::string& name : it->second.children) {
      const Entry& e = entries_[Join(it->first, name)];
      if (e.unreadable) {
        if (unread != nullptr) unread->push_back(name);
        continue;
      }
      filesystem::FileInfo fi = e.info;
      fi.Name = name;
      out.push_back(std::move(fi));
    }
    return out;
  }

  Result<filesystem::FileInfo> GetFile(std::string_view path) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hook = on_get_file_;
    }
    if (hook) hook(std::string(path));
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::string(path));
    if (it == entries_.end()) return Error::New("stat " + std::string(path) + ": no such file or directory");
    if (it->second.stat_error) return it->second.stat_error;
    return it->second.info;
  }

  Result<std::unique_ptr<ReadCloser>> ReadFile(std::string_view path) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(std::string(path));
    if (it == entries_.end()) return Error::New("open " + std::string(path) + ": no such file or directory");
    if (it->second.stat_error) return it->second.stat_error;
    return std::unique_ptr<ReadCloser>(std::make_unique<EntryReader>(*this, it->first, it->second));
  }

 private:
  struct Entry {
    filesystem::FileInfo info;
    std::vector<std::string> children;
    std::string content;
    Error list_error;
    Error stat_error;
    bool unreadable = false;
    // Counts rewrites: the change time of the fake.
    uint64_t version = 0;
    Error read_error;
    uint64_t read_error_at = 0;
  };

  // Reads the entry's contents as they are at each read (the entry stays
  // in the map while a test reads it: entries are not removed mid-read).
  class EntryReader : public filesystem::FileReadCloser {
   public:
    EntryReader(MemoryFilesystemReader& owner, std::string path, const Entry& e)
        : owner_(owner), path_(std::move(path)), size_(e.info.Size), mod_time_(e.info.ModTime), version_(e.version) {}
    Result<size_t> Read(std::span<char> p) override {
      auto [n, err] = ReadAt(p, pos_);
      if (err) return err;
      if (n == 0 && !p.empty()) return Result<size_t>(0, kErrEof);
      pos_ += n;
      return n;
    }
    Result<size_t> ReadAt(std::span<char> p, uint64_t offset) override {
      std::function<void(const std::string&, uint64_t)> hook;
      {
        std::lock_guard<std::mutex> lock(owner_.mu_);
        hook = owner_.on_read_;
      }
      if (hook) hook(path_, offset);
      std::lock_guard<std::mutex> lock(owner_.mu_);
      const Entry& e = owner_.entries_[path_];
      if (e.read_error && offset + p.size() > e.read_error_at) {
        // What lies before the failing offset is still read first.
        if (offset >= e.read_error_at) return e.read_error;
        p = p.first(static_cast<size_t>(e.read_error_at - offset));
      }
      if (offset >= e.content.size()) return size_t{0};
      const size_t n = std::min<size_t>(p.size(), e.content.size() - static_cast<size_t>(offset));
      std::copy_n(e.content.data() + offset, n, p.data());
      return n;
    }
    Result<bool> ChangedSinceOpen() override {
      std::lock_guard<std::mutex> lock(owner_.mu_);
      const Entry& e = owner_.entries_[path_];
      return e.version != version_ || e.info.Size != size_ || e.info.ModTime != mod_time_;
    }
    Error Close() override { return {}; }

   private:
    MemoryFilesystemReader& owner_;
    std::string path_;
    uint64_t size_;
    int64_t mod_time_;
    uint64_t version_;
    uint64_t pos_ = 0;
  };

  static std::string Join(const std::string& parent, const std::string& name) {
    return parent == "\\" ? "\\" + name : parent + "\\" + name;
  }
  static std::pair<std::string, std::string> Split(const std::string& path) {
    size_t pos = path.rfind('\\');
    std::string parent = pos == 0 ? "\\" : path.substr(0, pos);
    return {parent, path.substr(pos + 1)};
  }

  // The entry at `path`, adding it (as a folder) and its parents when
  // missing. Iterative, so that tests can build very deep chains.
  Entry& Ensure(const std::string& path) {
    std::vector<std::string> missing;
    for (std::string p = path; !entries_.contains(p); p = Split(p).first) missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      auto [parent, name] = Split(*it);
      entries_[parent].children.push_back(name);
      Entry& e = entries_[*it];
      e.info.Type = filesystem::FILE_DIRECTORY;
      e.info.Attrs = 0x10;
      e.info.ACL = "o";
    }
    return entries_[path];
  }

  std::mutex mu_;
  std::function<void(const std::string&)> on_get_file_;  // guarded by mu_
  std::function<void(const std::string&, uint64_t)> on_read_;  // guarded by mu_
  std::map<std::string, Entry> entries_;
};

}  // namespace strova::testsupport
