// Semantic versions as the package record parses and orders them.
#include <gtest/gtest.h>

#include "dashboard/shell/context.hpp"

namespace context_test {

namespace {

using vorn::shell::SemVer;

// Parses version texts and compares the results. The parser must take the whole text or refuse it:
// missing or extra parts, leading zeros, spaces, empty identifiers and numbers too big for 64
// bits, such as the twenty nines, are all errors.
TEST(SemVer, ParsesStrictly) {
  auto v = SemVer::parse("0.1.6");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 6u);
  EXPECT_TRUE(v->pre.empty() && v->build.empty());

  auto full = SemVer::parse("1.22.333-alpha.1+build.5");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->patch, 333u);
  EXPECT_EQ(full->pre, "alpha.1");
  EXPECT_EQ(full->build, "build.5");

  for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "a.b.c", "1.2.3-", "1.2.3-01",
                               "1.2.3-a..b", "1.2.3+", "1.2.3+a_b", " 1.2.3", "1.2.-3", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
}

TEST(SemVer, OrdersByPrecedence) {
  // Each lower than the next.
  const char *chain[] = {"0.1.5",         "0.1.6",         "0.1.7",       "0.2.0",         "1.0.0-alpha",
                         "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
                         "1.0.0-rc.1",    "1.0.0",         "2.0.0",       "10.0.0"};
  // Comparing neighbours in both directions is enough to fix the chain's order. Numeric parts
  // compare as numbers, so beta.2 comes before beta.11 and 2.0.0 before 10.0.0, where text order
  // would reverse both; a pre-release comes before its release.
  for (size_t i = 0; i + 1 < std::size(chain); i++) {
    auto a = SemVer::parse(chain[i]), b = SemVer::parse(chain[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << chain[i];
    EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(*b, *a) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));  // build parts do not order
}

}  // namespace

}  // namespace context_test
