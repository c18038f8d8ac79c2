/*
 * Checks the command-line parser from outside: which argument lists it refuses, what its messages
 * say, and which values reach the Cli fields. Most tests go through one helper that supplies the
 * program name and swallows the printed text, then look at which alternative of the returned
 * variant is held. The size and watchman parsers are also called directly with tables of values.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace trelvanic {
namespace {

// Takes the list by value, so adding argv[0] does not change the caller's copy. Both captures must
// be ended before returning, because GoogleTest allows one capture per stream at a time and the
// next call starts new ones.
std::variant<Cli, int> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "trelv");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto result = parse_command_line(static_cast<int>(args.size()), args.data());
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return result;
}

// Cases about a bad value or a repeated option also carry --list, so that missing task names
// cannot be the cause of the refusal. "--watch -n" is refused because a dry run counts as viewing.
TEST(CommandLine, RejectsWithStatusTwo) {
    std::vector<std::vector<const char*>> rejected = {
        {},                         // TASK_NAMES missing
        {"--list-package", "web"},  // a package filter alone does not lift it
        {"--inspect-package", "web"},
        {"--color", "yes", "--list"},
        {"--state-provider", "svn", "--list"},
        {"--bogus", "--list"},
        {"--list", "--list"},
        {"--color", "never", "--color", "always", "--list"},
        {"--color"},
        {"--watch", "--list"},  // --watch runs tasks
        {"--watch", "-n", ":build"},
        {"--explain", "--list"},
        {"--cache-max-size", "ten", ":build"},
        {"--cache-max-size", "5X", ":build"},
        {"--watch", "--mcp"},
    };
    for (const auto& args : rejected) {
        auto r = parse(args);
        // Stops the test if a Cli came back, since std::get<int> would then throw. The empty list
        // has no first argument to use as a label.
        ASSERT_TRUE(std::holds_alternative<int>(r)) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(std::get<int>(r), 2) << (args.empty() ? "(none)" : args[0]);
    }
}

// Calls the parser directly because the helper discards standard error. The count of 4 includes
// the program name and must match the list.
TEST(CommandLine, RejectionMessagesNameTheValue) {
    std::vector<const char*> args{"trelv", "--color", "yes", "--list"};
    ::testing::internal::CaptureStderr();
    parse_command_line(4, args.data());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("invalid color mode: yes"), std::string::npos);
    // The capital S shows that the message quotes the text as typed, not the lowercase copy used
    // for comparing.
    args = {"trelv", "--state-provider", "Svn", "--list"};
    ::testing::internal::CaptureStderr();
    parse_command_line(4, args.data());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("invalid state provider: Svn"),
              std::string::npos);
}

TEST(CommandLine, AcceptsValuesInAnyCase) {
    auto r = parse({"--color", "ALWAYS", "--state-provider", "Git", "--list", "--git-base", "x"});
    ASSERT_TRUE(std::holds_alternative<Cli>(r));
    const Cli& cli = std::get<Cli>(r);
    EXPECT_EQ(cli.color, ColorMode::Always);
    EXPECT_EQ(cli.state_provider, StateProviderKind::Git);
    EXPECT_TRUE(cli.list);
}

// Names and flags are interleaved to show that -v takes no value: ":test" stays a task name, and
// the order of the names is kept.
TEST(CommandLine, CollectsTaskNamesAndFlags) {
    auto r = parse({"web:build", "-v", ":test", "-n", "--force"});
    ASSERT_TRUE(std::holds_alternative<Cli>(r));
    const Cli& cli = std::get<Cli>(r);
    EXPECT_EQ(cli.task_names, (std::vector<std::string>{"web:build", ":test"}));
    EXPECT_TRUE(cli.verbose && cli.dry_run && cli.force);
    EXPECT_EQ(cli.color, ColorMode::Auto);
}

TEST(CommandLine, WatchmanIsOnUnlessTurnedOff) {
    // Also depends on the environment: TRELV_WATCHMAN must not hold one of the "off" values while
    // this runs.
    EXPECT_TRUE(std::get<Cli>(parse({":build"})).watchman);
    EXPECT_FALSE(std::get<Cli>(parse({"--no-watchman", ":build"})).watchman);
    EXPECT_TRUE(std::get<Cli>(parse({"--watch", ":build"})).watch);
    for (const char* off : {"0", "false", "No", "OFF"}) EXPECT_TRUE(watchman_disabled_by(off)) << off;
    for (const char* on : {"1", "", "yes"}) EXPECT_FALSE(watchman_disabled_by(on)) << on;
    EXPECT_FALSE(watchman_disabled_by(nullptr));
}

// GB and GiB give the same size. The twenty nines are refused while digits are being read, whereas
// 16777216T passes that stage and fails at the shift.
TEST(CommandLine, CacheSizesTakeBinaryUnits) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"1234", 1234},
        {"512k", 512ULL << 10},
        {"500M", 500ULL << 20},
        {"10G", 10ULL << 30},
        {"10GB", 10ULL << 30},
        {"10GiB", 10ULL << 30},
        {"2t", 2ULL << 40},
        {"7B", 7},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"1.5G", std::nullopt},
        {"-1", std::nullopt},
        {"10iB", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"16777216T", std::nullopt},  // 2^64 bytes
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_size(text), bytes) << text;
    auto cli = std::get<Cli>(parse({"--cache-max-size", "2G", "--no-cache", "--explain", ":build"}));
    EXPECT_EQ(cli.cache_max_bytes, 2ULL << 30);
    EXPECT_TRUE(cli.no_cache && cli.explain);
}

// Neither call names a task, yet both give 0: help and version leave the parser before the check
// for missing names.
TEST(CommandLine, HelpAndVersionEndWithZero) {
    EXPECT_EQ(std::get<int>(parse({"--help"})), 0);
    EXPECT_EQ(std::get<int>(parse({"-V"})), 0);
}

}  // namespace
}  // namespace trelvanic
