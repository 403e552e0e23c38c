#include "controlrpc/control.h"

namespace controlrpc {

const strova::Error ErrCodePaused =
    strova::Error::WithCode(CodePaused, "asset operations are paused");

std::string TaskTypeName(TaskType type) {
  if (TaskType_IsValid(type)) return TaskType_Name(type);
  return std::to_string(static_cast<int>(type));
}

}  // namespace controlrpc
