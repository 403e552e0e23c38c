// The in-process HTTP CONNECT proxy through which gRPC channels reach their
// services when their connections need a custom dialer (the throttled one).
//
// gRPC cannot take a dial function, but it can tunnel a channel through an
// HTTP CONNECT proxy. So the process runs one proxy on 127.0.0.1 (an
// ephemeral port), started with the first route and stopped with the last.
// A route binds a dial function to an identifier; a channel names its route
// and the process's random secret in the Proxy-Authorization header of its
// CONNECT request. The proxy then dials the requested "host:port" with that
// function and relays bytes both ways, so TLS stays end to end between the
// channel and the service. Requests without the right secret, other methods
// and unknown routes are refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/netproxy/conn.h"

namespace strova::platform::netproxy {

class ConnectProxy;

// Tunnels open at once, beyond which connections are closed unanswered. The
// agent's own channels need a handful; anyone on the machine can connect to
// the port, so the proxy's thread count must stay bounded.
inline constexpr size_t kMaxProxyTunnels = 256;

// A registered dial function. Keep it for as long as channels may open
// connections through it; the proxy stops when the last route is released.
class ProxyRoute {
 public:
  ~ProxyRoute();
  ProxyRoute(const ProxyRoute&) = delete;
  ProxyRoute& operator=(const ProxyRoute&) = delete;

  // "127.0.0.1:<port>".
  const std::string& proxy_address() const { return proxy_address_; }
  // The header line a CONNECT request of this route carries, in gRPC's
  // "Name:value" form: "Proxy-Authorization:Basic <base64 of id:secret>".
  const std::string& connect_header() const { return connect_header_; }

 private:
  friend Result<std::shared_ptr<ProxyRoute>> RegisterRoute(DialFunc dial);
  ProxyRoute() = default;

  std::shared_ptr<ConnectProxy> proxy_;
  std::string id_;
  std::string proxy_address_;
  std::string connect_header_;
};

// The text gRPC gives a call whose CONNECT request the proxy answered with
// "502 Bad Gateway" (the proxy could not reach the service).
inline constexpr const char* kProxyBadGatewayText = "HTTP proxy returned response code 502";

// Why the proxy's most recent dial failed, naming the service's address
// ("connect to host:port: dial tcp: ..."); empty when no dial has failed
// since the last one that succeeded. A call that fails with
// kProxyBadGatewayText reports this instead: the operator set up no proxy,
// and the cause (a name that does not resolve, a refused port, a timeout)
// is what tells them what to fix.
std::string LastDialFailure();

// Registers `dial` with the process's proxy, starting the proxy if needed.
Result<std::shared_ptr<ProxyRoute>> RegisterRoute(DialFunc dial);

}  // namespace strova::platform::netproxy
