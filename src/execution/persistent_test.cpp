/*
 * Feeds hand-made output to probes and checks when they turn ready, which lines they keep and what
 * their failure texts say. No process is started and no port or file is looked at.
 */
#include "execution/persistent.hpp"

#include <gtest/gtest.h>

namespace trelvanic::execution {
namespace {

Readiness output(std::string pattern) {
    return Readiness{.kind = Readiness::Kind::Output, .pattern = std::move(pattern)};
}

TEST(ReadinessProbe, MatchesWholeLinesAcrossPiecesAndStreams) {
    ReadinessProbe probe(output("^Listening on \\d+$"), "/");
    probe.feed(false, "booting\nListen");
    EXPECT_FALSE(probe.check());
    // Arrives between the two halves of the stdout line; in a shared buffer it would spoil the
    // match.
    probe.feed(true, "Listening on 80 (stderr, unfinished)");
    probe.feed(false, "ing on 4000\r");  // the stdout line is still open
    EXPECT_FALSE(probe.check());
    probe.feed(false, "\n");
    EXPECT_TRUE(probe.check());
    EXPECT_TRUE(probe.ready());
}

TEST(ReadinessProbe, KeepsTheLastTenLinesEachCutAndSaysWhatIsMissing) {
    ReadinessProbe probe(output("ready"), "/");
    for (int i = 0; i < 15; ++i) probe.feed(false, "line " + std::to_string(i) + "\n");
    // The word starts after 10000 bytes while only 4096 are kept, so it must not match.
    probe.feed(false, std::string(10000, 'x') + " ready\n");  // past the searched part
    auto tail = probe.tail();
    ASSERT_EQ(tail.size(), 10u);
    // Sixteen lines went in, so 0 to 5 have been pushed out.
    EXPECT_EQ(tail.front(), "line 6");
    EXPECT_EQ(tail.back(), std::string(4096, 'x'));
    EXPECT_FALSE(probe.check());
    EXPECT_EQ(probe.missing(), "no line of its output matched 'ready'");
    EXPECT_EQ(failure_note("a:t was not ready", ReadinessProbe(output("x"), "/")),
              "a:t was not ready; it printed nothing");
}

TEST(ReadinessProbe, WithoutAConditionItIsReadyAtOnce) {
    ReadinessProbe probe(std::nullopt, "/");
    EXPECT_TRUE(probe.ready());
    // The deadline has long passed, but a ready probe cannot time out.
    EXPECT_FALSE(probe.timed_out(std::chrono::steady_clock::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace trelvanic::execution
