/*
 * Turns POSIX owner, group, mode and ACL entries into self-relative security descriptor bytes and
 * reads such bytes back. BuildSecurityDescriptor appends the header with zeroed offsets and sizes,
 * then patches each one with Set32 or Set16 once the part it points at has been written. Parse
 * checks every offset, SID and ACL against the buffer. PosixFromDacl maps the SIDs back to ACL
 * tags, and ParseAclXattr decodes the kernel's ACL attribute value. No state is shared between
 * calls.
 */
#include "platform/fs/security_descriptor.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace strova::platform::fs {
namespace {

// Covers revision, a zero byte, a 16-bit control and four 32-bit offsets, so Parse refuses any
// non-zero offset below it because that offset would point into the header.
constexpr size_t kHeaderSize = 20;
constexpr size_t kAclHeaderSize = 8;
constexpr uint8_t kAclRevision = 2;
constexpr uint8_t kAclRevisionDs = 4;
// PosixFromDacl tells default entries apart by INHERIT_ONLY_ACE alone, so that flag must stay in
// this set.
constexpr uint8_t kDefaultAceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;

constexpr uint64_t kAuthWorld = 1;
constexpr uint64_t kAuthCreator = 3;
constexpr uint64_t kAuthNt = 5;
constexpr uint64_t kAuthUnix = 22;
constexpr uint32_t kNfsRid = 88;
constexpr uint32_t kNfsMode = 3;
constexpr uint32_t kUnixUser = 1;
constexpr uint32_t kUnixGroup = 2;
constexpr uint32_t kUnixMask = 3;

// Callers pass at most three sub-authorities, well within the 15 slots of `sub`.
Sid MakeSid(uint64_t authority, std::initializer_list<uint32_t> subs) {
  Sid s;
  s.authority = authority;
  for (uint32_t v : subs) s.sub[s.count++] = v;
  return s;
}

// Revision, count and the 6-byte authority take 8 bytes, and each sub-authority adds 4;
// S-1-22-1-1000 takes 16 bytes.
size_t SidSize(const Sid& s) { return 8 + 4 * static_cast<size_t>(s.count); }

// Put16 and Put32 append, while Set16 and Set32 overwrite bytes already appended, so `at` plus the
// width must lie within `out`.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Set16(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}

// Only the authority goes most significant byte first; the sub-authorities are little-endian like
// every other number.
void PutSid(std::string& out, const Sid& s) {
  out.push_back(static_cast<char>(s.revision));
  out.push_back(static_cast<char>(s.count));
  for (int i = 5; i >= 0; --i) out.push_back(static_cast<char>((s.authority >> (8 * i)) & 0xFF));
  for (int i = 0; i < s.count; ++i) Put32(out, s.sub[i]);
}

// No bounds check is done here, so callers must check `at` against the buffer size first.
uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Get32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// For example, perm 5 (r-x) gives 0x00120089 | 0x001200A0 = 0x001200A9.
uint32_t MaskFromPerm(uint16_t perm) {
  uint32_t mask = 0;
  if (perm & 4) mask |= FILE_GENERIC_READ;
  if (perm & 2) mask |= FILE_GENERIC_WRITE;
  if (perm & 1) mask |= FILE_GENERIC_EXECUTE;
  return mask;
}

// Each right is recognised by a single bit that the other two generic masks lack, so 0x001200A9
// maps back to exactly 5.
uint16_t PermFromMask(uint32_t mask) {
  uint16_t perm = 0;
  if (mask & 0x1) perm |= 4;   // FILE_READ_DATA
  if (mask & 0x2) perm |= 2;   // FILE_WRITE_DATA
  if (mask & 0x20) perm |= 1;  // FILE_EXECUTE
  return perm;
}

// Only named user and group entries carry their id in the SID; any tag not listed maps to
// everyone.
Sid SidForEntry(const PosixAclEntry& e) {
  switch (e.tag) {
    case kAclTagUserObj:
      return MakeSid(kAuthCreator, {0});
    case kAclTagUser:
      return MakeSid(kAuthUnix, {kUnixUser, e.id});
    case kAclTagGroupObj:
      return MakeSid(kAuthCreator, {1});
    case kAclTagGroup:
      return MakeSid(kAuthUnix, {kUnixGroup, e.id});
    case kAclTagMask:
      return MakeSid(kAuthUnix, {kUnixMask, 0});
    default:
      return MakeSid(kAuthWorld, {0});
  }
}

// Rank 5 covers both the other tag and unknown tags, which ParseAclXattr relies on to reject the
// unknown ones.
int TagRank(uint16_t tag) {
  switch (tag) {
    case kAclTagUserObj: return 0;
    case kAclTagUser: return 1;
    case kAclTagGroupObj: return 2;
    case kAclTagGroup: return 3;
    case kAclTagMask: return 4;
    default: return 5;
  }
}

// Ordering by rank and then id makes the output independent of the stored order, so the same ACL
// always gives the same bytes.
std::vector<PosixAclEntry> Sorted(std::vector<PosixAclEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const PosixAclEntry& a, const PosixAclEntry& b) {
    int ra = TagRank(a.tag), rb = TagRank(b.tag);
    if (ra != rb) return ra < rb;
    return a.id < b.id;
  });
  return entries;
}

