/*
 * Tests the zip bundler through what reaches its output. A writer records each write, and the
 * archive is read back through its central directory so that stored names keep their "\"
 * separators. The tests cover entry naming, filtering and name order, which files become entries,
 * the DEFLATE and data-descriptor layout, the split of the output into whole buffers and a rest,
 * and how a failing output surfaces from AddFS and Close.
 */
#include "bundle/zip_bundler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "log/log.h"
#include "testsupport/files.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_reader.h"
#include "tree/matcher/prefix_include_list.h"

namespace strova::bundle {
namespace {

// The output: every write as it arrived.
class RecordingWriter : public Writer {
 public:
  // Once fail_after writes have been recorded, this write and every later one fails with code 14
  // and is not recorded. With fail_after 1 the first write goes in and the second fails; the
  // default -1 never fails.
  Result<size_t> Write(std::string_view p) override {
    if (fail_after >= 0 && static_cast<int>(writes.size()) >= fail_after) {
      return Result<size_t>(0, Error::WithCode(14, "stream broken"));
    }
    writes.emplace_back(p);
    return p.size();
  }
  std::string All() const {
    std::string out;
    for (const auto& w : writes) out += w;
    return out;
  }
  std::vector<std::string> writes;
  int fail_after = -1;
};

using testsupport::LogCapture;
using testsupport::RandomBytes;
using testsupport::WriteFile;

struct ZipEntry {
  std::string name;
  std::string data;
  bool operator==(const ZipEntry&) const = default;
};

// Reads `bytes` bytes at `at` as a little-endian number, starting from the last byte: bytes 0x34
// 0x12 give 0x1234. at() throws when the range runs past the end.
uint32_t Le(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s.at(at + i));
  return v;
}

// One record of the central directory, read byte by byte (libarchive's
// reader turns "\" into "/" in the names it returns).
struct CentralRecord {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
};
// Finds the last end-of-central-directory signature and takes the record count from its offset 10
// and the directory's start from its offset 16. It then steps over each record's 46 fixed bytes
// plus its name, extra field and comment.
std::vector<CentralRecord> CentralDirectory(const std::string& zip) {
  std::vector<CentralRecord> out;
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  if (eocd == std::string::npos) return out;
  uint32_t count = Le(zip, eocd + 10, 2);
  size_t at = Le(zip, eocd + 16, 4);
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(zip.substr(at, 4), std::string("PK\x01\x02", 4));
    CentralRecord r;
    r.flags = static_cast<uint16_t>(Le(zip, at + 8, 2));
    r.method = static_cast<uint16_t>(Le(zip, at + 10, 2));
    uint32_t name_len = Le(zip, at + 28, 2), extra = Le(zip, at + 30, 2), comment = Le(zip, at + 32, 2);
    r.name = zip.substr(at + 46, name_len);
    at += 46 + name_len + extra + comment;
    out.push_back(r);
  }
  return out;
}

// Reads the archive through its central directory, as unzip does; names as
// stored.
std::vector<ZipEntry> ReadZip(const std::string& zip) {
  std::vector<ZipEntry> out;
  std::vector<CentralRecord> central = CentralDirectory(zip);
  for (auto& [name, data] : testsupport::ReadZipEntries(zip)) {
    out.push_back(ZipEntry{std::move(name), std::move(data)});
  }
  EXPECT_EQ(out.size(), central.size());
  // Entries and records are paired by position, so both must list entries in the same order. The
  // stored name replaces the reader's, which has "/" where "\" was stored.
  for (size_t i = 0; i < out.size() && i < central.size(); ++i) out[i].name = central[i].name;
  return out;
}

tree::PathFilter Includes(std::vector<std::string> names) {
  tree::PathFilter pf;
  pf.Include = std::make_shared<matcher::PrefixIncludeList>(std::move(names));
  return pf;
}

// Failures are expectations, not assertions, so the test goes on to compare whatever output was
// produced. includeEmptyDirectories is passed as true, which changes nothing.
std::string Bundle(const std::string& root, std::string_view prefix, const tree::PathFilter* pf,
                   RecordingWriter* out_writer = nullptr) {
  RecordingWriter local;
  RecordingWriter& out = out_writer ? *out_writer : local;
  auto [b, err] = NewZipBundler(out);
  EXPECT_FALSE(err) << err.Text();
  auto [fsys, ferr] = DirFS::Open(root);
  EXPECT_FALSE(ferr) << ferr.Text();
  Error aerr = b->AddFS(fsys, prefix, pf, true);
  EXPECT_FALSE(aerr) << aerr.Text();
  Error cerr = b->Close();
  EXPECT_FALSE(cerr) << cerr.Text();
  return out.All();
}

