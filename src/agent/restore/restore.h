// Restoring files of a stored backup over one download stream of the storage
// service, in place (at the recorded paths) or below another folder.
//
// The storage service leads the dialogue: it sends the selected entries in
// batches, the agent creates the folders and asks for the files' blocks; it
// sends each block's digest, the agent compares it with the local copy at the
// recorded path and asks only for the blocks that differ (below another
// folder a matching local block is copied into the new file); then it sends
// the requested data, each block checked against the digest sent for it.
// Links, FIFOs, sockets and devices carry no data and are not restored.
//
// Everything the service sends is checked before it is used
// (restore_checks.h); what fails the checks is skipped with a warning and
// counted, never written, and so is what lies in an excluded path or in the
// agent's own folders. Folders and files are reached from "/" without
// following any symbolic link (restore_writer.h); a link in the place of the
// base folder ends the restore, one in the place of a selected path fails
// that selection alone.
//
// Nobody but root reads a restored file until its data are whole: files are
// made 0600 and folders 0700, and get their recorded owner, mode, ACL and
// times once whole (a folder once everything below it is written, and only
// when it is still the folder the restore made or found there). What
// another user placed at a target, or what others could have opened, is
// replaced, never written through; an existing folder is written into only
// when it is trusted (its recorded owner's, or root's where nobody else
// could have put it), and one found more open than recorded is made its
// owner's alone first.
//
// The restore succeeds only when everything selected came back whole: every
// block of every file arrived, matched its digest and was written, and the
// purge, when asked for, ran to its end. The purge runs only then: after an
// incomplete restore nothing is purged, nor when a delivered entry is no
// longer where the restore left it, nor below a selected path that never
// arrived; what the restore wrote is never purged. A file left incomplete is named in a
// warning and keeps neither its recorded size nor its recorded times, so the
// next backup sees it as changed. Metadata that cannot be applied is a
// warning, and fails the restore only when it leaves an entry more open than
// recorded (or when a purge was asked for, which it then prevents); entries
// the purge cannot delete are warnings.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/env.h"
#include "agent/status/status.h"
#include "agent/restore/restore_records.h"
#include "agent/restore/restore_request.h"
#include "agent/rpc/service_connector.h"
#include "core/context.h"
#include "core/error.h"

namespace strova::tasks {

// Success only when the stream ended normally and everything selected was
// restored (see above). The volumes of `env` give the selection when the
// request names none; its data directory and credentials folder are never
// written or purged; its restore target takes the writes.
Error Restore(const Ctx& ctx, const agent::Env& env, const RestoreRequest& request,
              helpers::ServiceClientCreator& creator,
              status::StatusNotifier& notifier, const RestoreOptions& options = {});

// Where a recorded path (an entry's folder, a selected path) is restored.
std::string getRestoredFilePath(const RestoreRequest& request, std::string_view path);

}  // namespace strova::tasks
