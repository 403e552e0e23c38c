// The control service as a model on a test peer: a policy of its own, a
// queue of tasks (the first one is handed out again and again until the
// agent reports its outcome), and a record of what the agent reported (task
// outcomes, forwarded log lines); the backup calls are the storage model's.
// The registration service's pairing can be held back for a number of
// requests.
//
//   auto model = ControlModel::Install(*peer, {.inclusions = {"/srv/data"}});
//   model->QueueTask(task);
//
// Handlers run on the peer's threads; every method is safe from any thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controlrpc/control.pb.h"
#include "testsupport/peer/test_peer.h"

namespace strova::testsupport {

struct ControlModelOptions {
  std::vector<std::string> inclusions;
  std::vector<std::string> exclusions;
  std::string schedule = R"({"type":"demoEvery5Minutes"})";
  // 1 MiB/s on Sunday nights only.
  std::string throttling =
      R"({"type":"custom","speed":1048576,"startTime":"2:00","endTime":"3:00","days":{"sun":true}})";
  // The first N control-address requests answer "not paired" (1001).
  int unpaired_answers = 0;
  // The provider's data-encryption key, handed out wrapped for the public
  // key of the last enrolment (or `agent_public_key` when the peer has seen
  // none).
  std::string provider_key = "development-provider-key";
  std::string agent_public_key;
};

class ControlModel {
 public:
  // Scripts the registration and control methods of `peer`; the model must
  // outlive the peer's serving.
  static std::shared_ptr<ControlModel> Install(TestPeer& peer, ControlModelOptions options);

  void QueueTask(controlrpc::Task task);
  controlrpc::BackupPolicy Policy() const;

  std::vector<std::pair<std::string, controlrpc::Status>> Completions() const;
  std::vector<std::string> LogLines() const;
  int Syncs() const;

 private:
  explicit ControlModel(ControlModelOptions options);

  mutable std::mutex mu_;
  ControlModelOptions options_;
  controlrpc::BackupPolicy policy_;
  std::deque<controlrpc::Task> tasks_;
  std::vector<std::pair<std::string, controlrpc::Status>> completions_;
  std::vector<std::string> log_lines_;
  int unpaired_ = 0;
  int syncs_ = 0;
};

}  // namespace strova::testsupport