// The ACE size covers type, flags, size and mask (8 bytes) plus the SID, so a named-user ACE is 24
// bytes. `count` feeds the DACL header.
void PutAce(std::string& out, uint8_t flags, uint32_t mask, const Sid& sid, uint16_t* count) {
  out.push_back(static_cast<char>(ACCESS_ALLOWED_ACE_TYPE));
  out.push_back(static_cast<char>(flags));
  Put16(out, static_cast<uint16_t>(8 + SidSize(sid)));
  Put32(out, mask);
  PutSid(out, sid);
  ++*count;
}

// Reads the SID at `at`; false when it does not fit or is malformed.
bool ReadSid(std::string_view b, size_t at, size_t limit, Sid* out) {
  // These 8 bytes (revision, count, authority) must be checked before `count` is trusted to size
  // the rest.
  if (at + 8 > limit) return false;
  Sid s;
  s.revision = static_cast<uint8_t>(b[at]);
  s.count = static_cast<uint8_t>(b[at + 1]);
  // A count above 15 would overrun `sub`.
  if (s.revision != 1 || s.count > 15) return false;
  if (at + SidSize(s) > limit) return false;
  s.authority = 0;
  for (int i = 0; i < 6; ++i) s.authority = (s.authority << 8) | static_cast<uint8_t>(b[at + 2 + i]);
  for (int i = 0; i < s.count; ++i) s.sub[i] = Get32(b, at + 8 + 4 * i);
  *out = s;
  return true;
}

// `out` is cleared first, so after a failure it holds whatever ACEs were read before the bad one.
bool ReadAcl(std::string_view b, size_t at, std::vector<Ace>* out) {
  if (at + kAclHeaderSize > b.size()) return false;
  auto rev = static_cast<uint8_t>(b[at]);
  if (rev != kAclRevision && rev != kAclRevisionDs) return false;
  size_t acl_size = Get16(b, at + 2);
  size_t count = Get16(b, at + 4);
  if (acl_size < kAclHeaderSize || at + acl_size > b.size()) return false;
  size_t end = at + acl_size;
  size_t pos = at + kAclHeaderSize;
  out->clear();
  out->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (pos + 4 > end) return false;
    Ace ace;
    ace.type = static_cast<uint8_t>(b[pos]);
    ace.flags = static_cast<uint8_t>(b[pos + 1]);
    size_t ace_size = Get16(b, pos + 2);
    // Requiring at least 4 bytes guarantees that `pos` advances, so a zero size cannot repeat the
    // same ACE.
    if (ace_size < 4 || pos + ace_size > end) return false;
    // Access-allowed and access-denied ACEs (types 0 to 3) carry a mask and
    // a SID; other types are kept with their mask only.
    if (ace.type <= 3) {
      if (ace_size < 8) return false;
      ace.mask = Get32(b, pos + 4);
      if (!ReadSid(b, pos + 8, pos + ace_size, &ace.sid)) return false;
    } else if (ace_size >= 8) {
      ace.mask = Get32(b, pos + 4);
    }
    out->push_back(ace);
    pos += ace_size;
  }
  return true;
}

// Only the self-relative layout is accepted, and a zero offset means the part is absent. The SACL
// is parsed only to validate it and is then discarded.
bool Parse(std::string_view b, SecurityDescriptor* sd) {
  if (b.size() < kHeaderSize) return false;
  if (static_cast<uint8_t>(b[0]) != 1) return false;
  sd->control = Get16(b, 2);
  if ((sd->control & SE_SELF_RELATIVE) == 0) return false;
  uint32_t off_owner = Get32(b, 4);
  uint32_t off_group = Get32(b, 8);
  uint32_t off_sacl = Get32(b, 12);
  uint32_t off_dacl = Get32(b, 16);
  if (off_owner != 0) {
    Sid s;
    if (off_owner < kHeaderSize || !ReadSid(b, off_owner, b.size(), &s)) return false;
    sd->owner = s;
  }
  if (off_group != 0) {
    Sid s;
    if (off_group < kHeaderSize || !ReadSid(b, off_group, b.size(), &s)) return false;
    sd->group = s;
  }
  if ((sd->control & SE_SACL_PRESENT) != 0 && off_sacl != 0) {
    std::vector<Ace> sacl;
    if (off_sacl < kHeaderSize || !ReadAcl(b, off_sacl, &sacl)) return false;
  }
  if ((sd->control & SE_DACL_PRESENT) != 0 && off_dacl != 0) {
    std::vector<Ace> dacl;
    if (off_dacl < kHeaderSize || !ReadAcl(b, off_dacl, &dacl)) return false;
    sd->dacl = std::move(dacl);
  }
  return true;
}

