#include "controlrpc/control.h"

#include <gtest/gtest.h>

namespace {

TEST(TaskTypeName, DeclaredNamesAndBareNumbers) {
  EXPECT_EQ(controlrpc::TaskTypeName(controlrpc::BACKUP), "BACKUP");
  EXPECT_EQ(controlrpc::TaskTypeName(controlrpc::NOTASKTYPE), "NOTASKTYPE");
  EXPECT_EQ(controlrpc::TaskTypeName(static_cast<controlrpc::TaskType>(7)), "7");
  EXPECT_EQ(controlrpc::TaskTypeName(static_cast<controlrpc::TaskType>(-3)), "-3");
}

TEST(CodePaused, SurvivesWrapping) {
  auto wrapped = strova::Wrap(controlrpc::ErrCodePaused, "failed to create backup - ");
  EXPECT_EQ(strova::CodeOf(wrapped), controlrpc::CodePaused);
  EXPECT_EQ(controlrpc::CodePaused, 1001);
}

}  // namespace
