// Share checks as one table over requesters, tokens, "*", public, users maps, token arrays and
// parent references, with the kinds that must grant nothing.
#include <gtest/gtest.h>

#include "document-store/model/share.hpp"
#include "document-store/model/tests/support/item_builders.hpp"

namespace share_test {

using namespace vorn;
using vorn::testing::A;
using vorn::testing::M;
using vorn::testing::T;

namespace {

// Checks what a document's share entry grants and to whom, by building small documents and asking
// three questions of each. Entries reach Document in the order given with duplicates kept, which
// the rows about a first uid, ref or share depend on. Each row of the main table goes to
// share_users, share_tokens and share_ref_is_parent in turn, so a row that grants in one way also
// shows that the other two do not. A second test covers the token comparison by itself.
Document doc_with(std::initializer_list<std::pair<CborItem, CborItem>> xs) { return Document(M(xs).as_map()); }
Document shared(CborItem share) { return doc_with({{T("title"), T("x")}, {T("share"), std::move(share)}}); }

// Shifts only a to f, which is all a hex text needs; digits pass through unchanged.
std::string upper(std::string s) {
  for (auto &c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

TEST(Share, ReadChecks) {
  // The reader is filled with 0xab so that its hex form has letters. With digits only, as 0x01
  // would give, upper would change nothing and the upper-case row would test nothing.
  const Bytes reader(32, 0xab), author(32, 0x01), caller(32, 0x77), star{'*'};
  // The first 31 bytes of caller, so a comparison of the common prefix alone would wrongly match.
  const Bytes short_caller(caller.begin(), caller.end() - 1);
  const std::string reader_hex = to_hex(reader);
  const Document plain = doc_with({{T("title"), T("x")}});
  const Document authored = doc_with({{T("uid"), CborItem::bytes(reader)}});
  // The reader's uid is present but second, so a lookup that went on past the first uid would
  // grant the read.
  const Document second_uid = doc_with({{T("uid"), CborItem::bytes(author)}, {T("uid"), CborItem::bytes(reader)}});
  using Tokens = std::vector<std::string>;

  const struct {
    const char *name;
    Bytes requester;
    Tokens tokens;
    Document doc;
    bool users;
    bool by_token;
    bool parent;
  } cases[] = {
      {"star reads a document without share", star, {}, plain, true, false, false},
      {"author reads its own document", reader, {}, authored, true, false, false},
      {"only the first uid counts", reader, {}, second_uid, false, false, false},
      {"caller's own id", caller, {}, plain, true, false, false},
      {"31 bytes never match the caller's id", short_caller, {}, plain, false, false, false},
      {"stranger, no share", reader, {"t"}, plain, false, false, false},
      {"public", reader, {}, shared(M({{T("public"), CborItem::boolean(true)}})), true, false, false},
      {"public false is still public", reader, {}, shared(M({{T("public"), CborItem::boolean(false)}})), true, false,
       false},
      {"share not a map", reader, {"t"}, shared(A({T("public")})), false, false, false},
      {"users map with the reader", reader, {}, shared(M({{T("users"), M({{T(reader_hex), CborItem::boolean(false)}})}})),
       true, false, false},
      {"users map with another reader", reader, {},
       shared(M({{T("users"), M({{T(to_hex(author)), CborItem::boolean(true)}})}})), false, false, false},
      {"users as an array of hex texts", reader, {}, shared(M({{T("users"), A({T(reader_hex)})}})), false, false, false},
      {"users key in upper case", reader, {}, shared(M({{T("users"), M({{T(upper(reader_hex)), T("")}})}})), false,
       false, false},
      {"users key as bytes", reader, {}, shared(M({{T("users"), M({{CborItem::bytes(reader), T("")}})}})), false, false,
       false},
      {"token held", reader, {"s", "t"}, shared(M({{T("tokens"), A({CborItem::integer(1), T("t")})}})), false, true,
       false},
      {"no tokens held", reader, {}, shared(M({{T("tokens"), A({T("t")})}})), false, false, false},
      {"token differs in case", reader, {"T"}, shared(M({{T("tokens"), A({T("t")})}})), false, false, false},
      {"tokens not an array", reader, {"t"}, shared(M({{T("tokens"), T("t")}})), false, false, false},
      {"token as bytes is ignored", reader, {"t"}, shared(M({{T("tokens"), A({CborItem::bytes({'t'})})}})), false,
       false, false},
      {"ref parent", reader, {}, shared(M({{T("ref"), T("parent")}})), false, false, true},
      {"ref Parent", reader, {}, shared(M({{T("ref"), T("Parent")}})), false, false, false},
      {"first ref decides", reader, {}, shared(M({{T("ref"), T("self")}, {T("ref"), T("parent")}})), false, false,
       false},
      {"ref as bytes", reader, {}, shared(M({{T("ref"), CborItem::bytes({'p'})}})), false, false, false},
      {"only the first share counts", reader, {"t"},
       doc_with({{T("share"), T("none")}, {T("share"), M({{T("public"), CborItem::null()}, {T("tokens"), A({T("t")})},
                                                          {T("ref"), T("parent")}})}}),
       false, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The same caller is passed for every row, but only "caller's own id" also has it as the
    // requester, and that row is granted on a document with neither uid nor share.
    EXPECT_EQ(share_users(c.requester, caller, c.doc), c.users);
    EXPECT_EQ(share_tokens(c.tokens, c.doc), c.by_token);
    EXPECT_EQ(share_ref_is_parent(c.doc), c.parent);
  }
}

// One common element is enough, as {x, y} against {y} shows, and an empty list on either side
// gives false. Elements match whole and by exact case, so x meets neither X nor xx, while an empty
// text equals another empty text.
TEST(Share, TokensContain) {
  using Tokens = std::vector<std::string>;
  const struct {
    Tokens a, b;
    bool want;
  } cases[] = {
      {{}, {"x"}, false},        {{"x"}, {}, false},          {{"x", "y"}, {"y"}, true},
      {{"x"}, {"X"}, false},     {{"x"}, {"xx"}, false},      {{""}, {""}, true},
  };
  for (const auto &c : cases) EXPECT_EQ(tokens_contain(c.a, c.b), c.want);
}

}  // namespace share_test
