/*
 * Models the control and registration services on a test peer. The constructor turns the options
 * into a backup policy and a count of "not paired" answers. Install registers handlers that each
 * hold a shared pointer to the model and work on its state under `mu_`. Tasks added by QueueTask
 * are offered by NextTask and dropped by FinalizeTask. The accessors return copies taken under the
 * same lock.
 */
#include "testsupport/devpeer/control_model.h"

#include <algorithm>

#include "controlrpc/json_form.h"
#include "registerrpc/register.grpc.pb.h"
#include "registerrpc/register.h"
#include "sinkkit/compute_hash.h"
#include "testsupport/devpeer/key_wrap.h"

namespace strova::testsupport {

// Only the constructor fills `policy_` from the options; no method shown changes it afterwards, so
// every Sync compares against the same policy.
ControlModel::ControlModel(ControlModelOptions options) : options_(std::move(options)) {
  policy_.set_schedule(options_.schedule);
  policy_.set_throttling(options_.throttling);
  for (const auto& i : options_.inclusions) policy_.add_inclusions(i);
  for (const auto& e : options_.exclusions) policy_.add_exclusions(e);
  unpaired_ = options_.unpaired_answers;
}

// Each handler captures its own copy of `m`, so the model stays alive while the peer holds the
// handlers, even if the caller drops the returned pointer.
std::shared_ptr<ControlModel> ControlModel::Install(TestPeer& peer, ControlModelOptions options) {
  std::shared_ptr<ControlModel> m(new ControlModel(std::move(options)));
  std::string address = peer.Address();
  peer.OnUnary<registerrpc::GetControlDeploymentRequest, registerrpc::GetControlDeploymentReply>(
      "/registerrpc.Asset/GetControlDeployment",
      [m, address](CallInfo&, const registerrpc::GetControlDeploymentRequest&,
                   registerrpc::GetControlDeploymentReply* reply) {
        std::lock_guard lock(m->mu_);
        // This counts down once per request. With unpaired_answers = 2, the first two requests get
        // CodeNotPaired and the third gets the peer's own address.
        if (m->unpaired_ > 0) {
          --m->unpaired_;
          return StatusWithCode(registerrpc::CodeNotPaired, "asset is not paired yet");
        }
        reply->set_control_deployment(address);
        reply->set_tenant_id("tenant-1");
        return grpc::Status::OK;
      });
  peer.OnUnary<controlrpc::SyncRequest, controlrpc::SyncReply>(
      "/controlrpc.Control/Sync",
      [m](CallInfo&, const controlrpc::SyncRequest& req, controlrpc::SyncReply* reply) {
        std::lock_guard lock(m->mu_);
        ++m->syncs_;
        // The hash is recomputed on each sync. The policy is sent only when the agent's hash
        // differs, so an agent that sends no hash gets the policy on its first sync.
        auto [hash, err] = sinkkit::ComputeHash(&m->policy_);
        if (err) return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
        if (req.backup_policy_hash() != hash) {
          reply->set_backup_policy_changed(true);
          *reply->mutable_backup_policy() = m->policy_;
        }
        // Only flags that work is waiting; the agent fetches the task itself through NextTask.
        reply->set_has_task(!m->tasks_.empty());
        return grpc::Status::OK;
      });
  TestPeer* p = &peer;
  peer.OnUnary<controlrpc::GetEncryptionKeyRequest, controlrpc::GetEncryptionKeyReply>(
      "/controlrpc.Control/GetEncryptionKey",
      [m, p](CallInfo&, const controlrpc::GetEncryptionKeyRequest&,
             controlrpc::GetEncryptionKeyReply* reply) {
        std::string pem;
        // Takes the key from the last recorded registration. The peer's record is read before
        // `mu_` is taken, and `p` is a raw pointer, so the peer must outlive these calls.
        for (const auto& call : p->Calls("/registerrpc.Asset/Register")) {
          pem = call.Request<registerrpc::RegisterRequest>().public_key();
        }
        std::lock_guard lock(m->mu_);
        if (pem.empty()) pem = m->options_.agent_public_key;
        auto [wrapped, err] = WrapKeyForAgent(pem, m->options_.provider_key);
        // A failure to wrap the key, for example with no usable public key, reaches the agent as
        // FAILED_PRECONDITION.
        if (err) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, err.Text());
        reply->set_encryption_key_wrapped(wrapped);
        return grpc::Status::OK;
      });
  peer.OnUnary<controlrpc::NextTaskRequest, controlrpc::NextTaskReply>(
      "/controlrpc.Control/NextTask",
      [m](CallInfo&, const controlrpc::NextTaskRequest&, controlrpc::NextTaskReply* reply) {
        std::lock_guard lock(m->mu_);
        // A task stays queued until the agent reports its outcome: an agent
        // that stopped in the middle of one is handed the same task again.
        if (!m->tasks_.empty()) *reply->mutable_task() = m->tasks_.front();
        return grpc::Status::OK;
      });
  peer.OnUnary<controlrpc::FinalizeTaskRequest, controlrpc::FinalizeTaskReply>(
      "/controlrpc.Control/FinalizeTask",
      [m](CallInfo&, const controlrpc::FinalizeTaskRequest& req, controlrpc::FinalizeTaskReply*) {
        std::lock_guard lock(m->mu_);
        // Every report is recorded, including duplicates and ids that are no longer queued. Only
        // the first queued task with a matching id is removed.
        m->completions_.emplace_back(req.task_id(), req.status());
        auto done = std::find_if(m->tasks_.begin(), m->tasks_.end(),
                                 [&](const controlrpc::Task& t) { return t.task_id() == req.task_id(); });
        if (done != m->tasks_.end()) m->tasks_.erase(done);
        return grpc::Status::OK;
      });
  peer.OnUnary<controlrpc::AgentLogRequest, controlrpc::AgentLogReply>(
      "/controlrpc.Control/AgentLog",
      [m](CallInfo&, const controlrpc::AgentLogRequest& req, controlrpc::AgentLogReply*) {
        std::lock_guard lock(m->mu_);
        // Log lines are appended in arrival order across calls.
        m->log_lines_.insert(m->log_lines_.end(), req.log_messages().begin(),
                            req.log_messages().end());
        return grpc::Status::OK;
      });
  return m;
}

void ControlModel::QueueTask(controlrpc::Task task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(std::move(task));
}

// The accessors return copies, so tests can read them while the handlers keep running.
controlrpc::BackupPolicy ControlModel::Policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

std::vector<std::pair<std::string, controlrpc::Status>> ControlModel::Completions() const {
  std::lock_guard lock(mu_);
  return completions_;
}

std::vector<std::string> ControlModel::LogLines() const {
  std::lock_guard lock(mu_);
  return log_lines_;
}

int ControlModel::Syncs() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

}  // namespace strova::testsupport
