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

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "platform/netproxy/conn.h"

namespace strova::platform::netproxy {

class ConnectProxy;

// Tunnels open at once, beyond which connections are closed unanswered. The
// agent's own channels need a handful; anyone on the machine can connect to
// the port, so the proxy's thread count must stay bounded.
inline constexpr size_t kMaxProxyTunnels = 256;

// How long the proxy gives a tunnel's service, so that it can answer the
// channel with the cause before the channel's own connection attempt (20
// seconds in gRPC) gives up and names nothing but the proxy.
struct RouteTimeouts {
  // The dial of the service's address.
  std::chrono::nanoseconds dial = std::chrono::seconds(10);
  // From the CONNECT request to the service's first bytes (a TLS or HTTP/2
  // server answers the client's first bytes at once).
  std::chrono::nanoseconds answer = std::chrono::seconds(15);
};

struct RouteState;

// A registered dial function. Keep it for as long as channels may open
// connections through it; the proxy stops when the last route is released.
// A channel gets a route of its own, so that what went wrong with its
// connections is told to its calls and to no other channel's.
class ProxyRoute {
 public:
  ~ProxyRoute();
  ProxyRoute(const ProxyRoute&) = delete;
  ProxyRoute& operator=(const ProxyRoute&) = delete;

  // Why this route's latest tunnel could not reach its service, naming the
  // service's address ("connect to host:port: ..."); empty when its latest
  // tunnel got an answer, or before any. A call that failed to connect
  // through the route reports this instead of gRPC's text, which names the
  // proxy: the operator set up no proxy, and the cause (a name that does not
  // resolve, a refused port, no answer) is what tells them what to fix.
  std::string DialFailure() const;

  // "127.0.0.1:<port>".
  const std::string& ProxyAddress() const { return proxy_address_; }
  // The header line a CONNECT request of this route carries, in gRPC's
  // "Name:value" form: "Proxy-Authorization:Basic <base64 of id:secret>".
  const std::string& ConnectHeader() const { return connect_header_; }

 private:
  friend Result<std::shared_ptr<ProxyRoute>> RegisterRoute(DialFunc dial, RouteTimeouts timeouts);
  ProxyRoute() = default;

  std::shared_ptr<ConnectProxy> proxy_;
  std::shared_ptr<RouteState> state_;
  std::string id_;
  std::string proxy_address_;
  std::string connect_header_;
};

// Registers `dial` with the process's proxy, starting the proxy if needed.
// A CONNECT whose dial fails is answered "502 Bad Gateway" ("504 Gateway
// Timeout" when the service did not answer in time) with the cause as the
// body, and the cause is kept for DialFailure.
Result<std::shared_ptr<ProxyRoute>> RegisterRoute(DialFunc dial, RouteTimeouts timeouts = {});

}  // namespace strova::platform::netproxy
