#include "cache/task_keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixture.hpp"

namespace trelvanic::cache {
namespace {

using trelvanic::testing::TempDir;

TaskManifest manifest_of(const std::string& key, std::size_t files, const std::string& changed = "",
                         char fill = 'h') {
    TaskManifest m;
    m.key = key;
    m.script_hash = std::string(64, 's');
    m.outputs = std::vector<ManifestFile>{{"dist/a.js", std::string(64, 'o'), false}};
    for (std::size_t i = 0; i < files; ++i) {
        std::string path = "src/file" + std::to_string(100000 + i) + ".ts";
        m.inputs.push_back(ManifestFile{path, std::string(64, path == changed ? 'c' : fill), false});
    }
    return m;
}

// A run that records one task whose inputs changed by a file appends that file (not
// the task's whole manifest, nor the others'); loads see the record as it was set,
// a torn last segment costs that segment alone, and the journal is folded in once it
// grows past half the record.
TEST(KeyRecord, ChangesAreAppendedAndFoldedInNowAndThen) {
    TempDir dir;
    const std::string path = dir / "task-keys";
    {
        auto record = KeyRecord::load(path);
        record.set("a:build", manifest_of("k1", 2000));
        record.set("b:build", manifest_of("b1", 10));
        ASSERT_TRUE(record.save(path));
        EXPECT_TRUE(record.last_save_folded());
    }
    auto whole = std::filesystem::file_size(path);
    std::string changed = "src/file100007.ts";
    auto edited = manifest_of("k2", 2000, changed);
    edited.inputs.erase(edited.inputs.begin() + 3);
    edited.inputs.push_back(ManifestFile{"src/zz.ts", std::string(64, 'n'), true});
    {
        auto record = KeyRecord::load(path);
        ASSERT_NE(record.find("a:build"), nullptr);
        EXPECT_EQ(record.find("a:build")->key, "k1");
        EXPECT_TRUE(record.find("a:build")->inputs.empty());  // not decoded unless asked
        EXPECT_EQ(record.find_with_inputs("a:build")->inputs.size(), 2000u);
        record.set("a:build", edited);
        ASSERT_TRUE(record.save(path));
        EXPECT_FALSE(record.last_save_folded());
    }
    EXPECT_EQ(std::filesystem::file_size(path), whole);
    EXPECT_LT(std::filesystem::file_size(path + ".journal"), 600u);
    std::string journal = dir.read("task-keys.journal");
    {
        auto record = KeyRecord::load(path);
        EXPECT_EQ(record.find_with_inputs("a:build")->inputs, edited.inputs);
        EXPECT_EQ(record.find("a:build")->key, "k2");
        EXPECT_EQ(record.find_with_inputs("b:build")->inputs, manifest_of("b1", 10).inputs);
        // A manifest whose inputs were elided (the listing was the recorded one's) keeps them.
        TaskManifest same = manifest_of("k2", 0);
        same.inputs_elided = true;
        same.outputs = std::vector<ManifestFile>{{"dist/b.js", std::string(64, 'p'), false}};
        record.set("a:build", same);
        ASSERT_TRUE(record.save(path));
    }
    {
        auto record = KeyRecord::load(path);
        EXPECT_EQ(record.find_with_inputs("a:build")->inputs, edited.inputs);
        EXPECT_EQ(record.find("a:build")->outputs->front().path, "dist/b.js");
    }
    // Torn in its last segment: the record is as the segments before it say.
    std::string longer = dir.read("task-keys.journal");
    dir.write("task-keys.journal", longer.substr(0, longer.size() - 5));
    {
        auto record = KeyRecord::load(path);
        EXPECT_EQ(record.find("a:build")->outputs->front().path, "dist/a.js");
        EXPECT_EQ(record.find_with_inputs("a:build")->inputs, edited.inputs);
        record.set("b:build", manifest_of("b2", 10));
        ASSERT_TRUE(record.save(path));
    }
    EXPECT_EQ(KeyRecord::load(path).find("b:build")->key, "b2");
    // Many changes: folded in, and the record says the same after.
    bool folded = false;
    for (int round = 0; round < 10 && !folded; ++round) {
        auto record = KeyRecord::load(path);
        record.set("a:build",
                   manifest_of("r" + std::to_string(round), 2000, "", static_cast<char>('a' + round)));
        ASSERT_TRUE(record.save(path));
        folded = record.last_save_folded();
    }
    EXPECT_TRUE(folded);
    auto record = KeyRecord::load(path);
    EXPECT_EQ(record.size(), 2u);
    EXPECT_EQ(record.find("b:build")->key, "b2");
    EXPECT_EQ(record.find_with_inputs("a:build")->inputs.size(), 2000u);

    // A record damaged in a task's inputs: its fields hold, its inputs read as none.
    std::string bytes = dir.read("task-keys");
    bytes[bytes.size() / 2] ^= 1;  // inside a:build's inputs, by far the largest part
    dir.write("task-keys", bytes);
    auto damaged = KeyRecord::load(path);
    ASSERT_NE(damaged.find("a:build"), nullptr);
    EXPECT_TRUE(damaged.find_with_inputs("a:build")->inputs.empty());
    EXPECT_EQ(damaged.find_with_inputs("b:build")->inputs.size(), 10u);
}

}  // namespace
}  // namespace trelvanic::cache
