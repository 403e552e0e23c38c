// What the agent tells its control service about the machine: the host
// name, the operating system's name, the network interfaces and the local
// time zone. The Linux stand-ins of the system's own queries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace strova::platform::hostinfo {

// The machine's host name without its domain (cut at the first dot).
Result<std::string> HostName();

// One address of an interface. `has_prefix` is true for unicast addresses
// configured on the interface (they come with a netmask).
struct InterfaceAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // the first 4 for AF_INET
  bool has_prefix = false;
  int prefix_length = 0;
};

struct Interface {
  int index = 0;
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string hardware_address;  // raw bytes; empty when the link has none
  std::vector<InterfaceAddress> addresses;
};

// The interfaces in the order of their index. An interface's IPv4
// addresses come before its IPv6 ones, each family sorted by address, so
// the same configuration always lists the same way whatever order the
// kernel dumps it in.
Result<std::vector<Interface>> Interfaces();

// The local time zone in effect at `unix_seconds`: its short name ("CET")
// and its offset east of UTC in seconds.
struct TimeZone {
  std::string name;
  int64_t offset_seconds = 0;
};
TimeZone LocalTimeZone(int64_t unix_seconds);

// The operating system's product name: PRETTY_NAME of os-release (the
// system's stand-in for the registry's ProductName value). Reads
// /etc/os-release, else /usr/lib/os-release, unless a test named another
// file; a file without PRETTY_NAME names the system "Linux" as os-release
// defines. A missing or unreadable file is an error.
Result<std::string> ProductName();
// Points ProductName at another file for the whole process; empty restores
// the default.
void SetOsReleasePath(std::string path);

// The system's build number; Linux has none comparable, so always 0.
uint32_t BuildNumber();

}  // namespace strova::platform::hostinfo
