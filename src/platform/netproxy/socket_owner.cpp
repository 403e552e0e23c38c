/*
 * Finds which user owns the socket at the other end of an accepted IPv4 loopback TCP connection.
 * It reads the connection's own and peer addresses, then asks the kernel over a NETLINK_SOCK_DIAG
 * socket for the socket whose source is the peer and whose destination is us. It sends one request
 * and reads one reply buffer. It returns the uid of the first reply message whose ports match.
 */
#include "platform/netproxy/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace strova::platform::netproxy {

Result<uid_t> LoopbackPeerOwner(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t llen = sizeof local, plen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
    return Error::FromErrno(errno, "peer address: ");
  }
  // Only IPv4 is accepted because the request below fills in just the first 32-bit word of each
  // address.
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return Error::New("peer address: not an IPv4 connection");
  }

  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return Error::FromErrno(errno, "socket diagnostics: ");
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Setting every state bit matches the socket whatever TCP state it is in.
  msg.req.idiag_states = ~0u;
  // The other end's socket: its source is our peer, its destination us.
  msg.req.id.idiag_sport = peer.sin_port;
  msg.req.id.idiag_dport = local.sin_port;
  msg.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = local.sin_addr.s_addr;
  // With no cookie given, the kernel matches the socket by address and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int err = errno;
    ::close(nl);
    return Error::FromErrno(err, "socket diagnostics: ");
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // errno is saved first because close may overwrite it.
  int err = errno;
  ::close(nl);
  if (n < 0) return Error::FromErrno(err, "socket diagnostics: ");

  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      // A truncated error message ends the walk and falls through to "not found".
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      // The kernel puts a negative errno in this field, so it is negated here.
      return Error::FromErrno(-e->error, "socket diagnostics: ");
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The ports are checked again, so a reply about any other socket is skipped.
    if (m->id.idiag_sport != peer.sin_port || m->id.idiag_dport != local.sin_port) continue;
    return static_cast<uid_t>(m->idiag_uid);
  }
  return Error::New("socket diagnostics: the connecting socket was not found");
}

}  // namespace strova::platform::netproxy
