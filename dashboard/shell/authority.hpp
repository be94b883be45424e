// Which of the shell's own commands the page may call: grants keyed "plugin:<group>|<command>",
// each for local content in windows whose label matches a glob pattern.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorn::shell {

// A window-label pattern: "*" matches any run of characters, "?" any one, "\" takes the next
// character literally.
class GlobPattern {
 public:
  static Result<GlobPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string &text() const { return text_; }

 private:
  enum class Kind { Literal, Any, Star };
  struct Token {
    Kind kind;
    char c;
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// Where the calling script came from: the program's own page, or anything else.
enum class Origin { Local, Remote };

struct GrantEntry {
  Origin context = Origin::Local;
  std::vector<GlobPattern> windows;
};

enum class CommandDecision { Allowed, NoGrant, RemoteRefused };

struct CommandAuthority {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> grants;

  // Remote content may call nothing. A shell command ("plugin:...") runs only under a grant
  // matching the window and the origin; the application's own commands need none, since it
  // defines no permissions of its own.
  CommandDecision check(std::string_view command, std::string_view window_label, Origin origin) const;
  bool allows(std::string_view command, std::string_view window_label, Origin origin) const {
    return check(command, window_label, origin) == CommandDecision::Allowed;
  }
};

std::string grant_key(std::string_view group, std::string_view command);

}  // namespace vorn::shell
