/*
 * Tests the control-database self-check against the built-in definitions and against small
 * hand-made tables and records. StringWriter captures the diagnostic lines, so each test can
 * assert both the returned error text and what was written; the exit on mismatch is checked with a
 * death test.
 */
#include "controldb/controldb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace strova::controldb {
namespace {

// Appends every write to text and reports the whole input as written, so a write is never short.
class StringWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view p) override {
    text += p;
    return p.size();
  }
  std::string text;
};

// Backing arrays for the list members; kAB and kBA hold the same names in another order.
constexpr std::string_view kAB[] = {"a", "b"};
constexpr std::string_view kBA[] = {"b", "a"};
constexpr std::string_view kA[] = {"a"};

TEST(ControlDbTest, BuiltInDefinitionsPassSilently) {
  StringWriter diag;
  EXPECT_FALSE(CheckModels(diag));
  EXPECT_EQ(diag.text, "");
}

TEST(ControlDbTest, TableComparison) {
  using models::TableDescription;
  struct Case {
    TableDescription t1, t2;
    // An empty want means the two tables must match; otherwise it is the exact error text. Each
    // TableDescription reads as {name, columns, partition key, sort key}, as the expected messages
    // show.
    const char* want;
  } cases[] = {
      {{"x", kAB, kA, {}}, {"y", kAB, kA, {}}, ""},
      {{"x", kAB, kA, kA}, {"y", kAB, kA, kA}, ""},
      // Same names in another order differ.
      {{"x", kAB, kA, {}}, {"y", kBA, kA, {}}, "x and y column sets differ"},
      {{"x", kAB, kA, {}}, {"y", kA, kA, {}}, "x and y column sets differ"},
      {{"x", kAB, kAB, {}}, {"y", kAB, kBA, {}}, "x and y partition keys differ"},
      // No sort key equals only another empty list.
      {{"x", kAB, kA, {}}, {"y", kAB, kA, kA}, "x and y sort keys differ"},
      {{"x", kAB, kA, kAB}, {"y", kAB, kA, kBA}, "x and y sort keys differ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckModelsAreIdentical(c.t1, c.t2).Text(), c.want);
  }
  EXPECT_FALSE(CheckModelsAreIdentical(models::Assets, models::DeletedAssets));
  EXPECT_EQ(CheckModelsAreIdentical(models::Assets, models::Tenants).Text(),
            "assets and tenants column sets differ");
}

TEST(ControlDbTest, AssertStopsTheProcessOnMismatch) {
  models::TableDescription t1{"x", kAB, kA, {}}, t2{"y", kAB, kA, kA};
  // The death test matches the pattern against what the child wrote to standard error, which is
  // the time-stamped message.
  EXPECT_EXIT(assertModelsAreIdentical(t1, t2), ::testing::ExitedWithCode(1),
              "x and y sort keys differ");
}

TEST(ControlDbTest, RecordComparison) {
  using models::FieldInfo;
  // kNameInt changes only the type of the first field, kOtherName only its name, and kShort drops
  // the second field.
  static constexpr FieldInfo kNameText[] = {{"Name", "std::string", &typeid(std::string)},
                                            {"Size", "int64_t", &typeid(int64_t)}};
  static constexpr FieldInfo kNameInt[] = {{"Name", "int32_t", &typeid(int32_t)},
                                           {"Size", "int64_t", &typeid(int64_t)}};
  static constexpr FieldInfo kOtherName[] = {{"Title", "std::string", &typeid(std::string)},
                                             {"Size", "int64_t", &typeid(int64_t)}};
  static constexpr FieldInfo kShort[] = {{"Name", "std::string", &typeid(std::string)}};
  models::RecordType text{"A", true, kNameText}, integer{"B", true, kNameInt},
      other{"C", true, kOtherName}, shorter{"D", true, kShort};

  StringWriter diag;
  EXPECT_FALSE(compareStructFields(text, text, diag));
  EXPECT_EQ(compareStructFields(text, integer, diag).Text(),
            "fields do not match: Name (std::string) vs Name (int32_t)");
  EXPECT_EQ(compareStructFields(text, other, diag).Text(),
            "fields do not match: Name (std::string) vs Title (std::string)");
  // Name or type mismatches with equal field counts write no diagnostic lines.
  EXPECT_EQ(diag.text, "");

  EXPECT_EQ(compareStructFields(text, shorter, diag).Text(),
            "structs do not match in kind or number of fields");
  // Three stamped lines, one per flag: both are records, and only the count differs.
  EXPECT_THAT(diag.text, ::testing::MatchesRegex(
                             "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} checking, false\n"
                             "[0-9/]{10} [0-9:]{8} checking, false\n"
                             "[0-9/]{10} [0-9:]{8} checking, true\n"));

  EXPECT_FALSE(compareStructFields(models::kAssetsStructType, models::kDeletedAssetsStructType, diag));
}

TEST(ControlDbTest, AssetRecordsFollowTheColumns) {
  const auto& fields = models::kAssetsStructType.fields;
  ASSERT_EQ(fields.size(), models::Assets.Columns.size());
  // Each field is its column in CamelCase, "Id" for "_id".
  for (size_t i = 0; i < fields.size(); i++) {
    std::string camel;
    bool upper = true;
    // Each underscore is dropped and capitalises the next letter, so "_id" becomes "Id" and
    // "asset_name" would become "AssetName"; the upper-casing shift assumes lower-case ASCII
    // letters.
    for (char ch : models::Assets.Columns[i]) {
      if (ch == '_') {
        upper = true;
        continue;
      }
      camel += upper ? static_cast<char>(ch - 'a' + 'A') : ch;
      upper = false;
    }
    EXPECT_EQ(fields[i].Name, camel);
  }
}

}  // namespace
}  // namespace strova::controldb
