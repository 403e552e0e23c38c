/*
 * Pins change hashes to known digests and shows that the hashed text is compact JSON with
 * escaping.
 */
#include "sinkkit/compute_hash.h"

#include <gtest/gtest.h>

namespace strova::sinkkit {
namespace {

// Declared in this namespace, like its WriteJson, so ComputeHash finds the writer by
// argument-dependent lookup.
struct Policy {
  std::string schedule;
  bool include_system_state = false;
};

// Written as a message is: empty members left out.
void WriteJson(JsonWriter& w, const Policy& p) {
  w.BeginObject();
  if (!p.schedule.empty()) {
    w.Key("schedule");
    w.String(p.schedule);
  }
  if (p.include_system_state) {
    w.Key("include_system_state");
    w.Bool(true);
  }
  w.EndObject();
}

TEST(ComputeHashTest, Anchors) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("null"), "37a6259cc0c1dae299a7866489dff0bd");

  // A typed null pointer lets T be deduced as Policy; a bare nullptr could not be.
  const Policy* none = nullptr;
  auto absent = ComputeHash(none);
  EXPECT_FALSE(absent.err);
  EXPECT_EQ(absent.value, "37a6259cc0c1dae299a7866489dff0bd");

  Policy empty;
  EXPECT_EQ(ComputeHash(&empty).value, "99914b932bd37a50b983c5e7c90ae93b");
}

TEST(ComputeHashTest, HashesEscapedCompactJson) {
  // The expected text has no spaces, members in WriteJson's order, and '<' written as a Unicode
  // escape.
  Policy p{"a<b", true};
  EXPECT_EQ(ComputeHash(&p).value,
            Md5Hex("{\"schedule\":\"a\\u003cb\",\"include_system_state\":true}"));
}

}  // namespace
}  // namespace strova::sinkkit
