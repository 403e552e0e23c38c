// A scripted snapshot platform for tests: every call on it and on the
// objects it hands out is recorded in order, and the script makes any call
// fail, return an object that is no operation, or give an operation that
// fails its wait, its status query or ends in a given status. Objects count
// their references, so a test can check that everything was released.
//
// Recorded names: "CoInitialize", "CreateVssBackupComponents",
// "QueryInterface", "Release(<references left>)", the backup-components
// methods by name, and for the operation that a method started
// "<method>.Wait", "<method>.QueryStatus", "<method>.Cancel",
// "<method>.Release".
//
// Header-only so that tests of several packages can use it without a library.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/vss/ref_counted.h"
#include "platform/vss/vss_api.h"

namespace strova::testsupport {

class FakeVssPlatform : public platform::vss::Platform {
 public:
  using HRESULT = platform::vss::HRESULT;

  struct Script {
    HRESULT create = platform::vss::S_OK;  // the factory's result
    bool query_components_fails = false;   // QueryInterface for the components fails
    std::map<std::string, HRESULT> fail;   // method -> its failing result
    std::set<std::string> no_async;        // async-starting method -> returns no operation
    std::map<std::string, HRESULT> wait;   // method -> its operation's Wait result
    std::map<std::string, HRESULT> query;  // method -> its operation's QueryStatus result
    std::map<std::string, HRESULT> status; // method -> its operation's status
    bool supported = true;                 // IsVolumeSupported's answer
    std::string device_object = "/snapshots/fake";
    // The snapshot shows the live volume itself: its device object is the
    // folder given to AddToSnapshotSet, so a reader over the snapshot reads
    // that folder (tests whose volumes are temporary folders).
    bool device_object_is_volume = false;
    int64_t creation_timestamp = 133000000000000000LL;
  };