// Sub-authorities are not compared here; each caller checks the ones it needs.
bool IsSid(const Sid& s, uint64_t authority, uint8_t count) {
  return s.revision == 1 && s.authority == authority && s.count == count;
}

}  // namespace

// For example, authority 22 with sub-authorities 1 and 1000 gives "S-1-22-1-1000".
std::string Sid::String() const {
  std::string out = StrFormat("S-%u-", static_cast<unsigned>(revision));
  if (authority >= (1ULL << 32)) {
    out += StrFormat("0x%012llX", static_cast<unsigned long long>(authority));
  } else {
    out += StrFormat("%llu", static_cast<unsigned long long>(authority));
  }
  for (int i = 0; i < count; ++i) out += StrFormat("-%u", sub[i]);
  return out;
}

bool Sid::operator==(const Sid& o) const {
  return revision == o.revision && authority == o.authority && count == o.count &&
         std::equal(sub.begin(), sub.begin() + count, o.sub.begin());
}

// For mode 0754 this gives owner 7, owning group 5 and other 4; the special bits are left out.
std::vector<PosixAclEntry> MinimalAcl(uint32_t mode) {
  return {
      {kAclTagUserObj, static_cast<uint16_t>((mode >> 6) & 7), kAclNoId},
      {kAclTagGroupObj, static_cast<uint16_t>((mode >> 3) & 7), kAclNoId},
      {kAclTagOther, static_cast<uint16_t>(mode & 7), kAclNoId},
  };
}

// The mode ACE's SID has three sub-authorities, so that ACE takes 28 bytes; each named entry takes
// 24, which allows about 2,700 named entries.
bool AclFitsDescriptor(const PosixSecurity& sec) {
  // The mode ACE, then one ACE per entry; the DACL's size and count are
  // 16-bit fields.
  size_t size = kAclHeaderSize + 8 + SidSize(MakeSid(kAuthNt, {kNfsRid, kNfsMode, 0}));
  size_t count = 1;
  for (const auto* list : {&sec.access, &sec.default_acl}) {
    for (const PosixAclEntry& e : *list) size += 8 + SidSize(SidForEntry(e));
    count += list->size();
  }
  return size <= 0xFFFF && count <= 0xFFFF;
}

std::string BuildSecurityDescriptor(const PosixSecurity& sec) {
  const Sid owner = MakeSid(kAuthUnix, {kUnixUser, sec.uid});
  const Sid group = MakeSid(kAuthUnix, {kUnixGroup, sec.gid});
  // ACL entries beyond what a DACL can hold would give bytes that no longer
  // parse, and a restore of them would fail: keep owner, group and mode.
  const bool fits = AclFitsDescriptor(sec);
  // An empty access ACL, or one that does not fit, becomes the three entries implied by the mode;
  // the default ACL is dropped when the ACLs do not fit.
  std::vector<PosixAclEntry> access =
      Sorted(sec.access.empty() || !fits ? MinimalAcl(sec.mode) : sec.access);
  std::vector<PosixAclEntry> defaults = fits ? Sorted(sec.default_acl) : std::vector<PosixAclEntry>{};

  std::string out;
  // This is only a size estimate for the reserve; the string still grows if it is too small.
  out.reserve(160 + 28 * (access.size() + defaults.size()));
  out.push_back(1);  // revision
  out.push_back(0);
  Put16(out, SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_DACL_PROTECTED);
  Put32(out, 0);  // owner offset, set below
  Put32(out, 0);  // group offset
  Put32(out, 0);  // no SACL
  Put32(out, 0);  // DACL offset
  // The owner starts right after the 20-byte header.
  Set32(out, 4, static_cast<uint32_t>(out.size()));
  PutSid(out, owner);
  Set32(out, 8, static_cast<uint32_t>(out.size()));
  PutSid(out, group);

  const size_t acl_at = out.size();
  Set32(out, 16, static_cast<uint32_t>(acl_at));
  out.push_back(static_cast<char>(kAclRevision));
  out.push_back(0);
  Put16(out, 0);  // size, set below
  Put16(out, 0);  // count, set below
  // A second reserved 16-bit field that stays zero.
  Put16(out, 0);
  uint16_t count = 0;
  // The mode travels in the SID's last sub-authority; the ACE's mask is 0 and grants nothing.
  PutAce(out, 0, 0, MakeSid(kAuthNt, {kNfsRid, kNfsMode, sec.mode & 07777}), &count);
  for (const PosixAclEntry& e : access) PutAce(out, 0, MaskFromPerm(e.perm), SidForEntry(e), &count);
  for (const PosixAclEntry& e : defaults) {
    PutAce(out, kDefaultAceFlags, MaskFromPerm(e.perm), SidForEntry(e), &count);
  }
  // The size and count fit 16 bits: either AclFitsDescriptor checked them, or the minimal path
  // writes only four ACEs.
  Set16(out, acl_at + 2, static_cast<uint16_t>(out.size() - acl_at));
  Set16(out, acl_at + 4, count);
  return out;
}