TEST(EntryNameTest, Forms) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* want;
  } cases[] = {
      {"", "x.log", "x.log"},
      {"logs", "x.log", "logs\\x.log"},
      {"", "a/b.log", "a\\b.log"},
      {"logs/", "a/./b.log", "logs\\a\\b.log"},
      {"\\logs\\", "a//b.log", "logs\\a\\b.log"},
      {"logs", "../../x.log", "x.log"},
  };
  // In the last case "logs" is kept, the first ".." removes it, and the second finds nothing left
  // to remove, so only "x.log" remains.
  for (const auto& c : cases) EXPECT_EQ(EntryName(c.prefix, c.path), c.want) << c.prefix << c.path;
}

TEST(ZipBundlerTest, FilterPicksFilesInNameOrder) {
  testsupport::TempDir dir;
  WriteFile(dir / "System.evtx", "system log");
  WriteFile(dir / "Setup.evtx", "setup log");
  WriteFile(dir / "Application.evtx", "application log");
  tree::PathFilter pf = Includes({"System.evtx", "Application.evtx"});
  LogCapture logs;
  std::string zip = Bundle(dir.path(), "", &pf);
  // Byte-wise order puts "Application" before "Setup" before "System". Setup.evtx is refused by
  // the filter, so it is traced and left out.
  EXPECT_EQ(ReadZip(zip), (std::vector<ZipEntry>{{"Application.evtx", "application log"},
                                                 {"System.evtx", "system log"}}));
  std::string text = logs.Text();
  EXPECT_NE(text.find("msg=\"zip: filtered path\" path=Setup.evtx"), std::string::npos) << text;
  // Admitted files leave no trace line, so System.evtx appears nowhere in the log.
  EXPECT_EQ(text.find("System.evtx"), std::string::npos);
}

