/*
 * Writes compact JSON. AppendJsonString copies runs of plain bytes in a single append and escapes
 * the rest. JsonWriter keeps one flag per open container to decide where commas go.
 */
#include "sinkkit/json_writer.h"

#include "core/text.h"
#include "core/utf8.h"

namespace strova::sinkkit {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // start marks the first byte not yet copied, so plain runs are appended whole.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Printable ASCII other than quote, backslash, '<', '>' and '&' needs no escape.
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        i++;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      i++;
      start = i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      i += d.size;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  // Appends the trailing run of plain bytes.
  out.append(s.substr(start));
  out += '"';
}

void JsonWriter::BeforeValue() {
  // The value that follows a key takes no comma, since Key already placed one if needed.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level the stack is empty, so no comma is ever added there.
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_element_.push_back(false);
}

// The closing brace needs no comma handling; it pops the flag pushed by the matching BeginObject.
void JsonWriter::EndObject() {
  out_ += '}';
  has_element_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_element_.push_back(false);
}

void JsonWriter::EndArray() {
  out_ += ']';
  has_element_.pop_back();
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::Float(double v, int bits) {
  BeforeValue();
  out_ += FormatFloatJSON(v, bits);
}

}  // namespace strova::sinkkit
