/*
 * Checks the host information helpers: which interfaces are reported and how their addresses
 * print, the time zone text, the product rename from build 22000, and GetAgentInfo as a whole. The
 * fixture's host source reads its volume and interface lists from fixture members at each call, so
 * a test can change them before building. Secrets hold a test key and a provider encryption key,
 * and ThrottleOnly supplies only the transfer limit. Failure cases copy the host source and
 * replace one function to check the step text of each error.
 */
#include "agent/tasks/host_info.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <limits>

#include <gtest/gtest.h>

#include "core/version.h"
#include "filesystem/volumes.h"
#include "sinkkit/compute_hash.h"
#include "controlrpc/json_form.h"
#include "testsupport/fakes/memory_secret_provider.h"
#include "testsupport/peer/peer_fixture.h"

namespace strova::helpers {
namespace {

using platform::hostinfo::Interface;
using platform::hostinfo::InterfaceAddress;

// The family is chosen by the presence of ':'; the prefix flag is what SelectAddresses checks, and
// the length is set but not checked there.
InterfaceAddress Addr(const char* text, bool prefix = true) {
  InterfaceAddress a;
  a.family = std::string_view(text).find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
  EXPECT_EQ(::inet_pton(a.family, text, a.bytes.data()), 1) << text;
  a.has_prefix = prefix;
  a.prefix_length = prefix ? 24 : 0;
  return a;
}

Interface Itf(int index, const char* name, bool up, bool loopback, std::string mac,
                std::vector<InterfaceAddress> addresses) {
  Interface i;
  i.index = index;
  i.name = name;
  i.up = up;
  i.loopback = loopback;
  i.hardware_address = std::move(mac);
  i.addresses = std::move(addresses);
  return i;
}

// Six raw bytes with an explicit length, because the first byte is zero and would end a plain C
// string.
const std::string kMac("\x00\x1a\x2b\x3c\x4d\x5e", 6);

// A connector whose only job here is the transfer limit.
class ThrottleOnly : public ServiceConnector {
 public:
  Result<std::unique_ptr<AgentVersionClient>> CreateAgentVersionClient(const std::string&) override {
    return Error::New("unused");
  }
  Result<std::unique_ptr<CommanderClient>> CreateCommanderClient(const std::string&) override {
    return Error::New("unused");
  }
  Result<std::unique_ptr<RegistrationClient>> CreateRegistrationClient(const std::string&) override {
    return Error::New("unused");
  }
  Result<std::unique_ptr<StorageClient>> CreateStorageClient(const std::string&) override {
    return Error::New("unused");
  }
  int64_t GetActiveThrottle() override { return limit; }
  int64_t limit = std::numeric_limits<int64_t>::max();
};

using testsupport::AgentKey;

class HostInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Volumes and interfaces capture `this` and copy the current members at each call; CET at 3600
    // seconds gives "CET (UTC +1:0)".
    host_ = HostSource{
        .Volumes = [this] { return Result<std::vector<filesystem::Win32_Volume>>(volumes_); },
        .host_name = [] { return Result<std::string>("build-7"); },
        .ProductName = [] { return Result<std::string>("Debian GNU/Linux 12 (bookworm)"); },
        .build_number = [] { return uint32_t{0}; },
        .interfaces = [this] { return Result<std::vector<Interface>>(interfaces_); },
        .time_zone = [] { return platform::hostinfo::TimeZone{"CET", 3600}; },
    };
    provider_ = std::make_shared<testsupport::MemorySecretProvider>();
    secrets_ = std::make_unique<data::AgentSecrets>(provider_);
    ASSERT_FALSE(provider_->SetSecret(Background(), data::kPrivateKeySecret,
                                      security::EncodeRsaPrivateKey(AgentKey())));
    ASSERT_FALSE(secrets_->SetStrovaEncryptionKey("provider-key"));
  }

