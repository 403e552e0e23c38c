/*
 * Checks that CodeOf still finds CodePaused after ErrCodePaused is wrapped with context.
 */
#include "controlrpc/control.h"

#include <gtest/gtest.h>

namespace {

TEST(CodePaused, SurvivesWrapping) {
  auto wrapped = strova::Wrap(controlrpc::ErrCodePaused, "failed to create backup - ");
  EXPECT_EQ(strova::CodeOf(wrapped), controlrpc::CodePaused);
  EXPECT_EQ(controlrpc::CodePaused, 1001);
}

}  // namespace
