// Window-label patterns and the command check: which page commands reach a handler and which the
// shell refuses before they do.
#include <gtest/gtest.h>

#include "dashboard/shell/authority.hpp"

namespace authority_test {

namespace {

using namespace vorn::shell;

// Runs two tables of cases, one for matching window labels and one for judging page commands; the
// grants in the second carry compiled patterns of the kind the first one tests. A pattern must
// cover the whole label: "*" takes any run of characters, even none, "?" takes exactly one, and a
// backslash makes the next character literal. A backslash at the very end has nothing to escape,
// so that pattern must not compile.
TEST(GlobPattern, MatchesWindowLabels) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  } cases[] = {
      {"main", "main", true},      {"main", "other", false},   {"main", "mainx", false},
      {"main", "mai", false},      {"main", "", false},        {"m*", "main", true},
      {"*", "", true},             {"*", "anything", true},    {"a?c", "abc", true},
      {"a?c", "ac", false},        {"*b*", "abc", true},       {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},  {"a*c", "acbc", true},      {"**x", "yyx", true},
      {"\\*", "*", true},          {"\\*", "x", false},        {"win-\\?", "win-?", true},
  };
  for (const Case &c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g.ok()) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
  EXPECT_FALSE(GlobPattern::compile("main\\").ok());
}

// Remote rows are refused whatever the grants say, even for path|join, whose only grant is for
// remote content. The same command from the page itself gets NoGrant, because the grant's origin
// does not match.
TEST(CommandAuthority, GrantsNameCommandWindowAndOrigin) {
  CommandAuthority a;
  auto main = GlobPattern::compile("main");
  auto tool = GlobPattern::compile("tool-*");
  // Both results are dereferenced in the grants below, so a failed compile has to stop the test
  // here.
  ASSERT_TRUE(main.ok() && tool.ok());
  a.grants[grant_key("window", "minimize")] = {{Origin::Local, {*main}}};
  a.grants[grant_key("window", "show")] = {{Origin::Local, {*main, *tool}}};
  a.grants[grant_key("path", "join")] = {{Origin::Remote, {*main}}};  // only ever for remote content

  struct Case {
    std::string_view command, window;
    Origin origin;
    CommandDecision want;
  } cases[] = {
      {"plugin:window|minimize", "main", Origin::Local, CommandDecision::Allowed},
      {"plugin:window|minimize", "other", Origin::Local, CommandDecision::NoGrant},
      {"plugin:window|minimize", "main", Origin::Remote, CommandDecision::RemoteRefused},
      {"plugin:window|show", "tool-1", Origin::Local, CommandDecision::Allowed},
      {"plugin:window|maximize", "main", Origin::Local, CommandDecision::NoGrant},
      {"plugin:window|", "main", Origin::Local, CommandDecision::NoGrant},
      {"plugin:path|join", "main", Origin::Local, CommandDecision::NoGrant},
      {"plugin:path|join", "main", Origin::Remote, CommandDecision::RemoteRefused},
      // the application's own commands: no grant, but still only from the page itself
      {"rpc_send", "main", Origin::Local, CommandDecision::Allowed},
      {"rpc_send", "other", Origin::Local, CommandDecision::Allowed},
      {"rpc_send", "main", Origin::Remote, CommandDecision::RemoteRefused},
  };
  for (const Case &c : cases)
    EXPECT_EQ(a.check(c.command, c.window, c.origin), c.want) << c.command << " from " << c.window;
}

}  // namespace

}  // namespace authority_test
