/*
 * Checks how a PosixSecurity (owner, group, mode, access and default ACL entries) becomes
 * self-relative security descriptor bytes and how those bytes are read back.
 * BuildSecurityDescriptor writes the bytes, and IsValidSecurityDescriptor and
 * ParseSecurityDescriptor check and decode them. UidFromSid, GidFromSid and PosixFromDacl then
 * recover the POSIX values from the parsed SIDs and DACL. The tests fix the exact layout, the
 * canonical entry order, the rejection of damaged bytes and the fallback for ACLs too large for
 * one DACL. SidTest and AclXattrTest cover SID text and the kernel's ACL xattr form.
 */
#include "platform/fs/security_descriptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"

namespace strova::platform::fs {
namespace {

// Turns hex text into raw bytes, two digits per byte. Spaces and newlines are dropped first so the
// tables below can be laid out in groups, and a last unpaired digit is ignored. std::stoi throws
// on anything that is not hex.
std::string FromHex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(SecurityDescriptorTest, MinimalModeHasTheExactLayout) {
  PosixSecurity sec;
  sec.uid = 1000;
  sec.gid = 100;
  sec.mode = 0640;
  const std::string want = FromHex(
      // header: revision, control 0x9004, owner at 20, group at 36, no SACL, DACL at 52
      "0100 0490 14000000 24000000 00000000 34000000"
      // owner S-1-22-1-1000, group S-1-22-2-100
      "0102 000000000016 01000000 e8030000"
      "0102 000000000016 02000000 64000000"
      // DACL: revision 2, 96 bytes, 4 ACEs
      "0200 6000 0400 0000"
      // mode S-1-5-88-3-0640, mask 0
      "0000 1c00 00000000 0103 000000000005 58000000 03000000 a0010000"
      // owning user S-1-3-0: read and write
      "0000 1400 9f011200 0101 000000000003 00000000"
      // owning group S-1-3-1: read
      "0000 1400 89001200 0101 000000000003 01000000"
      // everyone S-1-1-0: nothing
      "0000 1400 00000000 0101 000000000001 00000000");
  // Comparing hex encodings rather than raw strings makes a mismatch print readable bytes.
  EXPECT_EQ(HexEncode(BuildSecurityDescriptor(sec)), HexEncode(want));
}

// A setuid mode, with access and default entries listed out of order, including named users and a
// named group; shared by the round-trip and order tests.
PosixSecurity WithNamedEntries() {
  PosixSecurity sec;
  sec.uid = 0;
  sec.gid = 0;
  sec.mode = 04770;
  sec.access = {
      {kAclTagOther, 0, kAclNoId},     {kAclTagGroup, 6, 50},
      {kAclTagUserObj, 7, kAclNoId},  {kAclTagMask, 7, kAclNoId},
      {kAclTagUser, 5, 1001},                  {kAclTagGroupObj, 4, kAclNoId},
      {kAclTagUser, 4, 7},
  };
  sec.default_acl = {
      {kAclTagUserObj, 7, kAclNoId},
      {kAclTagOther, 5, kAclNoId},
      {kAclTagGroupObj, 5, kAclNoId},
  };
  return sec;
}

TEST(SecurityDescriptorTest, RoundTripsOwnerGroupModeAndAcls) {
  PosixSecurity sec = WithNamedEntries();
  sec.uid = 1234;
  sec.gid = 5678;
  std::string blob = BuildSecurityDescriptor(sec);
  ASSERT_TRUE(IsValidSecurityDescriptor(blob));

  auto [sd, err] = ParseSecurityDescriptor(blob);
  ASSERT_FALSE(err) << err.Text();
  // The builder marks the descriptor self-relative and its DACL present and protected; no other
  // control bit is set.
  EXPECT_EQ(sd.control, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
  ASSERT_TRUE(sd.owner && sd.group && sd.dacl);
  EXPECT_EQ(sd.owner->String(), "S-1-22-1-1234");
  EXPECT_EQ(sd.group->String(), "S-1-22-2-5678");
  EXPECT_EQ(UidFromSid(*sd.owner), 1234u);
  EXPECT_EQ(GidFromSid(*sd.group), 5678u);
  // A group SID gives no uid, so the uid and gid ranges are kept apart.
  EXPECT_FALSE(UidFromSid(*sd.group));

  PosixDacl p = PosixFromDacl(*sd.dacl);
  EXPECT_EQ(p.mode, 04770u);
  // Entries come back in a fixed order whatever the input order: owning user, named users by
  // ascending id (7 before 1001), owning group, named groups, mask, other. The setuid bit of 04770
  // survives in p.mode.
  const std::vector<PosixAclEntry> access = {
      {kAclTagUserObj, 7, kAclNoId}, {kAclTagUser, 4, 7},
      {kAclTagUser, 5, 1001},                 {kAclTagGroupObj, 4, kAclNoId},
      {kAclTagGroup, 6, 50},                  {kAclTagMask, 7, kAclNoId},
      {kAclTagOther, 0, kAclNoId},
  };
  const std::vector<PosixAclEntry> defaults = {
      {kAclTagUserObj, 7, kAclNoId},
      {kAclTagGroupObj, 5, kAclNoId},
      {kAclTagOther, 5, kAclNoId},
  };
  EXPECT_EQ(p.access, access);
  EXPECT_EQ(p.default_acl, defaults);
}

TEST(SecurityDescriptorTest, EntryOrderDoesNotChangeTheBytes) {
  PosixSecurity a = WithNamedEntries();
  PosixSecurity b = a;
  // Reversing both lists must give the same bytes, so the builder orders the entries itself.
  std::reverse(b.access.begin(), b.access.end());
  std::reverse(b.default_acl.begin(), b.default_acl.end());
  EXPECT_EQ(BuildSecurityDescriptor(a), BuildSecurityDescriptor(b));
  // This shows the equality above does not come from entries being ignored: b.access[0] is now
  // {kAclTagUser, 4, 7}, and its perm becomes 5.
  b.access[0].perm ^= 1;
  EXPECT_NE(BuildSecurityDescriptor(a), BuildSecurityDescriptor(b));
}

TEST(SecurityDescriptorTest, RejectsMalformedBytes) {
  PosixSecurity sec;
  sec.mode = 0755;
  // A mode-only descriptor, so it has the four-ACE layout of the first test, with the owner SID at
  // 20 and the DACL at 52.
  const std::string good = BuildSecurityDescriptor(sec);
  // Returns a copy of the good bytes with one byte replaced, so each case damages a single field.
  auto with = [&](size_t at, uint8_t byte) {
    std::string b = good;
    b[at] = static_cast<char>(byte);
    return b;
  };
  // Offset 3 is the control field's high byte, 21 the owner SID's sub-authority count, 54 the DACL
  // size, 56 its ACE count and 62 the first ACE's size.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"short header", good.substr(0, 19)},
      {"truncated DACL", good.substr(0, good.size() - 1)},
      {"revision 2", with(0, 2)},
      {"not self-relative", with(3, 0x10)},
      {"owner offset beyond the end", with(4, 0xF0)},
      {"owner offset inside the header", with(4, 4)},
      {"owner SID revision", with(20, 2)},
      {"SID with 16 sub-authorities", with(21, 16)},
      {"ACL revision 3", with(52, 3)},
      {"ACL size beyond the end", with(54, 0xF0)},
      {"ACE size 0", with(52 + 8 + 2, 0)},
      {"ACE count too large", with(52 + 4, 9)},
  };
  EXPECT_TRUE(IsValidSecurityDescriptor(good));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsValidSecurityDescriptor(c.bytes));
    auto [sd, err] = ParseSecurityDescriptor(c.bytes);
    ASSERT_TRUE(err);
    // One error text covers every damaged field.
    EXPECT_EQ(err.Text(), "invalid security descriptor");
  }
}

