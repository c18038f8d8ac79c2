#include "model/execution_result.hpp"

namespace trelvanic::execution {

const char* status_name(TaskStatus status) {
    switch (status) {
        case TaskStatus::Ran:
            return "ran";
        case TaskStatus::Failed:
            return "failed";
        case TaskStatus::UpToDate:
            return "up_to_date";
        case TaskStatus::Cached:
            return "cached";
        case TaskStatus::RemoteCache:
            return "remote_cache";
        case TaskStatus::NotRun:
            return "not_run";
        case TaskStatus::Interrupted:
            return "interrupted";
        case TaskStatus::Running:
            return "running";
        case TaskStatus::WouldRun:
            return "would_run";
        case TaskStatus::OtherShard:
            return "other_shard";
    }
    return "ran";
}

TaskStatus status_of(const ExecutionResult& result) {
    if (result.interrupted_by != 0) return TaskStatus::Interrupted;
    if (result.restored) return result.restored_from_remote ? TaskStatus::RemoteCache : TaskStatus::Cached;
    return result.success ? TaskStatus::Ran : TaskStatus::Failed;
}

}  // namespace trelvanic::execution
