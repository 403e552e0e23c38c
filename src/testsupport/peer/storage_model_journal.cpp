#include "testsupport/peer/storage_model_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <climits>
#include <span>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>

#include "platform/fs/restore_target.h"
#include "sinkkit/compute_hash.h"

namespace strova::testsupport::internal {

void QueuedRequest::TakeBlocks() {
  for (auto& item : *request.mutable_content()) {
    if (!item.has_data()) continue;
    std::string* data = item.mutable_data()->mutable_data();
    blocks.push_back(discarded ? std::string() : std::move(*data));
    data->clear();
  }
}

namespace {

using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

// Reads a length-delimited field's bytes; with `utf8`, only text.
bool ReadText(CodedInputStream& in, bool utf8, std::string* out) {
  return WireFormatLite::ReadBytes(&in, out) &&
         (!utf8 || google::protobuf::internal::IsStructurallyValidUTF8(out->data(), static_cast<int>(out->size())));
}

// Runs `field` on each field of the length-delimited message at `in`;
// false when it or the message is malformed.
template <class F>
bool EachField(CodedInputStream& in, F field) {
  int length = 0;
  if (!in.ReadVarintSizeAsInt(&length)) return false;
  const auto limit = in.PushLimit(length);
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    if (!field(tag)) return false;
  }
  const bool whole = in.ConsumedEntireMessage() && in.BytesUntilLimit() == 0;
  in.PopLimit(limit);
  return whole;
}

constexpr uint32_t Delimited(int number) {
  return static_cast<uint32_t>(number) << 3 | WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

}  // namespace

RequestOutline OutlineRequest(google::protobuf::io::ZeroCopyInputStream* wire) {
  // Field numbers as in datatransport.proto: the request's text fields 1-4
  // and content 5; an item's file 1 and data 2; a file's text name 2 and
  // path 8; a block's bytes 3.
  RequestOutline o;
  CodedInputStream in(wire);
  in.SetTotalBytesLimit(INT_MAX);
  std::string text;
  bool first = true;
  auto file = [&](uint32_t tag) {
    if (tag == Delimited(2) || tag == Delimited(8)) return ReadText(in, true, &text);
    return WireFormatLite::SkipField(&in, tag);
  };
  auto block = [&](uint32_t tag) {
    if (tag != Delimited(3)) return WireFormatLite::SkipField(&in, tag);
    int length = 0;
    if (!in.ReadVarintSizeAsInt(&length) || !in.Skip(length)) return false;
    o.block_bytes += length;
    return true;
  };
  auto item = [&](uint32_t tag, int* kind) {
    if (tag == Delimited(1)) {
      *kind = 1;
      return EachField(in, file);
    }
    if (tag == Delimited(2)) {
      *kind = 2;
      return EachField(in, block);
    }
    return WireFormatLite::SkipField(&in, tag);
  };
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    bool ok = true;
    if (tag == Delimited(5)) {
      int kind = 0;  // the item's last file or data field wins, as in the message
      ok = EachField(in, [&](uint32_t t) { return item(t, &kind); });
      if (kind == 2) ++o.blocks;
      if (first) o.block_first = kind == 2;
      first = false;
    } else if (number >= 1 && number <= 4 && tag == Delimited(number)) {
      ok = ReadText(in, true, &text);
      if (number == 2) o.volume_uuid = text;
    } else {
      ok = WireFormatLite::SkipField(&in, tag);
    }
    if (!ok) return o;
  }
  o.valid = in.ConsumedEntireMessage();
  return o;
}

void QueuedRequest::StartDigests(DigestPool& pool) {
  std::vector<const std::string*> held;
  held.reserve(blocks.size());
  for (const std::string& b : blocks) held.push_back(&b);
  md5s = std::make_unique<BlockDigests>(std::move(held), discarded, pool);
}

Result<std::unique_ptr<RequestJournal>> RequestJournal::Open(
    const std::string& path, uint64_t applied, const std::function<Error(QueuedRequest&)>& replay, uint64_t* last) {
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.Get() < 0) return Error::FromErrno(errno, "failed to open " + path + ": ");
  auto [size, serr] = platform::fs::FileSizeOf(fd.Get(), path);
  if (serr) return serr;
  auto j = std::unique_ptr<RequestJournal>(new RequestJournal());
  j->fd_ = std::move(fd);
  j->path_ = path;
  *last = applied;
  // Records are written over the ones before them once those are in the
  // database (Clear), so the current records may be followed by the rest
  // of older ones: whatever is not a whole record, or is not numbered after
  // the record before it, ends the journal. Everything older was written in.
  uint64_t previous = 0;
  for (uint64_t at = 0; at < size;) {
    QueuedRequest r;
    auto [end, rerr] = j->ReadRecord(at, size, previous, applied, &r);
    if (rerr) return rerr;
    if (end == 0) break;
    at = end;
    previous = r.seq;
    *last = std::max(*last, r.seq);
    if (r.seq <= applied) continue;
    if (Error e = replay(r)) return e;
  }
  if (::ftruncate(j->fd_.Get(), 0) != 0) return Error::FromErrno(errno, "failed to empty " + path + ": ");
  return j;
}

