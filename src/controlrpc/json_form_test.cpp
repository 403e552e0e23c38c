/*
 * Tests the JSON form of policies and agent information: the exact bytes written, members left out
 * when empty, reading stored text back under the name, duplicate, null and type rules, and the
 * change hashes computed over the written form. Policy builds a message from plain values; Json
 * writes an AgentInfo through an unqualified WriteJson call, as generic callers do.
 */
#include "controlrpc/json_form.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sinkkit/compute_hash.h"

namespace {

using controlrpc::AgentInfo;
using controlrpc::BackupPolicy;

// The defaults give empty values, which the writer leaves out, so a case only names the fields it
// needs.
BackupPolicy Policy(std::string schedule, std::vector<std::string> inclusions = {},
                    std::vector<std::string> exclusions = {}, bool system_state = false,
                    std::string throttling = "") {
  BackupPolicy p;
  p.set_schedule(std::move(schedule));
  for (auto& s : inclusions) p.add_inclusions(s);
  for (auto& s : exclusions) p.add_exclusions(s);
  p.set_include_system_state(system_state);
  p.set_throttling(std::move(throttling));
  return p;
}

std::string Json(const AgentInfo& info) {
  strova::sinkkit::JsonWriter w;
  WriteJson(w, info);  // found by argument-dependent lookup
  return w.Take();
}

TEST(PolicyJson, WritesDeclarationOrderAndLeavesOutEmptyValues) {
  struct Case {
    const char* name;
    BackupPolicy policy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty policy", Policy(""), "{}"},
      {"only a schedule, escaped", Policy(R"({"days":"<mon>&"})"),
       R"({"schedule":"{\"days\":\"\u003cmon\u003e\u0026\"}"})"},
      {"every member", Policy("s", {"\\a", "\\b"}, {"\\c"}, true, "t"),
       R"({"schedule":"s","inclusions":["\\a","\\b"],"exclusions":["\\c"],)"
       R"("include_system_state":true,"throttling":"t"})"},
      {"a list of one empty text is not empty", Policy("", {""}), R"({"inclusions":[""]})"},
      {"line separators and invalid bytes", Policy("a\u2028b\xff"),
       R"({"schedule":"a\u2028b\ufffd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controlrpc::PolicyToJson(c.policy), c.want);
  }
}

TEST(AgentInfoJson, WritesDeclarationOrderAndLeavesOutEmptyValues) {
  // With every field empty, only the braces remain.
  EXPECT_EQ(Json(AgentInfo()), "{}");

  AgentInfo info;
  info.set_hostname("host");
  info.set_agent_version("1.0.20");
  info.set_os_version("Debian GNU/Linux 12 (bookworm)");
  info.set_public_key("-----BEGIN RSA PUBLIC KEY-----\nAB==\n");
  info.set_has_customer_managed_key(true);
  info.set_address(R"([{"mac":"00:11","ip":"10.0.0.1/8"}])");
  info.set_timezone("CET (UTC +1:0)");
  info.set_volumes("null");
  // The largest int64 is written as a bare number, not as the quoted string of protobuf's own JSON
  // mapping.
  info.set_throttling_target(INT64_MAX);
  EXPECT_EQ(Json(info),
            R"j({"hostname":"host","agent_version":"1.0.20",)j"
            R"j("os_version":"Debian GNU/Linux 12 (bookworm)",)j"
            R"j("public_key":"-----BEGIN RSA PUBLIC KEY-----\nAB==\n",)j"
            R"j("has_customer_managed_key":true,)j"
            R"j("address":"[{\"mac\":\"00:11\",\"ip\":\"10.0.0.1/8\"}]",)j"
            R"j("timezone":"CET (UTC +1:0)","volumes":"null",)j"
            R"j("throttling_target":9223372036854775807})j");

  AgentInfo negative;
  negative.set_throttling_target(-5);
  // false is left out, but -5 is not 0, so it is written.
  negative.set_has_customer_managed_key(false);
  EXPECT_EQ(Json(negative), R"({"throttling_target":-5})");
}

TEST(PolicyJson, ReadsStoredText) {
  struct Case {
    const char* text;
    std::optional<BackupPolicy> want;  // nullopt: not a policy
  };
  // Names match exactly first and otherwise by case folding: LONG S folds to 's', but dotless i
  // does not reach 'i', so that member is ignored. Escapes in a name are resolved before matching.
  // Members of other names may hold any nesting. A later true/false pair leaves false, which
  // equals the empty policy.
  const std::vector<Case> cases = {
      {"null", Policy("")},
      {"{}", Policy("")},
      {" {\"schedule\" : \"s\" } ", Policy("s")},
      {R"({"schedule":"s","inclusions":["\\a","\\b"],"exclusions":["\\c"],)"
       R"("include_system_state":true,"throttling":"t"})",
       Policy("s", {"\\a", "\\b"}, {"\\c"}, true, "t")},
      // Names: exact, else without regard to case; unknown members ignored.
      {R"({"Schedule":"a","INCLUSIONS":["x"],"Include_System_State":true})",
       Policy("a", {"x"}, {}, true)},
      {"{\"\xC5\xBF" "chedule\":\"a\"}", Policy("a")},  // LONG S folds to s
      {"{\"\xC4\xB1nclusions\":[\"a\"]}", Policy("")},  // dotless i does not
      {R"({"sched\u0075le":"esc"})", Policy("esc")},
      {R"({"other":{"x":[1,{"y":null}],"z":"s"},"n":5.5,"b":false,"schedule":"s"})", Policy("s")},
      // Later duplicates win, whatever their case.
      {R"({"SCHEDULE":"a","schedule":"b"})", Policy("b")},
      {R"({"schedule":"b","SCHEDULE":"a"})", Policy("a")},
      {R"({"inclusions":["a","b"],"Inclusions":["c"]})", Policy("", {"c"})},
      {R"({"include_system_state":true,"include_system_state":false})", Policy("")},
      // null leaves a text or boolean as it is, empties a list, and is an
      // empty text inside a list.
      {R"({"schedule":"a","schedule":null,"include_system_state":null})", Policy("a")},
      {R"({"inclusions":["a"],"inclusions":null})", Policy("")},
      {R"({"inclusions":["a",null]})", Policy("", {"a", ""})},
      // Wrong types.
      {R"({"schedule":1})", std::nullopt},
      {R"({"schedule":true})", std::nullopt},
      {R"({"schedule":["a"]})", std::nullopt},
      {R"({"throttling":{}})", std::nullopt},
      {R"({"inclusions":"a"})", std::nullopt},
      {R"({"inclusions":[1]})", std::nullopt},
      {R"({"exclusions":[["a"]]})", std::nullopt},
      {R"({"exclusions":[{}]})", std::nullopt},
      {R"({"include_system_state":"true"})", std::nullopt},
      {R"({"include_system_state":1})", std::nullopt},
      {"[]", std::nullopt},
      {R"("policy")", std::nullopt},
      {"5", std::nullopt},
      {"true", std::nullopt},
      // Not JSON.
      {"", std::nullopt},
      {"{", std::nullopt},
      {R"({"schedule":"a"} x)", std::nullopt},
      {"{'schedule':'a'}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [policy, err] = controlrpc::ParsePolicyJson(c.text);
    // For the error cases only the presence of an error is checked, not its text.
    if (!c.want) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // MessageDifferencer compares field by field, so an empty list and an unset list are equal.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(policy, *c.want))
        << policy.ShortDebugString();
  }
}

// The change hashes find WriteJson by argument-dependent lookup.
TEST(PolicyJson, ChangeHashesOfAbsentAndEmptyValues) {
  // An absent policy hashes differently from an empty one. The empty policy and the empty
  // AgentInfo both write {}, so their hashes are equal.
  EXPECT_EQ(strova::sinkkit::ComputeHash<BackupPolicy>(nullptr).value,
            "37a6259cc0c1dae299a7866489dff0bd");
  BackupPolicy empty;
  EXPECT_EQ(strova::sinkkit::ComputeHash(&empty).value, "99914b932bd37a50b983c5e7c90ae93b");
  AgentInfo info;
  EXPECT_EQ(strova::sinkkit::ComputeHash(&info).value, "99914b932bd37a50b983c5e7c90ae93b");
  info.set_throttling_target(1);
  // The hash is Md5Hex of exactly the written text.
  EXPECT_EQ(strova::sinkkit::ComputeHash(&info).value,
            strova::sinkkit::Md5Hex(R"({"throttling_target":1})"));
}

TEST(PolicyJson, WrittenFormReadsBack) {
  // Every field holds characters that need escaping, or a list of one empty text, so the round
  // trip exercises both writer and reader on their edges.
  auto p = Policy("{\"<\":\"&\"}\u2028", {"\\a\"b", "\\c\\d"}, {""}, true, "[]");
  auto [back, err] = controlrpc::ParsePolicyJson(controlrpc::PolicyToJson(p));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, p));
}

}  // namespace