TEST(SecurityDescriptorTest, DaclMayBeAbsent) {
  PosixSecurity sec;
  std::string b = BuildSecurityDescriptor(sec);
  // SE_DACL_PRESENT sits in the low control byte at offset 2. Clearing it leaves the DACL bytes in
  // place, but the parser then reports no DACL.
  b[2] = static_cast<char>(b[2] & ~SE_DACL_PRESENT);
  auto [sd, err] = ParseSecurityDescriptor(b);
  ASSERT_FALSE(err);
  EXPECT_FALSE(sd.dacl);
}

// A DACL's size is a 16-bit field: entries beyond it would give bytes that no
// longer parse, and a restore of them would fail.
TEST(SecurityDescriptorTest, TooManyAclEntriesKeepOwnerGroupAndMode) {
  PosixSecurity sec;
  sec.uid = 1000;
  sec.gid = 100;
  sec.mode = 0750;
  sec.access.push_back({kAclTagUserObj, 7, kAclNoId});
  // 3000 named users on top of the four other entries give 3004 entries, more than one DACL can
  // hold.
  for (uint32_t uid = 2000; uid < 2000 + 3000; ++uid) sec.access.push_back({kAclTagUser, 5, uid});
  sec.access.push_back({kAclTagGroupObj, 5, kAclNoId});
  sec.access.push_back({kAclTagMask, 5, kAclNoId});
  sec.access.push_back({kAclTagOther, 0, kAclNoId});
  EXPECT_FALSE(AclFitsDescriptor(sec));
  const std::string bytes = BuildSecurityDescriptor(sec);
  auto [sd, err] = ParseSecurityDescriptor(bytes);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(UidFromSid(*sd.owner), 1000u);
  EXPECT_EQ(GidFromSid(*sd.group), 100u);
  PosixDacl dacl = PosixFromDacl(*sd.dacl);
  EXPECT_EQ(dacl.mode, 0750u);
  // When the entries do not fit, the owner, group and mode are kept. The access ACL falls back to
  // the three entries the mode alone gives, and the default entries are dropped.
  EXPECT_EQ(dacl.access.size(), 3u);
  EXPECT_TRUE(dacl.default_acl.empty());

  // A large ACL that still fits is kept whole.
  sec.access.resize(2000);
  EXPECT_TRUE(AclFitsDescriptor(sec));
  auto [kept, kerr] = ParseSecurityDescriptor(BuildSecurityDescriptor(sec));
  ASSERT_FALSE(kerr);
  EXPECT_EQ(kept.dacl->size(), 2001u);
}

