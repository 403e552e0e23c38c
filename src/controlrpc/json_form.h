// The JSON form of BackupPolicy and AgentInfo: the stored policy and the
// policy and agent-information change hashes are computed over it, and the
// control service reproduces it, so every byte counts.
//
// One compact object; members in field declaration order under the schema's
// snake-case field names; empty values (empty text, empty list, false, 0)
// left out; the escaping of sinkkit::JsonWriter. This is not protobuf's JSON
// mapping (camel-case names, int64 as strings), which must not be used here.
//
// WriteJson lives in namespace controlrpc so that generic callers such as
// sinkkit::ComputeHash find it by argument-dependent lookup.
#pragma once

#include <string>
#include <string_view>

#include "controlrpc/control.pb.h"
#include "core/result.h"
#include "sinkkit/json_writer.h"

namespace controlrpc {

void WriteJson(strova::sinkkit::JsonWriter& w, const BackupPolicy& policy);
void WriteJson(strova::sinkkit::JsonWriter& w, const AgentInfo& info);

// The compact JSON text of a policy, as it is stored in the settings.
std::string PolicyToJson(const BackupPolicy& policy);

// Reads a policy back from its stored JSON text. A member name matches a
// field exactly or, failing that, without regard to case; other members are
// ignored; when a member appears twice the later one wins; a JSON null member
// leaves its field empty; the text null is a policy with every field empty.
// Text that is not JSON, a top-level value that is not an object, and a
// member of the wrong type are errors (the caller decides what they mean).
strova::Result<BackupPolicy> ParsePolicyJson(std::string_view text);

}  // namespace controlrpc
