/*
 * Drives TestEnv only through its agent::Env record. It checks the volume listing, snapshot reads,
 * where tree databases are placed, in-memory secrets and the empty registry. It then checks a
 * scripted snapshot failure, a listing failure and the test clock.
 */
#include "testsupport/env/test_env.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "filesystem/volumes.h"
#include "testsupport/files.h"
#include "testsupport/read_all.h"
#include "tree/default_exclusions.h"

namespace strova::testsupport {
namespace {

// Returns the error text instead of failing, so a wrong read shows up in the caller's comparison;
// a successful read is closed and the close checked.
std::string ReadThrough(filesystem::FilesystemReader& reader, std::string_view path) {
  auto [file, err] = reader.ReadFile(path);
  if (err) return "error: " + err.Text();
  std::string out = ReadAll(*file);
  EXPECT_FALSE(file->Close());
  return out;
}

// Everything a backup reaches comes from the one record.
TEST(TestEnvTest, BackupShapedSetUp) {
  TestEnv t;
  const std::string a = t.AddVolume();
  const std::string b = t.AddVolume("guid-b");
  filesystem::Win32_Volume usb;
  usb.Mountpoint = t.root() + "/usb/";
  usb.FileSystem = "ext4";
  // This drive type keeps the record off the eligible list, which the size check of two below
  // relies on.
  usb.DriveType = 2;
  t.AddRawVolume(usb);
  WriteFile(a + "a.txt", "first");
  WriteFile(b + "b.txt", "second");
  const agent::Env& env = t.env();

  auto [volumes, err] = filesystem::GetVolumes(env.Volumes);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].Mountpoint, a);
  EXPECT_EQ(volumes[1].Mountpoint, b);
  EXPECT_EQ(volumes[1].GUID, "guid-b");
  // The first volume was given a made-up GUID, which must differ from the given one.
  EXPECT_NE(volumes[0].GUID, volumes[1].GUID);

  // A snapshot reader reads the volume's folder; closing it releases everything.
  for (const auto& [mount, name, want] : {std::tuple{a, "\\a.txt", "first"}, std::tuple{b, "\\b.txt", "second"}}) {
    // Each reader must report its own mount point as the last snapshot volume, and paths inside it
    // start with a backslash from the volume root.
    auto [reader, rerr] = env.OpenSnapshotReader(mount);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(ReadThrough(*reader, name), want);
    EXPECT_EQ(t.Snapshots().LastVolume(), mount);
    EXPECT_FALSE(reader->Close());
  }
  // Zero live references shows that each Close released its snapshot.
  EXPECT_EQ(t.Snapshots().LiveReferences(), 0);

  // The tree database lives in the volume's folder.
  auto [db, derr] = env.open_tree_database(a, {});
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_FALSE(db->Close());
  // The database file is expected at "<mount point>.strova/tracking.sqlite".
  EXPECT_TRUE(std::filesystem::is_regular_file(a + ".strova/tracking.sqlite"));

  // Secrets stay in memory, where the test can see them.
  ASSERT_FALSE(env.secrets->SetSecret(Background(), "name", "value"));
  EXPECT_EQ(t.secrets().Contents().at("name"), "value");

  // The registry is empty: the default exclusions are the built-in ones.
  auto [exclusions, xerr] = tree::GetDefaultVolumeExclusions(env.registry_root);
  EXPECT_FALSE(xerr) << xerr.Text();
  EXPECT_EQ(exclusions, tree::BuiltInVolumeExclusions());
}

TEST(TestEnvTest, ScriptedFailuresAndClock) {
  FakeVssPlatform::Script script;
  script.create = 0x80070005;  // access denied
  TestEnv t(script);
  const std::string vol = t.AddVolume();
  auto [reader, err] = t.env().OpenSnapshotReader(vol);
  // The scripted create failure makes the open fail and yield no reader.
  EXPECT_TRUE(err);
  EXPECT_FALSE(reader);

  t.FailVolumeListing(Error::New("listing failed"));
  EXPECT_EQ(filesystem::GetVolumes(t.env().Volumes).err.Text(), "listing failed");
  // An empty Error restores the listing, so the one added volume comes back.
  t.FailVolumeListing(Error());
  EXPECT_EQ(filesystem::GetVolumes(t.env().Volumes).value.size(), 1u);

  const Time start = t.env().now();
  t.Advance(std::chrono::minutes(5));
  // Advance moves the same clock that env().now reads.
  EXPECT_EQ(t.env().now(), start.Add(std::chrono::minutes(5)));
  t.SetNow(Time::Unix(1700000000));
  EXPECT_EQ(t.env().now(), Time::Unix(1700000000));
}

}  // namespace
}  // namespace strova::testsupport
