// Command checks before the shell runs a page's command, and the glob patterns that name windows.
// The patterns are compiled once, when the grants are built.
#include "dashboard/shell/authority.hpp"

namespace vorn::shell {

Result<GlobPattern, std::string> GlobPattern::compile(std::string_view text) {
  GlobPattern g;
  g.text_ = std::string(text);
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '*') {
      if (g.tokens_.empty() || g.tokens_.back().kind != Kind::Star) g.tokens_.push_back({Kind::Star, 0});
    } else if (c == '?') {
      g.tokens_.push_back({Kind::Any, 0});
    } else if (c == '\\') {
      if (++i == text.size()) return fail("glob pattern ends in an escape: " + g.text_);
      g.tokens_.push_back({Kind::Literal, text[i]});
    } else {
      g.tokens_.push_back({Kind::Literal, c});
    }
  }
  return g;
}

bool GlobPattern::matches(std::string_view label) const {
  // Greedy match with one backtrack point: the last star seen and where its run ends.
  size_t t = 0, s = 0, star_t = std::string::npos, star_s = 0;
  while (s < label.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Kind::Star) {
      star_t = t++;
      star_s = s;
    } else if (t < tokens_.size() &&
               (tokens_[t].kind == Kind::Any || (tokens_[t].kind == Kind::Literal && tokens_[t].c == label[s]))) {
      t++;
      s++;
    } else if (star_t != std::string::npos) {
      t = star_t + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Kind::Star) t++;
  return t == tokens_.size();
}

CommandDecision CommandAuthority::check(std::string_view command, std::string_view window_label, Origin origin) const {
  if (origin != Origin::Local) return CommandDecision::RemoteRefused;
  if (!command.starts_with("plugin:")) return CommandDecision::Allowed;
  auto it = grants.find(command);
  if (it == grants.end()) return CommandDecision::NoGrant;
  for (const GrantEntry &g : it->second) {
    if (g.context != origin) continue;
    for (const GlobPattern &w : g.windows)
      if (w.matches(window_label)) return CommandDecision::Allowed;
  }
  return CommandDecision::NoGrant;
}

std::string grant_key(std::string_view group, std::string_view command) {
  std::string k = "plugin:";
  k.append(group);
  k.push_back('|');
  k.append(command);
  return k;
}

}  // namespace vorn::shell
