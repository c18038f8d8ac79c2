/*
 * Runs real shell scripts through execute_task in a temporary directory and checks the exit code,
 * the collected text and the error kinds. Streaming cases also capture the test's own stdout,
 * since the echo goes there. The fixture clears SHELL before each test and restores it afterwards,
 * so results don't depend on the developer's login shell.
 */
#include "execution/runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "execution/output_capture.hpp"
#include "support/fixture.hpp"

namespace trelvanic::execution {
namespace {

using trelvanic::testing::TempDir;

tasks::ResolvedTask make(const std::string& dir, std::string script, std::string name = "t") {
    return tasks::ResolvedTask{Task{name, std::move(script), false, {}}, "p", dir, "p:" + name};
}

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* shell = std::getenv("SHELL");
        if (shell) saved_shell_ = shell;
        unsetenv("SHELL");
    }
    void TearDown() override {
        if (saved_shell_)
            setenv("SHELL", saved_shell_->c_str(), 1);
        else
            unsetenv("SHELL");
    }
    TempDir dir_;
    // Empty means SHELL was unset, which differs from set to an empty string; TearDown restores
    // either state.
    std::optional<std::string> saved_shell_;
};

TEST_F(Runner, ExitCodeIsAResultInBothModes) {
    for (bool capture : {true, false}) {
        ::testing::internal::CaptureStdout();
        auto r = execute_task(make(dir_.path(), "exit 3"), {capture});
        ::testing::internal::GetCapturedStdout();
        // ASSERT, not EXPECT: the lines below dereference the result, which must not happen when
        // it holds an error.
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->success);
        EXPECT_EQ(r->exit_code, 3);
    }
}

TEST_F(Runner, RunsInThePackageDirectory) {
    auto r = execute_task(make(dir_.path(), "pwd; echo err >&2"), {true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, dir_.path() + "\n");
    EXPECT_EQ(r->stderr_text, "err\n");
    EXPECT_TRUE(r->success);
}

TEST_F(Runner, CaptureKeepsBytesAndReplacesInvalidUtf8) {
    // The shell's printf turns \377 into the single byte 0xFF, which is never valid in UTF-8; it
    // comes back as the three bytes EF BF BD. The carriage return stays.
    auto r = execute_task(make(dir_.path(), "printf 'one\\r\\ntwo\\377'"), {true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "one\r\ntwo\xEF\xBF\xBD");
}

TEST_F(Runner, StreamingNormalisesLinesAndDropsInvalidOnes) {
    ::testing::internal::CaptureStdout();
    // Of three lines, the first loses its carriage return, the second is dropped for its 0xFF
    // byte, and the unterminated third gains a line feed.
    auto r = execute_task(make(dir_.path(), "printf 'one\\r\\nbad\\377\\ntwo'"), {false});
    std::string echoed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "one\ntwo\n");
    EXPECT_EQ(echoed, "one\ntwo\n");

    // A last line without a line feed is taken whole, its carriage return too.
    for (bool capture : {false, true}) {
        ::testing::internal::CaptureStdout();
        auto cr = execute_task(make(dir_.path(), "printf 'one\\r\\na\\r'"), {capture});
        std::string shown = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(cr);
        EXPECT_EQ(cr->stdout_text, capture ? "one\r\na\r" : "one\na\r\n");
        EXPECT_EQ(shown, capture ? "" : "one\na\r\n");
    }
}

TEST_F(Runner, CaptureGivesEndOfFileOnStdinAndSurvivesLargeOutput) {
    // cat ends at once only because stdin is at end-of-file; otherwise the test could hang here.
    auto r = execute_task(
        make(dir_.path(), "cat; head -c 50000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero >&2"),
        {true});
    ASSERT_TRUE(r);
    // The first and last 4 MiB, and what lies between counted.
    constexpr std::size_t KEEP = OutputCapture::KEEP;
    // With KEEP at 4194304 this is 50000000 - 8388608 = 41611392 bytes left out. The 3000000 bytes
    // on stderr are below the limit and stay whole.
    std::string marker = "\n[... " + std::to_string(50000000 - 2 * KEEP) + " bytes left out ...]\n";
    EXPECT_EQ(r->stdout_text.size(), 2 * KEEP + marker.size());
    EXPECT_EQ(r->stdout_text.substr(KEEP, marker.size()), marker);
    EXPECT_EQ(r->stderr_text.size(), 3000000u);
}

TEST_F(Runner, Errors) {
    auto missing = execute_task(make(dir_ / "nope", "true"), {true});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Invalid working directory: " + (dir_ / "nope"));

    // An empty SHELL is not treated like an unset one: the start fails instead of falling back to
    // /bin/sh.
    setenv("SHELL", "", 1);
    auto empty_shell = execute_task(make(dir_.path(), "true"), {true});
    ASSERT_FALSE(empty_shell);
    EXPECT_EQ(empty_shell.error().message().rfind("Execution error for task 'p:t': ", 0), 0u);

    // Unset again, so that the next failure comes from the directory, not the shell.
    unsetenv("SHELL");
    dir_.write("file", "");
    auto not_dir = execute_task(make(dir_ / "file", "true"), {false});
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().kind, RunnerError::Kind::Execution);
}

TEST_F(Runner, SignalGivesShellStyleCode) {
    // $$ is the shell's own process id, so the script kills itself and the code is 143.
    auto r = execute_task(make(dir_.path(), "kill -TERM $$"), {true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 128 + 15);
}

}  // namespace
}  // namespace trelvanic::execution