  std::vector<Interface> interfaces_ = {
      Itf(2, "eth0", true, false, kMac, {Addr("192.0.2.10"), Addr("2001:db8::1")})};
  // A total of 1 << 30 is written as 1073741824 in the expected volume JSON.
  std::vector<filesystem::Win32_Volume> volumes_ = {
      {"guid-1", "/dev/sda1", "/srv/data/", filesystem::DriveTypeFixed, "ext4", 1 << 30, 4096, 0, {1, 2, 3}}};
  HostSource host_;
  std::shared_ptr<testsupport::MemorySecretProvider> provider_;
  std::unique_ptr<data::AgentSecrets> secrets_;
  ThrottleOnly connector_;
};

TEST(AddressInfo, SelectsQualifyingInterfaces) {
  struct Case {
    const char* name;
    std::vector<Interface> interfaces;
    std::string want;
  } cases[] = {
      {"only loopback and down adapters",
       {Itf(1, "lo", true, true, kMac, {Addr("127.0.0.1")}),
        Itf(2, "eth0", false, false, kMac, {Addr("192.0.2.1")})},
       "[]"},
      {"no hardware address (a tunnel)",
       {Itf(3, "tun0", true, false, "", {Addr("10.8.0.2")})},
       "[]"},
      {"up with a hardware address but no unicast address",
       {Itf(2, "eth0", true, false, kMac, {Addr("192.0.2.1", false)})},
       "[]"},
      {"two IPv4 and one IPv6 in the platform's order",
       {Itf(2, "eth0", true, false, kMac, {Addr("192.0.2.1"), Addr("198.51.100.7"), Addr("fe80::1:0:0:0:ab")})},
       R"([{"mac":"00:1a:2b:3c:4d:5e","ip":["192.0.2.1","198.51.100.7","fe80:0:0:1::ab"]}])"},
      {"IPv6 in RFC 5952 form",
       {Itf(2, "eth0", true, false, kMac, {Addr("2001:0DB8:0000:0000:0001:0000:0000:0001"),
                       Addr("2001:db8:0:1:1:1:1:1"), Addr("::ffff:192.0.2.5")})},
       R"([{"mac":"00:1a:2b:3c:4d:5e","ip":["2001:db8::1:0:0:1","2001:db8:0:1:1:1:1:1","::ffff:192.0.2.5"]}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressesJson(SelectAddresses(c.interfaces)), c.want) << c.name;
  }
}

// 19800 is 5 h 30 min and 20700 is 5 h 45 min; the negative cases show truncation toward zero in
// both parts.
TEST(TimeZoneText, FormatsOffsets) {
  struct Case {
    int64_t offset;
    const char* want;
  } cases[] = {{3600, "Z (UTC +1:0)"},   {0, "Z (UTC +0:0)"},
               {19800, "Z (UTC +5:30)"}, {-12600, "Z (UTC -3:-30)"},
               {-36000, "Z (UTC -10:0)"}, {20700, "Z (UTC +5:45)"}};
  for (const auto& c : cases) EXPECT_EQ(FormatTimeZone("Z", c.offset), c.want) << c.offset;
}

// Build 22000 is the first renamed one; 19045 and a non-Windows name are left alone.
TEST(OSVersion, Windows11FromBuild22000) {
  struct Case {
    const char* name;
    uint32_t build;
    const char* want;
  } cases[] = {
      {"Windows 10 Pro", 22000, "Windows 11 Pro"},
      {"Windows 10 Enterprise", 22631, "Windows 11 Enterprise"},
      {"Windows 10 Pro", 19045, "Windows 10 Pro"},
      {"Debian GNU/Linux 12 (bookworm)", 0, "Debian GNU/Linux 12 (bookworm)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductNameForBuild(c.name, c.build), c.want) << c.name;
}

TEST_F(HostInfoTest, BuildsTheWholeMessage) {
  auto [info, err] = GetAgentInfo(*secrets_, connector_, host_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(info.hostname(), "build-7");
  EXPECT_EQ(info.agent_version(), kAgentVersion);
  EXPECT_EQ(info.os_version(), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.public_key(), security::EncodeRsaPublicKey(AgentKey().Public()));
  // The public key is in PEM form with the RSA public key header.
  EXPECT_EQ(info.public_key().rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  // Only the provider key is stored, so the customer-managed flag is false.
  EXPECT_FALSE(info.has_customer_managed_key());
  EXPECT_EQ(info.address(), R"([{"mac":"00:1a:2b:3c:4d:5e","ip":["192.0.2.10","2001:db8::1"]}])");
  EXPECT_EQ(info.timezone(), "CET (UTC +1:0)");
  EXPECT_EQ(info.volumes(),
            R"([{"mountpoint":"/srv/data/","filesystem":"ext4","device":"/dev/sda1",)"
            R"("guid":"guid-1","total":1073741824,"block":4096}])");
  // ThrottleOnly starts at the int64 maximum, which is sent unchanged.
  EXPECT_EQ(info.throttling_target(), std::numeric_limits<int64_t>::max());
}

// Two builds from the same state must give the same hash and the same bytes; a new limit (1 << 20
// = 1048576) must change the hash.
TEST_F(HostInfoTest, HashIsStableAndFollowsTheTransferLimit) {
  auto first = GetAgentInfo(*secrets_, connector_, host_);
  auto second = GetAgentInfo(*secrets_, connector_, host_);
  ASSERT_FALSE(first.err) << first.err.Text();
  ASSERT_FALSE(second.err);
  auto h1 = sinkkit::ComputeHash(&first.value);
  auto h2 = sinkkit::ComputeHash(&second.value);
  EXPECT_EQ(h1.value, h2.value);
  EXPECT_EQ(first.value.SerializeAsString(), second.value.SerializeAsString());

  connector_.limit = 1 << 20;  // a throttling window starts
  auto third = GetAgentInfo(*secrets_, connector_, host_);
  ASSERT_FALSE(third.err);
  EXPECT_NE(sinkkit::ComputeHash(&third.value).value, h1.value);
}

TEST_F(HostInfoTest, CustomerKeyWins) {
  // With a customer key stored as well, the flag reports customer-managed.
  ASSERT_FALSE(secrets_->SetCustomerEncryptionKey("customer-key"));
  auto [info, err] = GetAgentInfo(*secrets_, connector_, host_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(info.has_customer_managed_key());
}

TEST_F(HostInfoTest, NoEligibleVolumeIsNull) {
  // An empty volume list is written as null instead of an empty array.
  volumes_.clear();
  auto [info, err] = GetAgentInfo(*secrets_, connector_, host_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(info.volumes(), "null");
}

// Each case breaks one fact source; the error is the step text from GetAgentInfo followed by any
// text from the helper, and the message stays empty.
TEST_F(HostInfoTest, FailuresNameTheirStep) {
  struct Case {
    const char* want;
    std::function<void(HostSource&)> arrange;
  } cases[] = {
      {"failed to get host name - no name",
       [](HostSource& h) { h.host_name = [] { return Result<std::string>(Error::New("no name")); }; }},
      {"failed to get host os version - no os-release",
       [](HostSource& h) {
         h.ProductName = [] { return Result<std::string>(Error::New("no os-release")); };
       }},
      {"failed to get host address information - failed to get network interfaces - netlink",
       [](HostSource& h) {
         h.interfaces = [] { return Result<std::vector<Interface>>(Error::New("netlink")); };
       }},
      {"failed to get host volume information - failed to get volume information - mounts",
       [](HostSource& h) {
         h.Volumes = [] {
           return Result<std::vector<filesystem::Win32_Volume>>(Error::New("mounts"));
         };
       }},
  };
  for (const auto& c : cases) {
    // A copy, so the replaced function affects only this case and not host_.
    HostSource host = host_;
    c.arrange(host);
    auto [info, err] = GetAgentInfo(*secrets_, connector_, host);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(info.hostname(), "");
  }
}

TEST_F(HostInfoTest, MissingEncryptionKeyFailsTheFlag) {
  // The flag step reads the encryption key, so deleting it fails that step after all host facts
  // have succeeded.
  ASSERT_FALSE(secrets_->DeleteStrovaEncryptionKey());
  auto [info, err] = GetAgentInfo(*secrets_, connector_, host_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to get customer manged key flag - ", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace strova::helpers