bool IsValidSecurityDescriptor(std::string_view bytes) {
  SecurityDescriptor sd;
  return Parse(bytes, &sd);
}

Result<SecurityDescriptor> ParseSecurityDescriptor(std::string_view bytes) {
  SecurityDescriptor sd;
  if (!Parse(bytes, &sd)) return Error::New("invalid security descriptor");
  return sd;
}

bool IsValidSid(const Sid& sid) { return sid.revision == 1 && sid.count <= 15; }

// S-1-22-1-1000 gives 1000, while S-1-22-2-1000 gives nothing.
std::optional<uint32_t> UidFromSid(const Sid& sid) {
  if (IsSid(sid, kAuthUnix, 2) && sid.sub[0] == kUnixUser) return sid.sub[1];
  return std::nullopt;
}

std::optional<uint32_t> GidFromSid(const Sid& sid) {
  if (IsSid(sid, kAuthUnix, 2) && sid.sub[0] == kUnixGroup) return sid.sub[1];
  return std::nullopt;
}

// Entries keep the DACL's order and are not sorted. A mode ACE flagged inherit-only is skipped,
// and `mode` stays empty when no mode ACE is present.
PosixDacl PosixFromDacl(const std::vector<Ace>& dacl) {
  PosixDacl out;
  for (const Ace& ace : dacl) {
    if (ace.type != ACCESS_ALLOWED_ACE_TYPE) continue;
    const bool is_default = (ace.flags & INHERIT_ONLY_ACE) != 0;
    const Sid& s = ace.sid;
    PosixAclEntry e;
    e.perm = PermFromMask(ace.mask);
    if (IsSid(s, kAuthNt, 3) && s.sub[0] == kNfsRid && s.sub[1] == kNfsMode) {
      if (!is_default) out.mode = s.sub[2] & 07777;
      continue;
    } else if (IsSid(s, kAuthCreator, 1) && s.sub[0] == 0) {
      e.tag = kAclTagUserObj;
    } else if (IsSid(s, kAuthCreator, 1) && s.sub[0] == 1) {
      e.tag = kAclTagGroupObj;
    } else if (IsSid(s, kAuthWorld, 1) && s.sub[0] == 0) {
      e.tag = kAclTagOther;
    } else if (IsSid(s, kAuthUnix, 2) && s.sub[0] == kUnixUser) {
      e.tag = kAclTagUser;
      e.id = s.sub[1];
    } else if (IsSid(s, kAuthUnix, 2) && s.sub[0] == kUnixGroup) {
      e.tag = kAclTagGroup;
      e.id = s.sub[1];
    } else if (IsSid(s, kAuthUnix, 2) && s.sub[0] == kUnixMask) {
      e.tag = kAclTagMask;
    } else {
      continue;
    }
    (is_default ? out.default_acl : out.access).push_back(e);
  }
  return out;
}

// The value is a 4-byte version followed by 8-byte entries (16-bit tag, 16-bit perm, 32-bit id); a
// 28-byte value holds three entries.
Result<std::vector<PosixAclEntry>> ParseAclXattr(std::string_view value) {
  constexpr uint32_t kVersion = 2;
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || Get32(value, 0) != kVersion) {
    return Error::New("malformed POSIX ACL attribute");
  }
  std::vector<PosixAclEntry> entries;
  entries.reserve((value.size() - 4) / 8);
  for (size_t at = 4; at < value.size(); at += 8) {
    PosixAclEntry e;
    e.tag = Get16(value, at);
    e.perm = Get16(value, at + 2) & 7;
    e.id = Get32(value, at + 4);
    if (TagRank(e.tag) == 5 && e.tag != kAclTagOther) return Error::New("malformed POSIX ACL attribute");
    // The stored id of entries without a name is discarded, so equal entries compare equal
    // whatever bytes the kernel kept there.
    if (e.tag != kAclTagUser && e.tag != kAclTagGroup) e.id = kAclNoId;
    entries.push_back(e);
  }
  return entries;
}

}  // namespace strova::platform::fs
