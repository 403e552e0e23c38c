#include "bundle/zip_bundler.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/fs/restore_target.h"
#include "log/log.h"

namespace strova::bundle {
namespace {

// File contents go through this much at a time, never loaded whole.
constexpr size_t kCopyChunk = 256 * 1024;

class ZipBundler final : public Bundler {
 public:
  explicit ZipBundler(Writer& out) : out_(out), copy_buf_(kCopyChunk) {}
  ~ZipBundler() override {
    if (a_ != nullptr) {
      // Freeing finishes the archive; an abandoned bundler must not write
      // into an output that may be gone.
      abandoned_ = true;
      archive_write_free(a_);
    }
  }

  Error Init() {
    a_ = archive_write_new();
    if (a_ == nullptr) return Error::New("zip: cannot create the archive writer");
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK ||
        archive_write_set_options(a_, "zip:compression=deflate,zip:compression-level=1") !=
            ARCHIVE_OK ||
        // The writer's own output block is the one buffer: full blocks go
        // out whole, and the last block is not padded.
        archive_write_set_bytes_per_block(a_, static_cast<int>(bufferSize)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK ||
        archive_write_open2(a_, this, nullptr, &ZipBundler::WriteOut, nullptr, nullptr) !=
            ARCHIVE_OK) {
      return ArchiveError();
    }
    return Error();
  }

  Error AddFS(const DirFS& fsys, std::string_view prefix, const tree::PathFilter* pf,
              bool /*includeEmptyDirectories*/) override {
    if (a_ == nullptr) return Error::New("zip: bundler is closed");
    if (out_err_) return out_err_;
    return Walk(fsys.Fd(), "", fsys.path(), prefix, pf);
  }

  Error Close() override {
    if (a_ == nullptr) return Error::New("zip: bundler is closed");
    int rc = archive_write_close(a_);
    Error err = rc == ARCHIVE_OK && !out_err_ ? Error() : ArchiveError();
    archive_write_free(a_);
    a_ = nullptr;
    return err;
  }

 private:
  // Once the output has failed, the rest of the archive is dropped here
  // rather than failing the writer: a writer in its fatal state would never
  // release its compressor. Every step checks out_err_ and reports it.
  static la_ssize_t WriteOut(struct archive*, void* client, const void* buf, size_t n) {
    auto* self = static_cast<ZipBundler*>(client);
    if (self->abandoned_ || self->out_err_) return static_cast<la_ssize_t>(n);
    auto [count, err] = self->out_.Write(std::string_view(static_cast<const char*>(buf), n));
    if (err) self->out_err_ = err;
    return static_cast<la_ssize_t>(n);
  }

  // The output's own error when that is what stopped the writer, so its
  // cause (a service status, a cancellation) stays readable.
  Error ArchiveError() const {
    if (out_err_) return out_err_;
    const char* text = a_ != nullptr ? archive_error_string(a_) : nullptr;
    return Error::New(std::string("zip: ") + (text != nullptr ? text : "archive writer failed"));
  }

  Error Walk(int dirfd, const std::string& rel, const std::string& display,
             std::string_view prefix, const tree::PathFilter* pf) {
    auto [names, lerr] = platform::fs::SortedNames(dirfd, display);
    if (lerr) return lerr;
    for (const std::string& name : names) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      std::string shown = display + "/" + name;
      if (pf != nullptr && !pf->IsPathIncluded(path)) {
        log::Trace("zip: filtered path", "path", path);
        continue;  // a refused folder is not entered
      }
      auto [st, serr] = platform::fs::StatAt(dirfd, name.c_str(), name, nullptr, shown);
      if (serr) return serr;
      if (S_ISDIR(st.mode)) {
        log::Trace("zip: cannot add non-regular file", "path", path);
        auto [child, cerr] = platform::fs::OpenChildFolderForListing(dirfd, name, shown);
        if (cerr) return cerr;
        if (Error err = Walk(child.Get(), path, shown, prefix, pf)) return err;
        continue;
      }
      if (!S_ISREG(st.mode)) {
        log::Trace("zip: cannot add non-regular file", "path", path);
        continue;
      }
      if (Error err = AddFile(dirfd, name, shown, EntryName(prefix, path), st)) return err;
    }
    return Error();
  }

  Error AddFile(int dirfd, const std::string& name, const std::string& shown,
                const std::string& entry_name, const platform::fs::EntryStat& st) {
    struct archive_entry* e = archive_entry_new();
    if (e == nullptr) return Error::New("zip: cannot create an entry");
    struct timespec mtime = platform::fs::TimespecFromFiletime(st.data.last_write_time);
    archive_entry_copy_pathname(e, entry_name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, st.mode & 07777);
    archive_entry_set_mtime(e, mtime.tv_sec, mtime.tv_nsec);
    archive_entry_set_size(e, static_cast<la_int64_t>(st.data.size));
    int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    if (rc < ARCHIVE_WARN || out_err_) return ArchiveError();

    auto [fd, oerr] = platform::fs::OpenRegularFileAt(dirfd, name, O_RDONLY, 0, shown);
    if (oerr) return oerr;  // the entry stays, without data
    // The size seen when the entry was made bounds the copy: a log file
    // that grows meanwhile is taken as it was, and the entry stays whole.
    uint64_t offset = 0;
    while (offset < st.data.size) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(copy_buf_.size(), st.data.size - offset));
      auto [n, rerr] = platform::fs::ReadAt(fd.Get(), std::span<char>(copy_buf_.data(), want),
                                            offset, shown);
      if (rerr) return rerr;
      if (n == 0) break;
      la_ssize_t w = archive_write_data(a_, copy_buf_.data(), n);
      if (w < 0 || out_err_) return ArchiveError();
      offset += n;
    }
    return Error();
  }

  Writer& out_;
  struct archive* a_ = nullptr;
  Error out_err_;
  bool abandoned_ = false;
  std::vector<char> copy_buf_;
};

}  // namespace

Result<DirFS> DirFS::Open(const std::string& path) {
  auto [fd, err] = platform::fs::OpenFolderForListing(path, "");
  if (err) return err;
  return DirFS(path, std::move(fd));
}

std::string EntryName(std::string_view prefix, std::string_view path) {
  std::vector<std::string_view> parts;
  auto split = [&](std::string_view s) {
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || s[i] == '/' || s[i] == '\\') {
        std::string_view part = s.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
          if (!parts.empty()) parts.pop_back();
          continue;
        }
        parts.push_back(part);
      }
    }
  };
  split(prefix);
  split(path);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('\\');
    out.append(parts[i]);
  }
  return out;
}

Result<std::unique_ptr<Bundler>> NewZipBundler(Writer& out) {
  auto b = std::make_unique<ZipBundler>(out);
  if (Error err = b->Init()) return err;
  return std::unique_ptr<Bundler>(std::move(b));
}

}  // namespace strova::bundle
