/*
 * Reads and writes the backup history JSON. DecodeStatuses parses with nlohmann::json without
 * exceptions and hands each list entry to DecodeStatus, which matches members by case-insensitive
 * name and turns finished_at through ParseRFC3339 into an instant plus the offset it was written
 * with. EncodeStatuses builds the text by hand in a fixed member order, using FormatTimeWithOffset
 * to write each time back with its stored offset, so a decoded history re-encodes in the same
 * zone.
 */
#include "controldb/jsonfields/backup_status.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "core/text.h"
#include "sinkkit/json_writer.h"

namespace strova::jsonfields {
namespace {

Error DecodeText(const nlohmann::json& v, std::string_view field, std::string& out) {
  // A null member leaves out unchanged, so a null id or status stays empty.
  if (v.is_null()) return Error();
  if (!v.is_string()) {
    return Error::New("json: cannot unmarshal " + std::string(v.type_name()) +
                      " into field " + std::string(field) + " of type string");
  }
  out = v.get<std::string>();
  return Error();
}

Result<Status> DecodeStatus(const nlohmann::json& obj) {
  Status s;
  // A null list entry decodes to a default Status rather than an error.
  if (obj.is_null()) return s;
  if (!obj.is_object()) {
    return Error::New("json: cannot unmarshal " + std::string(obj.type_name()) +
                      " into a backup status");
  }
  // Unknown members are skipped; every matching member is applied in turn, so when two names match
  // the same field, the last one iterated wins.
  for (const auto& [name, value] : obj.items()) {
    if (AsciiEqualFold(name, "id")) {
      if (Error e = DecodeText(value, "id", s.BackupID)) return e;
    } else if (AsciiEqualFold(name, "status")) {
      if (Error e = DecodeText(value, "status", s.Status)) return e;
    } else if (AsciiEqualFold(name, "finished_at")) {
      // A null time leaves FinishedAt at its default and the offset at zero.
      if (value.is_null()) continue;
      std::string text;
      if (Error e = DecodeText(value, "finished_at", text)) return e;
      auto [parsed, err] = ParseRFC3339(text);
      if (err) return err;
      s.FinishedAt = parsed.first;
      s.finished_at_offset = parsed.second;
    }
  }
  return s;
}

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  // Fails when fewer than n characters remain, so callers need no length check before each field.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string FormatTimeWithOffset(const Time& t, int32_t offset_seconds) {
  // Shifting the instant by the offset before taking UTC fields gives the wall clock in that zone:
  // 13:03:07Z with an offset of 3600 prints as 14:03:07.
  Civil c = t.Add(std::chrono::seconds(offset_seconds)).UTC().ToCivil();
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  std::string out = buf;
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    char frac[16];
    // Nine digits are formatted and the trailing zeros trimmed, so 123456700 ns becomes
    // ".1234567"; a zero fraction writes nothing.
    std::snprintf(frac, sizeof(frac), ".%09d", ns);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (offset_seconds == 0) return out + "Z";
  // Only hours and minutes are written; any leftover seconds of the offset are dropped.
  int32_t off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  std::snprintf(buf, sizeof(buf), "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600,
                (off % 3600) / 60);
  return out + buf;
}

Result<std::pair<Time, int32_t>> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error::New("parsing time \"" + std::string(s) + "\" as RFC 3339: cannot parse");
  };
  int year, month, day, hour, minute, second;
  // The fixed layout YYYY-MM-DDTHH:MM:SS fills the first 19 characters; at least 20 are required
  // because a zone marker must follow.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t at = 19;
  int64_t nsec = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    size_t start = at;
    int64_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Only the first nine fractional digits count; further digits are consumed but ignored, so
      // the value is truncated, not rounded.
      if (at - start < 9) nsec += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return bad();
  }
  int32_t offset = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, &oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // Example: "+01:00" gives 3600 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return bad();
  }
  if (at != s.size()) return bad();
  Time utc = Time::FromCivil(year, month, day, hour, minute, second, nsec, true);
  // The wall time is read as UTC and the offset subtracted: 14:03:07+01:00 becomes 13:03:07 UTC,
  // returned with offset 3600.
  return std::make_pair(utc.Add(-std::chrono::seconds(offset)), offset);
}

std::string EncodeStatuses(const Statuses& s, bool indent) {
  std::string out;
  const char* nl = indent ? "\n" : "";
  auto pad = [&](int level) {
    if (indent) out.append(static_cast<size_t>(level) * 2, ' ');
  };
  const char* colon = indent ? ": " : ":";
  out += "{";
  out += nl;
  pad(1);
  out += "\"backups\"";
  out += colon;
  if (s.Data.empty()) {
    out += "[]";
  } else {
    out += "[";
    out += nl;
    for (size_t i = 0; i < s.Data.size(); ++i) {
      const Status& e = s.Data[i];
      pad(2);
      out += "{";
      out += nl;
      pad(3);
      out += "\"id\"";
      out += colon;
      sinkkit::AppendJsonString(out, e.BackupID);
      out += ",";
      out += nl;
      pad(3);
      out += "\"finished_at\"";
      out += colon;
      sinkkit::AppendJsonString(out, FormatTimeWithOffset(e.FinishedAt, e.finished_at_offset));
      out += ",";
      out += nl;
      pad(3);
      out += "\"status\"";
      out += colon;
      sinkkit::AppendJsonString(out, e.Status);
      out += nl;
      pad(2);
      out += "}";
      // No comma after the last entry, so the output stays valid JSON.
      if (i + 1 < s.Data.size()) out += ",";
      out += nl;
    }
    pad(1);
    out += "]";
  }
  out += nl;
  out += "}";
  return out;
}

Result<Statuses> DecodeStatuses(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New("invalid character in backup history JSON");
  Statuses out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) {
    return Error::New("json: cannot unmarshal " + std::string(doc.type_name()) +
                      " into the backup history");
  }
  for (const auto& [name, value] : doc.items()) {
    if (!AsciiEqualFold(name, "backups") || value.is_null()) continue;
    if (!value.is_array()) {
      return Error::New("json: cannot unmarshal " + std::string(value.type_name()) +
                        " into field backups of type list");
    }
    // Each non-null backups member replaces what an earlier one read, so only the last list
    // counts.
    out.Data.clear();
    for (const auto& item : value) {
      auto [st, err] = DecodeStatus(item);
      if (err) return err;
      out.Data.push_back(std::move(st));
    }
  }
  return out;
}

}  // namespace strova::jsonfields