Error RequestJournal::Append(uint64_t seq, bool discarded, const std::string& meta,
                             const std::vector<std::string>& blocks) {
  std::string sizes(blocks.size() * 4, '\0');
  uint64_t data = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto n = static_cast<uint32_t>(blocks[i].size());
    std::memcpy(&sizes[i * 4], &n, 4);
    data += n;
  }
  Header h;
  std::memcpy(h.magic, kMagic, 4);
  h.meta = static_cast<uint32_t>(meta.size());
  h.blocks = static_cast<uint32_t>(blocks.size());
  h.flags = discarded ? 1 : 0;
  h.seq = seq;
  h.data = data;
  const std::string check = Check(h, meta, sizes);
  std::memcpy(h.check, check.data(), sizeof h.check);
  // The header goes last, in a write of its own, so a record is whole once
  // its header is there. A stop in the middle of the append leaves at most
  // an older record's header in its place: its check covers what now lies
  // after it, and should it still match, that older record was written in
  // long ago and is passed over.
  std::vector<std::string_view> parts;
  parts.reserve(2 + blocks.size());
  parts.emplace_back(meta);
  parts.emplace_back(sizes);
  for (const std::string& b : blocks) parts.emplace_back(b);
  if (Error e = platform::fs::WriteAllAt(fd_.Get(), std::span<const std::string_view>(parts), end_ + sizeof h, path_)) {
    return e;
  }
  if (Error e = platform::fs::WriteAllAt(fd_.Get(), std::string_view(reinterpret_cast<const char*>(&h), sizeof h),
                                         end_, path_)) {
    return e;
  }
  end_ += sizeof h + meta.size() + sizes.size() + data;
  return {};
}

Error RequestJournal::AppendWire(uint64_t seq, bool discarded, std::span<const std::string_view> wire) {
  uint64_t size = 0;
  for (std::string_view part : wire) size += part.size();
  if (size > kMaxRequestBytes) return Error::New(path_ + ": a request of " + std::to_string(size) + " bytes");
  Header h;
  std::memcpy(h.magic, kMagic, 4);
  h.meta = static_cast<uint32_t>(size);
  h.blocks = 0;
  h.flags = kWire | (discarded ? 1 : 0);
  h.seq = seq;
  h.data = 0;
  const std::string check = Check(h, {}, {});
  std::memcpy(h.check, check.data(), sizeof h.check);
  // As in Append: the header last.
  if (Error e = platform::fs::WriteAllAt(fd_.Get(), wire, end_ + sizeof h, path_)) return e;
  if (Error e = platform::fs::WriteAllAt(fd_.Get(), std::string_view(reinterpret_cast<const char*>(&h), sizeof h),
                                         end_, path_)) {
    return e;
  }
  end_ += sizeof h + size;
  return {};
}

void RequestJournal::Clear() {
  // Written over rather than cut off: writing into pages the file already
  // has costs a fraction of freeing them and taking new ones, and every
  // request's receipt waits for its record.
  end_ = 0;
}

std::string RequestJournal::Check(const Header& h, std::string_view meta, std::string_view sizes) {
  std::string text(reinterpret_cast<const char*>(&h), offsetof(Header, check));
  text.append(meta);
  text.append(sizes);
  return sinkkit::Md5Hex(text);
}

Error RequestJournal::ReadExactly(uint64_t at, std::string* out, size_t n) const {
  out->resize(n);
  for (size_t done = 0; done < n;) {
    auto [got, err] =
        platform::fs::ReadAt(fd_.Get(), std::span<char>(out->data() + done, n - done), at + done, path_);
    if (err) return err;
    if (got == 0) return Error::New(path_ + ": shorter than it was");
    done += got;
  }
  return {};
}

Result<uint64_t> RequestJournal::ReadRecord(uint64_t at, uint64_t size, uint64_t previous, uint64_t applied,
                                            QueuedRequest* r) const {
  Header h;
  if (size - at < sizeof h) return uint64_t{0};
  std::string raw;
  if (Error e = ReadExactly(at, &raw, sizeof h)) return e;
  std::memcpy(&h, raw.data(), sizeof h);
  const uint64_t body = sizeof h + uint64_t{h.meta} + uint64_t{h.blocks} * 4;
  if (std::memcmp(h.magic, kMagic, 4) != 0 || h.meta > kMaxRequestBytes || h.blocks > kMaxRequestBytes ||
      h.data > kMaxRequestBytes || size - at < body + h.data) {
    return uint64_t{0};
  }
  if (h.seq <= previous) return uint64_t{0};
  std::string meta, sizes;
  const bool wire = (h.flags & kWire) != 0;
  if (wire) {
    if (h.blocks != 0 || h.data != 0 || Check(h, {}, {}) != std::string_view(h.check, sizeof h.check)) {
      return uint64_t{0};
    }
    r->seq = h.seq;
    if (h.seq <= applied) return at + body;
    if (Error e = ReadExactly(at + sizeof h, &meta, h.meta)) return e;
  } else {
    if (Error e = ReadExactly(at + sizeof h, &meta, h.meta)) return e;
    if (Error e = ReadExactly(at + sizeof h + h.meta, &sizes, size_t{h.blocks} * 4)) return e;
    if (Check(h, meta, sizes) != std::string_view(h.check, sizeof h.check)) return uint64_t{0};
  }
  if (!r->request.ParseFromString(meta)) {
    // A whole record in wire form was answered, though its check did not
    // cover the request: it is not passed over as if cut short, which
    // would lose it.
    if (wire) return Error::New(path_ + ": request " + std::to_string(h.seq) + " in it does not parse");
    return uint64_t{0};
  }
  r->seq = h.seq;
  r->discarded = (h.flags & 1) != 0;
  if (wire) {
    r->TakeBlocks();
    return at + body;
  }
  uint64_t pos = at + body;
  r->blocks.resize(h.blocks);
  for (uint32_t i = 0; i < h.blocks; ++i) {
    uint32_t n = 0;
    std::memcpy(&n, &sizes[size_t{i} * 4], 4);
    if (pos + n > at + body + h.data) return uint64_t{0};
    if (Error e = ReadExactly(pos, &r->blocks[i], n)) return e;
    pos += n;
  }
  if (pos != at + body + h.data) return uint64_t{0};
  return pos;
}

}  // namespace strova::testsupport::internal
