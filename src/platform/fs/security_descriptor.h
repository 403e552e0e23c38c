// Security descriptors in the platform's self-relative binary layout, built
// from and applied to POSIX owners, modes and ACLs.
//
// A descriptor built here holds, in this order: the 20-byte header (revision
// 1, control SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED, offsets
// of owner, group, no SACL, DACL), the owner SID, the group SID and the DACL.
// Every number is little-endian except a SID's 48-bit identifier authority.
//
// SIDs:
//   S-1-22-1-<uid>    a Unix user (owner, named user entries)
//   S-1-22-2-<gid>    a Unix group (group, named group entries)
//   S-1-5-88-3-<mode> the entry's mode: permission and special bits (07777)
//   S-1-3-0           the owning user  (ACL_USER_OBJ)
//   S-1-3-1           the owning group (ACL_GROUP_OBJ)
//   S-1-22-3-0        the ACL mask     (ACL_MASK)
//   S-1-1-0           everyone else    (ACL_OTHER)
//
// The DACL holds access-allowed ACEs: first the mode ACE (mask 0), then one
// ACE per access ACL entry in tag order (owner, named users by uid, owning
// group, named groups by gid, mask, other); then, for a folder with a default
// ACL, one ACE per default entry in the same order, flagged object-inherit |
// container-inherit | inherit-only. A file without an extended ACL gets the
// three entries its mode implies. Permissions map r, w, x to the generic
// read, write and execute rights of files. The same inputs always give the
// same bytes, so the tree's attribute hash only changes when they change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace strova::platform::fs {

// Control bits.
inline constexpr uint16_t SE_OWNER_DEFAULTED = 0x0001;
inline constexpr uint16_t SE_GROUP_DEFAULTED = 0x0002;
inline constexpr uint16_t SE_DACL_PRESENT = 0x0004;
inline constexpr uint16_t SE_DACL_DEFAULTED = 0x0008;
inline constexpr uint16_t SE_SACL_PRESENT = 0x0010;
inline constexpr uint16_t SE_DACL_PROTECTED = 0x1000;
inline constexpr uint16_t SE_SELF_RELATIVE = 0x8000;

// Security information bits (which parts a write applies).
inline constexpr uint32_t OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr uint32_t GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr uint32_t DACL_SECURITY_INFORMATION = 0x4;
inline constexpr uint32_t PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

// ACE types and flags.
inline constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr uint8_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr uint8_t CONTAINER_INHERIT_ACE = 0x2;
inline constexpr uint8_t INHERIT_ONLY_ACE = 0x8;

// File access rights that r, w and x become.
inline constexpr uint32_t FILE_GENERIC_READ = 0x00120089;
inline constexpr uint32_t FILE_GENERIC_WRITE = 0x00120116;
inline constexpr uint32_t FILE_GENERIC_EXECUTE = 0x001200A0;

// POSIX ACL entry tags, as in the kernel's ACL attribute format.
inline constexpr uint16_t kAclTagUserObj = 0x01;
inline constexpr uint16_t kAclTagUser = 0x02;
inline constexpr uint16_t kAclTagGroupObj = 0x04;
inline constexpr uint16_t kAclTagGroup = 0x08;
inline constexpr uint16_t kAclTagMask = 0x10;
inline constexpr uint16_t kAclTagOther = 0x20;
inline constexpr uint32_t kAclNoId = 0xFFFFFFFF;

struct PosixAclEntry {
  uint16_t tag = 0;
  uint16_t perm = 0;  // 4 read, 2 write, 1 execute
  uint32_t id = kAclNoId;
  bool operator==(const PosixAclEntry&) const = default;
};

// What a descriptor is built from and applied as.
struct PosixSecurity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // 07777 bits are used
  // The access ACL as stored; empty means the mode alone.
  std::vector<PosixAclEntry> access;
  // A folder's default ACL; empty means none.
  std::vector<PosixAclEntry> default_acl;
};

struct Sid {
  uint8_t revision = 1;
  uint64_t authority = 0;  // 48 bits
  uint8_t count = 0;
  std::array<uint32_t, 15> sub{};

  // "S-1-22-1-1000"; an authority of 2^32 or more in hexadecimal.
  std::string String() const;
  bool operator==(const Sid& o) const;
};

struct Ace {
  uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;
  uint32_t mask = 0;
  Sid sid;
};

// A parsed descriptor.
struct SecurityDescriptor {
  uint16_t control = 0;
  std::optional<Sid> owner;
  std::optional<Sid> group;
  // The DACL when SE_DACL_PRESENT is set and its offset is not 0.
  std::optional<std::vector<Ace>> dacl;
};

// Whether the ACL entries fit a descriptor: a DACL's size and entry count are
// 16-bit fields, which about 2,700 entries exceed.
bool AclFitsDescriptor(const PosixSecurity& sec);

// The descriptor of `sec`. When its ACL entries do not fit (see
// AclFitsDescriptor), the descriptor holds owner, group and the entries the
// mode alone implies, so that it still parses and restores; the caller warns.
std::string BuildSecurityDescriptor(const PosixSecurity& sec);

// Structural check: header, offsets, SIDs and ACLs all within the bytes.
bool IsValidSecurityDescriptor(std::string_view bytes);
// Parses a valid descriptor; "invalid security descriptor" otherwise.
Result<SecurityDescriptor> ParseSecurityDescriptor(std::string_view bytes);

// A SID with revision 1 and at most 15 sub-authorities.
bool IsValidSid(const Sid& sid);
// The uid of S-1-22-1-<uid>, the gid of S-1-22-2-<gid>.
std::optional<uint32_t> UidFromSid(const Sid& sid);
std::optional<uint32_t> GidFromSid(const Sid& sid);

// A DACL read back as POSIX permissions: the mode when the mode ACE is
// present, the access and default entries in the order given. ACEs that are
// not access-allowed or whose SID has no POSIX meaning are ignored.
struct PosixDacl {
  std::optional<uint32_t> mode;
  std::vector<PosixAclEntry> access;
  std::vector<PosixAclEntry> default_acl;
};
PosixDacl PosixFromDacl(const std::vector<Ace>& dacl);

// The three entries a mode implies.
std::vector<PosixAclEntry> MinimalAcl(uint32_t mode);

// Parses the kernel's ACL attribute value (version 2); entries in stored order.
Result<std::vector<PosixAclEntry>> ParseAclXattr(std::string_view value);

}  // namespace strova::platform::fs
