#include "agent/rpc/grpc_log.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "testsupport/log_capture.h"

namespace strova::helpers {
namespace {

// gRPC's lines come out in the logger's format, at their level, through
// the logger's writer (the day file in daemon mode, under its bound).
TEST(GrpcLogTest, GrpcLinesGoThroughTheLogger) {
  RouteGrpcLog();
  // What grpc_init does first: gRPC writes nothing before it.
  gpr_log_verbosity_init();
  testsupport::LogCapture log(log::LevelInfo);
  gpr_log("/build/grpc/src/core/tsi/ssl_transport_security.cc", 1420, GPR_LOG_SEVERITY_ERROR,
          "Handshake failed with fatal error %s: %s.", "SSL_ERROR_SSL",
          "error:0A000086:SSL routines::certificate verify failed");
  gpr_log_message("/build/grpc/src/core/lib/surface/init.cc", 7, GPR_LOG_SEVERITY_DEBUG, "below the level");
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_EQ(log.Lines()[0],
            "level=ERROR msg=\"Handshake failed with fatal error SSL_ERROR_SSL: "
            "error:0A000086:SSL routines::certificate verify failed.\" component=grpc "
            "source=ssl_transport_security.cc:1420\n");
  EXPECT_TRUE(log.Text().starts_with("time=")) << log.Text();
  // Not the agent's own failure report: nothing for the forwarding hook.
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
}  // namespace strova::helpers