TEST(ZipBundlerTest, SubfoldersNamedWithBackslashAndNeverEntries) {
  testsupport::TempDir dir;
  WriteFile(dir / "a/b.log", "b");
  WriteFile(dir / "skip/c.log", "c");
  WriteFile(dir / "z.log", "z");
  // The links and the fifo are not regular files. The link itself is examined, so link.log and
  // linkdir are skipped rather than followed, and linkdir's target is not walked a second time.
  ASSERT_EQ(::symlink((dir / "z.log").c_str(), (dir / "link.log").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "a").c_str(), (dir / "linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  {
    LogCapture logs;
    std::string zip = Bundle(dir.path(), "logs", nullptr);
    EXPECT_EQ(ReadZip(zip), (std::vector<ZipEntry>{{"logs\\a\\b.log", "b"},
                                                   {"logs\\skip\\c.log", "c"},
                                                   {"logs\\z.log", "z"}}));
    std::string text = logs.Text();
    // "path=a\n" matches the folder a itself, which Walk traces with this message before entering
    // it, and not a/b.log.
    for (const char* p : {"path=a\n", "path=fifo", "path=link.log", "path=linkdir"}) {
      EXPECT_NE(text.find(std::string("msg=\"zip: cannot add non-regular file\" ") + p),
                std::string::npos)
          << p << "\n" << text;
    }
  }
  {
    // A refused folder is not entered: nothing below it is even looked at.
    tree::PathFilter pf = Includes({"a", "z.log"});
    LogCapture logs;
    std::string zip = Bundle(dir.path(), "", &pf);
    // a and b.log below it are admitted. skip is refused and never listed, so skip/c.log leaves no
    // trace.
    EXPECT_EQ(ReadZip(zip), (std::vector<ZipEntry>{{"a\\b.log", "b"}, {"z.log", "z"}}));
    EXPECT_EQ(logs.Text().find("skip/c.log"), std::string::npos);
  }
}

TEST(ZipBundlerTest, StreamedDeflateWithDataDescriptors) {
  testsupport::TempDir dir;
  WriteFile(dir / "x.log", std::string(100000, 'x'));
  std::string zip = Bundle(dir.path(), "", nullptr);
  ASSERT_GT(zip.size(), 30u);
  ASSERT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  // Bytes 6-7 of the first local header hold the general-purpose flags and bytes 8-9 hold the
  // method, both little-endian.
  uint16_t flags = static_cast<uint8_t>(zip[6]) | static_cast<uint8_t>(zip[7]) << 8;
  uint16_t method = static_cast<uint8_t>(zip[8]) | static_cast<uint8_t>(zip[9]) << 8;
  EXPECT_EQ(method, 8);          // DEFLATE
  EXPECT_NE(flags & 0x8, 0);     // sizes and CRC in a data descriptor
  // 100000 repeated bytes deflate to far less than 10000, which shows the data was compressed and
  // not stored.
  EXPECT_LT(zip.size(), 10000u);
  auto central = CentralDirectory(zip);
  ASSERT_EQ(central.size(), 1u);
  EXPECT_EQ(central[0].method, 8);
  EXPECT_NE(central[0].flags & 0x8, 0);
  EXPECT_EQ(ReadZip(zip), (std::vector<ZipEntry>{{"x.log", std::string(100000, 'x')}}));
}

TEST(ZipBundlerTest, OutputGetsWholeBuffersThenTheRest) {
  testsupport::TempDir dir;
  // Incompressible: the archive is about 3.5 MiB.
  WriteFile(dir / "big.evtx", RandomBytes(3 * bufferSize + bufferSize / 2, 1));
  RecordingWriter out;
  auto [b, err] = NewZipBundler(out);
  ASSERT_FALSE(err);
  auto [fsys, ferr] = DirFS::Open(dir.path());
  ASSERT_FALSE(ferr);
  ASSERT_FALSE(b->AddFS(fsys, "", nullptr, true));
  // Random data does not shrink. Adding 3.5 buffers of it fills three whole blocks that go out
  // during AddFS, while the remaining half buffer stays in the writer until Close.
  ASSERT_EQ(out.writes.size(), 3u);
  for (const auto& w : out.writes) EXPECT_EQ(w.size(), bufferSize);
  ASSERT_FALSE(b->Close());
  ASSERT_EQ(out.writes.size(), 4u);
  EXPECT_GT(out.writes[3].size(), 0u);
  EXPECT_LT(out.writes[3].size(), bufferSize);
  auto entries = ReadZip(out.All());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data.size(), 3 * bufferSize + bufferSize / 2);
}

TEST(ZipBundlerTest, FailedOutputIsAnError) {
  testsupport::TempDir dir;
  WriteFile(dir / "big.evtx", RandomBytes(3 * bufferSize + bufferSize / 2, 2));
  // fail_after 1 lets the first block through and fails on the second, which comes while the file
  // is still being copied. fail_after 3 lets all three AddFS blocks through and fails on the flush
  // in Close.
  struct Case {
    const char* name;
    int fail_after;
    bool add_fails;
  } cases[] = {
      {"while adding", 1, true},
      // Everything but the final flush went out: the archive lacks its
      // central directory, which must not pass for a finished bundle.
      {"at the final flush", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter out;
    out.fail_after = c.fail_after;
    auto [b, err] = NewZipBundler(out);
    ASSERT_FALSE(err);
    auto [fsys, ferr] = DirFS::Open(dir.path());
    ASSERT_FALSE(ferr);
    Error aerr = b->AddFS(fsys, "", nullptr, true);
    EXPECT_EQ(static_cast<bool>(aerr), c.add_fails);
    if (aerr) {
      EXPECT_EQ(CodeOf(aerr), 14);
    }
    // Close reports the stored output error even after AddFS returned it, so checking only Close
    // still shows that the archive is incomplete.
    Error cerr = b->Close();
    ASSERT_TRUE(cerr);
    EXPECT_EQ(CodeOf(cerr), 14) << cerr.Text();
  }
}

TEST(ZipBundlerTest, MissingFolderFails) {
  testsupport::TempDir dir;
  // A folder that cannot be opened fails at Open, before any bundler exists.
  EXPECT_TRUE(DirFS::Open(dir / "missing").err);
}

}  // namespace
}  // namespace strova::bundle
