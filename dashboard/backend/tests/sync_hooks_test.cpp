// The sync runner's hooks over a rendered database the real store filled: the roots in their
// order with each source failing alone, the empty list while the database is held, and the
// follow-ups started only after a pull that stored something.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/backend/followups.hpp"
#include "dashboard/backend/pull_roots.hpp"
#include "dashboard/backend/sync_hooks.hpp"
#include "dashboard/backend/tests/support/mirror_fixture.hpp"
#include "document-store/persistence/sqlite_stmt.hpp"

namespace vorn::dashboard {
namespace sync_hooks_test {

namespace {

using namespace vorn::test;
using namespace std::chrono_literals;

CborItem B(const Bytes &b) { return CborItem::bytes(b); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The roots as hex, with the first `unordered` of them sorted: a table's rows come in the
// order SQLite chooses, the pull roots in their stored order.
std::vector<std::string> read(const RootsProvider &roots, const Bytes &uid, size_t unordered) {
  std::vector<std::string> out;
  for (const Hash &h : roots(uid)) out.push_back(h.to_hex());
  std::sort(out.begin(), out.begin() + static_cast<long>(std::min(unordered, out.size())));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A "pullRoots" row written past the store, with roots no store write would hold.
void insert_pull_roots(MirrorFixture &f, const std::string &content) {
  auto guard = f.ctx.rendered->mu.lock_blocking();
  const std::array<SqlDatum, 2> binds{SqlDatum(random_id()), SqlDatum(content)};
  auto done = sql_run(f.ctx.rendered->raw(), "INSERT INTO pullRoots (hash, content) VALUES (?1, ?2)", binds);
  ASSERT_TRUE(done) << done.error();
}

std::string buf(const std::string &hex_text) { return "{\"__buf\":\"" + hex_text + "\"}"; }

TEST(SyncRoots, IdentitiesThenContactsThenThePeersPullRoots) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  const RootsProvider roots = sync_roots(f.ctx.rendered);
  const Bytes a = f.make_identity("A"), b = f.make_identity("B");
  const std::vector<std::string> identities = sorted({hex(a), hex(b)});

  EXPECT_EQ(read(roots, a, 2), identities) << "no contact table yet: the identities still count";

  Document contact(CborMap{{T("uid"), B(a)}, {T("contactUid"), B(b)}, {T("name"), T("")}});
  auto made = rt::block_on(f.b.services->store->create_document(std::move(contact), "contact", a));
  ASSERT_TRUE(made) << made.error().to_string();
  const std::vector<std::string> known = join(identities, {made->to_hex()});
  EXPECT_EQ(read(roots, a, 2), known) << "no pull roots table yet";

  const Bytes r1 = random_id(), r2 = random_id(), r3 = random_id();
  rt::block_on(update_pull_roots(f.ctx, a, r1));
  EXPECT_EQ(read(roots, a, 2), join(known, {hex(r1)}));
  EXPECT_EQ(read(roots, b, 2), known) << "another identity's pull roots are not asked for";

  // Upper-case digits are taken; 31 and 33 bytes, odd or non-hex texts and non-objects are
  // dropped; a root that is also an identity, and a repeat, are listed again.
  insert_pull_roots(f, "{\"uid\":" + buf(hex(a)) + ",\"roots\":[" + buf(upper(hex(r2))) + "," +
                           buf(hex(Bytes(31, 1))) + "," + buf(hex(Bytes(33, 1))) + ",5," + buf("abc") + "," +
                           buf("zz" + hex(Bytes(31, 1))) + "," + buf(hex(a)) + "," + buf(hex(r1)) + "]}");
  EXPECT_EQ(read(roots, a, 2), join(known, {hex(r1), hex(r2), hex(a), hex(r1)}));

  // A "__buf" that is not text spoils its whole source, the other one still counts.
  insert_pull_roots(f, "{\"uid\":" + buf(hex(b)) + ",\"roots\":[" + buf(hex(r3)) + ",{\"__buf\":5}]}");
  EXPECT_EQ(read(roots, b, 2), known);

  auto held = f.ctx.rendered->mu.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(roots(a), std::vector<Hash>{}) << "never waits for the database";
  held->release();
  EXPECT_EQ(read(roots, a, 2).size(), 7u);
}

TEST(SyncPredicate, OnlyAPullThatStoredSomethingStartsTheFollowUps) {
  ASSERT_GE(sodium_init(), 0);
  MirrorFixture f;
  ASSERT_TRUE(f.start());
  f.make_identity("Owner");
  // How many "identity.list" calls one follow-up run makes here.
  f.recorder->clear();
  rt::block_on(mirror_followups(f.ctx));
  const size_t per_run = f.recorder->count("identity.list");
  ASSERT_GT(per_run, 0u);
  f.recorder->clear();

  const AfterPullHook after_pull = sync_predicate(sync_spawn_hook(f.ctx));
  after_pull(false);
  after_pull(true);
  after_pull(false);
  after_pull(true);
  ASSERT_TRUE(f.recorder->wait_count("identity.list", 2 * per_run));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(f.recorder->count("identity.list"), 2 * per_run);
}

}  // namespace
}  // namespace sync_hooks_test
}  // namespace vorn::dashboard
