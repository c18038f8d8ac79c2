/*
 * Pins down how a task key reacts to its parts. A fixed set of parts is keyed once as the
 * reference; a reordered copy must give that same key, and each entry in a table of single edits,
 * applied to a fresh copy, must give a different one. Edits are compared with the reference key,
 * not with each other.
 */
#include "cache/task_key.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace trelvanic::cache {
namespace {

KeyParts base() {
    KeyParts p;
    p.package_path = "packages/ui";
    p.task = "build";
    p.script = "vite build";
    p.inputs = {{"src/a.ts", {std::string(64, '1'), 10, false}},
                {"src/b.ts", {std::string(64, '2'), 20, false}}};
    p.env = {{"NODE_ENV", "production"}};
    p.global_inputs = {{"/package-lock.json", {std::string(64, '3'), 30, false}}};
    // Listed but unset: the edit that replaces this with an empty string needs the variable to
    // start as nullopt.
    p.global_env = {{"CI", std::nullopt}};
    p.platform = "linux-x86_64";
    p.dep_keys = {std::string(64, 'a'), std::string(64, 'b')};
    return p;
}

TEST(TaskKey, ChangesWithEachPartAndWithNothingElse) {
    const std::string key = *task_key(base());
    EXPECT_EQ(key.size(), 64u);

    // The same parts in another order: the same key.
    KeyParts reordered = base();
    std::swap(reordered.inputs[0], reordered.inputs[1]);
    std::swap(reordered.dep_keys[0], reordered.dep_keys[1]);
    EXPECT_EQ(*task_key(reordered), key);

    const std::pair<const char*, std::function<void(KeyParts&)>> changes[] = {
        {"package", [](KeyParts& p) { p.package_path = "packages/web"; }},
        {"task", [](KeyParts& p) { p.task = "test"; }},
        {"script", [](KeyParts& p) { p.script = "vite build --mode dev"; }},
        {"outputs widened", [](KeyParts& p) { p.outputs.push_back("dist/**"); }},
        {"input content", [](KeyParts& p) { p.inputs[0].digest.hash = std::string(64, '9'); }},
        {"input mode bit", [](KeyParts& p) { p.inputs[0].digest.executable = true; }},
        {"input renamed", [](KeyParts& p) { p.inputs[0].path = "src/c.ts"; }},
        {"input added",
         [](KeyParts& p) {
             p.inputs.push_back({"src/c.ts", {std::string(64, '4'), 1, false}});
         }},
        {"input removed", [](KeyParts& p) { p.inputs.pop_back(); }},
        {"env value", [](KeyParts& p) { p.env[0].second = "development"; }},
        {"env unset", [](KeyParts& p) { p.env[0].second = std::nullopt; }},
        {"env empty instead of unset", [](KeyParts& p) { p.global_env[0].second = ""; }},
        {"global input", [](KeyParts& p) { p.global_inputs[0].digest.hash = std::string(64, '8'); }},
        {"platform", [](KeyParts& p) { p.platform = "linux-aarch64"; }},
        {"dependency's key", [](KeyParts& p) { p.dep_keys[0] = std::string(64, 'c'); }},
        // Boundaries between parts are kept: the same bytes split differently.
        {"task and script split elsewhere",
         [](KeyParts& p) {
             // Joined without a boundary, both versions read "buildvite build", so only a key that
             // marks where the task name ends can tell them apart.
             p.task = "buildv";
             p.script = "ite build";
         }},
        {"an input moved to the global inputs",
         [](KeyParts& p) {
             // The copy is taken before the pop, so the file keeps its path and digest and only
             // changes lists.
             p.global_inputs.push_back(p.inputs.back());
             p.inputs.pop_back();
         }},
    };
    for (const auto& [what, change] : changes) {
        // Starting from fresh parts keeps one edit from hiding or undoing another.
        KeyParts p = base();
        change(p);
        EXPECT_NE(*task_key(p), key) << what;
    }
}

}  // namespace
}  // namespace trelvanic::cache
