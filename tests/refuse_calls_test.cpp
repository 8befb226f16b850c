// The preloaded library (tests/support/refuse_calls.cpp) refuses to run
// with a word it does not know, so that a misspelt row fails instead of
// passing as a refusal that was never reached.

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"

namespace orvantis::testing {
namespace {

// One row of the table. name becomes part of the test's name, so it has to be unique and made of
// letters and digits; variable and value are joined with "=" into the child's environment; message
// is the middle of the error line expected from it.
struct UnknownWord {
    std::string name;
    std::string variable;
    std::string value;
    std::string message;
};

// GoogleTest finds this by its name and argument type, and shows a failing row as, say,
// ORVANTIS_REFUSE=sync= instead of a dump of its bytes.
void PrintTo(const UnknownWord& word, std::ostream* out) {
    *out << word.variable << "=" << word.value;
}

class RefuseCalls : public ::testing::TestWithParam<UnknownWord> {};

TEST_P(RefuseCalls, UnknownWordEndsTheRunNamingIt) {
    const UnknownWord& word = GetParam();
    TempDir dir;
    const RunOptions options{.preload = ORVANTIS_REFUSE_CALLS,
                             .environment = {word.variable + "=" + word.value}};
    const RunResult run = run_orvantis(dir.path(), {"in.wal", "out.tga"}, options);
    // A child ended by a signal would give -1 here, so 125 also shows that it exited by itself.
    EXPECT_EQ(run.status, 125);
    EXPECT_EQ(run.out, "") << "the converter's main was reached";
    EXPECT_EQ(run.err, "refuse_calls: " + word.message + " in " + word.variable + "\n");
}

// MisspeltError puts a well-formed item before the bad one: the message must name only "EIOO",
// which shows that the items after the first are checked too.
INSTANTIATE_TEST_SUITE_P(
    Words, RefuseCalls,
    ::testing::Values(UnknownWord{"MisspeltCall", "ORVANTIS_REFUSE", "snyc=EIO",
                                  "unknown call \"snyc\""},
                      UnknownWord{"MisspeltError", "ORVANTIS_REFUSE", "fchmod=EPERM,sync=EIOO",
                                  "unknown error \"EIOO\""},
                      UnknownWord{"EmptyError", "ORVANTIS_REFUSE", "sync=", "unknown error \"\""},
                      UnknownWord{"NoError", "ORVANTIS_REFUSE", "sync", "unknown refusal \"sync\""},
                      UnknownWord{"MisspeltHook", "ORVANTIS_HOOK", "write:shrot:7",
                                  "unknown hook \"write:shrot:7\""},
                      UnknownWord{"CountNotANumber", "ORVANTIS_HOOK", "write:short:seven",
                                  "unknown hook \"write:short:seven\""},
                      UnknownWord{"HookWithoutPath", "ORVANTIS_HOOK",
                                  "sync:file:", "unknown hook path \"sync:file:\""}),
    [](const ::testing::TestParamInfo<UnknownWord>& test) { return test.param.name; });

} // namespace
} // namespace orvantis::testing
