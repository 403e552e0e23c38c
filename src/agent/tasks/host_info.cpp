/*
 * Collects the host facts for the agent information message and turns them into the text the
 * control service gets. A HostSource holds one function per fact: SystemHostSource reads the
 * machine, and tests pass their own. GetAgentInfo calls the facts in a fixed order, then reads the
 * key material from AgentSecrets and the transfer limit from the connector. The first failing step
 * ends the build, wrapped with that step's text. Helpers format MAC and IP addresses, pick the
 * interfaces to report, rename the product for newer builds and write the time zone text.
 */
#include "agent/tasks/host_info.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>

#include "filesystem/volumes.h"
#include "security/rsa_key.h"
#include "sinkkit/json_writer.h"

namespace strova::helpers {
namespace {

// Each byte becomes two lower-case hex digits, with ':' between bytes; for example bytes 0xab,
// 0x01 give "ab:01". Empty input gives an empty string.
std::string FormatMac(const std::string& raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i > 0) out.push_back(':');
    auto b = static_cast<unsigned char>(raw[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string FormatIP(const platform::hostinfo::InterfaceAddress& a) {
  // glibc writes IPv6 in the RFC 5952 form: lower case, leading zeros
  // dropped, the longest (first on a tie) run of two or more zero groups
  // shortened to "::".
  char buf[INET6_ADDRSTRLEN] = {};
  // A failed conversion yields an empty string, which SelectAddresses drops.
  if (::inet_ntop(a.family, a.bytes.data(), buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

}  // namespace

HostSource SystemHostSource(filesystem::VolumeSource volumes) {
  return HostSource{
      .Volumes = std::move(volumes),
      .host_name = [] { return platform::hostinfo::HostName(); },
      .ProductName = [] { return platform::hostinfo::ProductName(); },
      .build_number = [] { return platform::hostinfo::BuildNumber(); },
      .interfaces = [] { return platform::hostinfo::Interfaces(); },
      .time_zone =
          [] {
            // Evaluated at each call, so the zone and its offset are those in force at the moment
            // the information is built.
            auto now = std::chrono::system_clock::now();
            return platform::hostinfo::LocalTimeZone(
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
          },
  };
}

std::string ProductNameForBuild(std::string name, uint32_t build) {
  // Builds below 22000 keep their name unchanged; 22000 itself is already renamed.
  if (build < 22000) return name;
  static constexpr std::string_view kOld = "Windows 10";
  static constexpr std::string_view kNew = "Windows 11";
  size_t pos = 0;
  while ((pos = name.find(kOld, pos)) != std::string::npos) {
    name.replace(pos, kOld.size(), kNew);
    // Scanning resumes after the inserted text, so a replacement is never examined again.
    pos += kNew.size();
  }
  return name;
}

Result<std::string> GetOSVersion(const HostSource& host) {
  // The build number is read before the product name; a product name error is returned as is, and
  // GetAgentInfo adds the step text.
  uint32_t build = host.build_number();
  auto [name, err] = host.ProductName();
  if (err) return err;
  return ProductNameForBuild(std::move(name), build);
}

std::vector<Address> SelectAddresses(const std::vector<platform::hostinfo::Interface>& interfaces) {
  std::vector<Address> out;
  for (const auto& itf : interfaces) {
    // Interfaces that are down, loopback, or have no hardware address (such as tunnels) are
    // skipped.
    if (!itf.up || itf.loopback || itf.hardware_address.empty()) continue;
    Address rec;
    for (const auto& a : itf.addresses) {
      // Only addresses with a prefix count; the prefix length itself is not checked.
      if (!a.has_prefix) continue;
      std::string text = FormatIP(a);
      if (!text.empty()) rec.IP.push_back(std::move(text));
    }
    // An interface left with no formatted address is dropped, so no record has an empty IP list.
    if (rec.IP.empty()) continue;
    rec.MAC = FormatMac(itf.hardware_address);
    out.push_back(std::move(rec));
  }
  return out;
}

std::string AddressesJson(const std::vector<Address>& addresses) {
  sinkkit::JsonWriter w;
  // No qualifying interface still gives the text "[]", not "null".
  w.BeginArray();
  for (const Address& a : addresses) {
    w.BeginObject();
    w.Key("mac");
    w.String(a.MAC);
    w.Key("ip");
    w.BeginArray();
    for (const std::string& ip : a.IP) w.String(ip);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

Result<std::string> getAddressInfo(const HostSource& host) {
  auto [interfaces, err] = host.interfaces();
  if (err) return Wrap(err, "failed to get network interfaces - ");
  return AddressesJson(SelectAddresses(interfaces));
}

Result<std::string> getVolumeInfo(const HostSource& host) {
  auto [volumes, err] = filesystem::GetVolumes(host.Volumes);
  if (err) return Wrap(err, "failed to get volume information - ");
  // Unlike addresses, an empty volume list is written as the text null.
  if (volumes.empty()) return std::string("null");
  return filesystem::VolumesJson(volumes);
}

std::string FormatTimeZone(std::string_view name, int64_t offset_seconds) {
  // Both parts truncate toward zero, so a negative offset gives negative minutes: -12600 gives
  // hours -3 and minutes (-12600 + 10800) / 60 = -30, written "-3:-30".
  int64_t hours = offset_seconds / 3600;
  int64_t minutes = (offset_seconds - hours * 3600) / 60;
  char buf[64];
  // Only the hours carry a forced sign; minutes are written without padding, so 3600 gives "+1:0".
  std::snprintf(buf, sizeof(buf), " (UTC %+lld:%lld)", static_cast<long long>(hours),
                static_cast<long long>(minutes));
  return std::string(name) + buf;
}

Result<controlrpc::AgentInfo> GetAgentInfo(data::AgentSecrets& secrets,
                                           ServiceConnector& connector, const HostSource& host) {
  controlrpc::AgentInfo info;

  auto [name, herr] = host.host_name();
  if (herr) return Wrap(herr, "failed to get host name - ");
  info.set_hostname(name);

  auto [os, oerr] = GetOSVersion(host);
  if (oerr) return Wrap(oerr, "failed to get host os version - ");
  info.set_os_version(os);

  info.set_agent_version(std::string(AGENT_VERSION));

  auto [address, aerr] = getAddressInfo(host);
  if (aerr) return Wrap(aerr, "failed to get host address information - ");
  info.set_address(address);

  auto [volumes, verr] = getVolumeInfo(host);
  if (verr) return Wrap(verr, "failed to get host volume information - ");
  info.set_volumes(volumes);

  platform::hostinfo::TimeZone zone = host.time_zone();
  info.set_timezone(FormatTimeZone(zone.name, zone.offset_seconds));

  auto [key, kerr] = secrets.GetPrivateKey();
  if (kerr) return Wrap(kerr, "failed to get private key - ");
  info.set_public_key(security::EncodeRsaPublicKey(key.Public()));

  auto [dek, derr] = secrets.GetEncryptionKey();
  if (derr) return Wrap(derr, "failed to get customer manged key flag - ");
  info.set_has_customer_managed_key(dek.customer_managed);

  // The limit is read last and sent in the message, so a change of the transfer limit changes the
  // message and its hash.
  info.set_throttling_target(connector.GetActiveThrottle());
  return info;
}

}  // namespace strova::helpers
