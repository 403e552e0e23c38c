// The agent information: which machine the agent runs on, as the control
// service keeps it. The sync sends the change hash of its JSON form, so the
// same machine state must always give the same message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/data/agent_secrets.h"
#include "agent/rpc/service_connector.h"
#include "controlrpc/control.pb.h"
#include "core/result.h"
#include "core/version.h"
#include "filesystem/volumes.h"
#include "platform/hostinfo/hostinfo.h"

namespace strova::helpers {

// The project's version (core/version.h).
inline constexpr std::string_view AGENT_VERSION = kAgentVersion;

// One network interface of the "address" text.
struct Address {
  std::string MAC;              // "mac": "00:1a:2b:3c:4d:5e"
  std::vector<std::string> IP;  // "ip": dotted IPv4, RFC 5952 IPv6
};

// Where the host facts come from: the machine itself (SystemHostSource) or
// a test's own answers. A plain value; copies share its functions.
struct HostSource {
  // The raw volume list: the agent environment's (agent::Env::Volumes).
  filesystem::VolumeSource Volumes;
  std::function<Result<std::string>()> host_name;
  std::function<Result<std::string>()> ProductName;
  std::function<uint32_t()> build_number;
  std::function<Result<std::vector<platform::hostinfo::Interface>>()> interfaces;
  std::function<platform::hostinfo::TimeZone()> time_zone;
};
// This machine's facts, with the volumes of `volumes`.
HostSource SystemHostSource(filesystem::VolumeSource volumes);

// Builds the agent information: host name, operating system, version,
// addresses, volumes, time zone, public key, customer-key flag and the
// transfer limit in force. The first failure ends it with the text of its
// step. The private key is created on first use.
Result<controlrpc::AgentInfo> GetAgentInfo(data::AgentSecrets& secrets,
                                           ServiceConnector& connector, const HostSource& host);

// The operating system's product name; from build 22000 on, "Windows 10"
// reads "Windows 11".
Result<std::string> GetOSVersion(const HostSource& host);
std::string ProductNameForBuild(std::string name, uint32_t build);

// The compact JSON array of the interfaces that are up, not loopback and
// have a hardware address and at least one unicast address.
Result<std::string> getAddressInfo(const HostSource& host);
// The compact JSON of the eligible volumes; the text null when there is none.
Result<std::string> getVolumeInfo(const HostSource& host);

// "%s (UTC %+d:%d)": the zone's short name, the whole hours of its offset
// and the remaining minutes, both truncated toward zero.
std::string FormatTimeZone(std::string_view name, int64_t offset_seconds);

// The addresses records of an interface list (the portable part of
// getAddressInfo).
std::vector<Address> SelectAddresses(const std::vector<platform::hostinfo::Interface>& interfaces);
std::string AddressesJson(const std::vector<Address>& addresses);

}  // namespace strova::helpers
