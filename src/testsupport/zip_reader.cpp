/*
 * Opens the in-memory zip with libarchive's seekable zip format and copies each entry's name and
 * bytes out in 64 KiB reads; failures are non-fatal gtest expectations, so the test continues with
 * whatever was read.
 */
#include "testsupport/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

namespace strova::testsupport {

std::vector<std::pair<std::string, std::string>> ReadZipEntries(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK)
      << archive_error_string(a);
  struct archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::pair<std::string, std::string> entry{archive_entry_pathname(e), ""};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) entry.second.append(buf, static_cast<size_t>(n));
    // n ends at 0 after a whole entry and below 0 on damage, and the partial entry is still kept.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.push_back(std::move(entry));
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

}  // namespace strova::testsupport
