#include "execution/ready_set.hpp"

#include <algorithm>

namespace trelvanic::execution {

ReadySet::ReadySet(const std::vector<std::vector<std::size_t>>& waits, std::vector<int> pools,
                   std::vector<unsigned> pool_sizes)
    : waits_(waits),
      pools_(std::move(pools)),
      pool_sizes_(std::move(pool_sizes)),
      pool_running_(pool_sizes_.size(), 0),
      state_(waits.size(), State::Waiting) {}

bool ReadySet::any_waiting() const {
    return std::find(state_.begin(), state_.end(), State::Waiting) != state_.end();
}

ReadySet::Look ReadySet::look(std::size_t i, const std::function<bool(std::size_t)>& satisfied) {
    if (state_[i] != State::Waiting) return Look::NotWaiting;
    bool held = false;
    for (std::size_t w : waits_[i]) {
        if (state_[w] == State::Failed || state_[w] == State::NotRun) {
            state_[i] = State::NotRun;
            return Look::Blocked;
        }
        if (!satisfied(w)) held = true;
    }
    if (held) return Look::Held;
    if (int pool = pool_of(i); pool >= 0) {
        auto p = static_cast<std::size_t>(pool);
        if (pool_running_[p] >= pool_sizes_[p]) return Look::Held;
    }
    return Look::Ready;
}

void ReadySet::start(std::size_t i) {
    state_[i] = State::Running;
    if (int pool = pool_of(i); pool >= 0) ++pool_running_[static_cast<std::size_t>(pool)];
}

void ReadySet::end(std::size_t i, bool succeeded) {
    leave_pool(i);
    state_[i] = succeeded ? State::Succeeded : State::Failed;
}

void ReadySet::drop(std::size_t i) {
    leave_pool(i);
    state_[i] = State::NotRun;
}

void ReadySet::leave_pool(std::size_t i) {
    if (int pool = pool_of(i); pool >= 0) --pool_running_[static_cast<std::size_t>(pool)];
}

std::vector<std::size_t> ReadySet::not_run() const {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < state_.size(); ++i) {
        if (state_[i] == State::Waiting || state_[i] == State::NotRun) out.push_back(i);
    }
    return out;
}

}  // namespace trelvanic::execution