TEST(SidTest, Texts) {
  Sid s;
  s.authority = 22;
  s.count = 2;
  s.sub = {1, 1000};
  EXPECT_EQ(s.String(), "S-1-22-1-1000");
  // An authority above 32 bits is written in hex with a 0x prefix. A zero count prints no
  // sub-authorities even though sub still holds values.
  s.authority = 0x0000123456789ABCULL;
  s.count = 0;
  EXPECT_EQ(s.String(), "S-1-0x123456789ABC");
}

TEST(AclXattrTest, ParsesTheKernelFormat) {
  // In the kernel's format a 32-bit version comes first, then each entry is a 16-bit tag, a 16-bit
  // permission and a 32-bit id.
  const std::string value = FromHex(
      "02000000"
      "0100 0600 ffffffff"   // user::rw-
      "0200 0400 e9030000"   // user:1001:r--
      "0400 0400 ffffffff"   // group::r--
      "1000 0400 ffffffff"   // mask::r--
      "2000 0000 ffffffff");  // other::---
  auto [entries, err] = ParseAclXattr(value);
  ASSERT_FALSE(err) << err.Text();
  const std::vector<PosixAclEntry> want = {
      {kAclTagUserObj, 6, kAclNoId}, {kAclTagUser, 4, 1001}, {kAclTagGroupObj, 4, kAclNoId},
      {kAclTagMask, 4, kAclNoId},     {kAclTagOther, 0, kAclNoId},
  };
  EXPECT_EQ(entries, want);

  // Each of these must be rejected: an unsupported version, an entry cut short after its tag and
  // permission, and an entry whose tag differs from every one used above.
  for (const std::string& bad : {FromHex("01000000"), FromHex("02000000 0100 0600"),
                                 FromHex("02000000 4000 0600 ffffffff")}) {
    EXPECT_TRUE(ParseAclXattr(bad).err);
  }
}

}  // namespace
}  // namespace strova::platform::fs
