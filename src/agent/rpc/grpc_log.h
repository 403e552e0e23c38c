// gRPC's own log lines (a failed TLS handshake, a name that does not
// resolve) go through the agent's logger instead of straight to standard
// error: in its line format, under its level, and counted by the day
// file's bound like every other line.
#pragma once

namespace strova::helpers {

// Installs the route; call once at start, before any channel exists.
// gRPC's ERROR, INFO and DEBUG lines become log records at those levels
// (which of them gRPC writes at all is its own setting, GRPC_VERBOSITY,
// errors only by default), with the message as gRPC wrote it and the pairs
// component=grpc and source=<file>:<line>. They are gRPC's account of
// what the agent's own error lines already report, so the warning and
// error hook (forwarding to the control service) does not see them.
void RouteGrpcLog();

}  // namespace strova::helpers
