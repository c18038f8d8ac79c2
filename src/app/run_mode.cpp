#include "app/run_mode.hpp"

#include <fmt/format.h>

#include "app/json_output.hpp"
#include "app/views.hpp"

namespace trelvanic {

Result<int> run_mode(const RunRequest& request, bool json, const Reporter& reporter,
                     const discovery::DiscoveryResult& found, ChangeSources& sources,
                     watch::RunObserver* observer, const RunListener* listener) {
    TRY_ASSIGN(cache, RunCache::open(request.cache, request.force, found, request.shard));
    TRY_ASSIGN(plan, plan_and_tell(request, found, sources, *cache, reporter, listener));
    if (request.dry_run && plan.refusal) return std::unexpected(*plan.refusal);
    if (request.dry_run && json) {
        views::print_document(json_output::plan(plan, request.explain));
        return 0;
    }
    if (request.explain && !plan.explanations.empty()) {
        reporter.section("Why tasks run");
        for (const auto& e : plan.explanations) reporter.item(cache::explanation_line(e));
    }
    if (request.dry_run) {
        reporter.section("Tasks to run (dry-run)");
        for (const auto& t : plan.kept) reporter.dry_run_task(t.full_name);
        return 0;
    }
    return execute_plan(request, plan, found, *cache, reporter, observer, listener);
}

}  // namespace trelvanic