  explicit FakeVssPlatform(Script script) : state_(std::make_shared<State>()) { state_->script = std::move(script); }

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->calls;
  }
  // References held on objects that this platform handed out.
  int LiveReferences() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->live;
  }
  // Arguments of the last SetBackupState and the last volume asked about.
  bool LastBootable() const { return state_->bootable; }
  int32_t LastBackupType() const { return state_->backup_type; }
  std::string LastVolume() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->volume;
  }
  std::vector<uint32_t> Waits() const { return state_->wait_ms; }

  void CoInitialize() override { state_->Record("CoInitialize"); }

  HRESULT CreateVssBackupComponents(platform::vss::IUnknown** out) override {
    state_->Record("CreateVssBackupComponents");
    *out = nullptr;
    if (state_->script.create != platform::vss::S_OK) return state_->script.create;
    *out = new Components(state_);
    return platform::vss::S_OK;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> calls;
    int live = 0;
    Script script;
    bool bootable = false;
    int32_t backup_type = -1;
    std::string volume;
    std::vector<uint32_t> wait_ms;

    void Record(std::string call) {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::move(call));
    }
    void Adjust(int delta) {
      std::lock_guard<std::mutex> lock(mu);
      live += delta;
    }
    HRESULT Result(const std::string& method) const {
      auto it = script.fail.find(method);
      return it == script.fail.end() ? platform::vss::S_OK : it->second;
    }
  };

  // Counts the references held on it in the platform's live references.
  template <typename Interface, const platform::vss::Guid* kIid>
  class Tracked : public platform::vss::RefCounted<Interface, kIid> {
   protected:
    explicit Tracked(std::shared_ptr<State> state) : state_(std::move(state)) { state_->Adjust(1); }
    void Referenced() override { state_->Adjust(1); }
    void Released(uint32_t) override { state_->Adjust(-1); }

    std::shared_ptr<State> state_;
  };

  class Async final : public Tracked<platform::vss::IVssAsync, &platform::vss::IID_IVssAsync> {
   public:
    Async(std::shared_ptr<State> state, std::string method) : Tracked(std::move(state)), method_(std::move(method)) {}
    HRESULT Cancel() override {
      state_->Record(method_ + ".Cancel");
      return platform::vss::VSS_S_ASYNC_FINISHED;
    }
    HRESULT Wait(uint32_t ms) override {
      state_->Record(method_ + ".Wait");
      state_->wait_ms.push_back(ms);
      return Lookup(state_->script.wait, platform::vss::S_OK);
    }
    HRESULT QueryStatus(HRESULT* status, int32_t*) override {
      state_->Record(method_ + ".QueryStatus");
      *status = Lookup(state_->script.status, platform::vss::VSS_S_ASYNC_FINISHED);
      return Lookup(state_->script.query, platform::vss::S_OK);
    }

   private:
    ~Async() override = default;
    void Released(uint32_t left) override {
      state_->Record(method_ + ".Release");
      Tracked::Released(left);
    }
    HRESULT Lookup(const std::map<std::string, HRESULT>& m, HRESULT dflt) const {
      auto it = m.find(method_);
      return it == m.end() ? dflt : it->second;
    }
    std::string method_;
  };

  // An object that is not an asynchronous operation.
  class NotAsync final : public Tracked<platform::vss::IUnknown, nullptr> {
   public:
    explicit NotAsync(std::shared_ptr<State> state) : Tracked(std::move(state)) {}

   private:
    ~NotAsync() override = default;
  };

  class Components final
      : public Tracked<platform::vss::IVssBackupComponents, &platform::vss::IID_IVssBackupComponents> {
   public:
    explicit Components(std::shared_ptr<State> state) : Tracked(std::move(state)) {}

    HRESULT QueryInterface(const platform::vss::Guid& iid, platform::vss::IUnknown** out) override {
      state_->Record("QueryInterface");
      if (state_->script.query_components_fails) {
        *out = nullptr;
        return platform::vss::E_NOINTERFACE;
      }
      return Tracked::QueryInterface(iid, out);
    }

    HRESULT InitializeForBackup(const char*) override { return Call("InitializeForBackup"); }
    HRESULT SetBackupState(bool, bool bootable, int32_t type, bool) override {
      state_->bootable = bootable;
      state_->backup_type = type;
      return Call("SetBackupState");
    }
    HRESULT GatherWriterMetadata(platform::vss::IUnknown** a) override { return Start("GatherWriterMetadata", a); }
    HRESULT PrepareForBackup(platform::vss::IUnknown** a) override { return Start("PrepareForBackup", a); }
    HRESULT AbortBackup() override { return Call("AbortBackup"); }
    HRESULT GatherWriterStatus(platform::vss::IUnknown** a) override { return Start("GatherWriterStatus", a); }
    HRESULT FreeWriterStatus() override { return Call("FreeWriterStatus"); }
    HRESULT BackupComplete(platform::vss::IUnknown** a) override { return Start("BackupComplete", a); }
    HRESULT SetContext(int32_t) override { return Call("SetContext"); }
    HRESULT StartSnapshotSet(platform::vss::Guid* id) override {
      *id = platform::vss::Guid::Random();
      return Call("StartSnapshotSet");
    }
    HRESULT AddToSnapshotSet(const std::string& volume, const platform::vss::Guid&,
                             platform::vss::Guid* id) override {
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->volume = volume;
      }
      volume_ = volume;
      snapshot_id_ = platform::vss::Guid::Random();
      *id = snapshot_id_;
      return Call("AddToSnapshotSet");
    }
    HRESULT DoSnapshotSet(platform::vss::IUnknown** a) override { return Start("DoSnapshotSet", a); }
    HRESULT DeleteSnapshots(const platform::vss::Guid&, int32_t, bool, int32_t* deleted,
                            platform::vss::Guid* not_deleted) override {
      *deleted = 0;
      *not_deleted = platform::vss::GUID_NULL;
      return Call("DeleteSnapshots");
    }
    HRESULT GetSnapshotProperties(const platform::vss::Guid& id, platform::vss::SnapshotProp* prop) override {
      HRESULT hr = Call("GetSnapshotProperties");
      if (hr != platform::vss::S_OK) return hr;
      *prop = platform::vss::SnapshotProp{};
      prop->snapshot_id = id;
      prop->provider_id = platform::vss::Guid::Random();
      prop->snapshot_device_object = state_->script.device_object;
      if (state_->script.device_object_is_volume) {
        prop->snapshot_device_object = volume_;
        while (prop->snapshot_device_object.size() > 1 && prop->snapshot_device_object.back() == '/') {
          prop->snapshot_device_object.pop_back();
        }
      }
      prop->original_volume_name = volume_;
      prop->originating_machine = "host";
      prop->service_machine = "host";
      prop->creation_timestamp = state_->script.creation_timestamp;
      prop->status = 12;
      return platform::vss::S_OK;
    }
    HRESULT IsVolumeSupported(const platform::vss::Guid&, const std::string& volume, bool* supported) override {
      {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->volume = volume;
      }
      *supported = state_->script.supported;
      return Call("IsVolumeSupported");
    }

   private:
    ~Components() override = default;
    HRESULT Call(const std::string& method) {
      state_->Record(method);
      return state_->Result(method);
    }
    HRESULT Start(const std::string& method, platform::vss::IUnknown** out) {
      *out = nullptr;
      HRESULT hr = Call(method);
      if (hr != platform::vss::S_OK) return hr;
      if (state_->script.no_async.count(method) != 0) {
        *out = new NotAsync(state_);
      } else {
        *out = new Async(state_, method);
      }
      return platform::vss::S_OK;
    }

    void Released(uint32_t left) override {
      state_->Record("Release(" + std::to_string(left) + ")");
      Tracked::Released(left);
    }

    platform::vss::Guid snapshot_id_;
    std::string volume_;  // given to AddToSnapshotSet
  };

  std::shared_ptr<State> state_;
};

}  // namespace strova::testsupport
