// Backends that sync a document end with the same document, log and rendered row, whatever
// order its changes reached them in: deletions racing edits, concurrent deletions, late shares.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app-base/tests/support/sync_stores.hpp"

namespace vorn::test {
namespace harness_convergence_test {

namespace {

// How each fault's scenario runs, all on three stores; every one ends with them agreeing.
enum class Scenario {
  EditsWhileDeleted,       // edits made on a store that has not heard of the deletion
  ConcurrentDeletions,     // two stores delete apart, then one restores
  SharedAfterDiscover,     // a document shared after the peer's discover moved past its creation
  RenderedBehind,          // rendered rows a stop between a commit and its render left missing or stale
  ChildOfRestoredParent,   // a child made under a parent the others had in the trash, then restored
};

struct Case {
  const char *name;
  Scenario scenario;
};

class Converge : public Stores, public ::testing::WithParamInterface<Case> {};

TEST_P(Converge, EveryStoreShowsTheSameDocumentLogAndRow) {
  up(3);
  if (HasFailure()) return;
  switch (GetParam().scenario) {
    case Scenario::EditsWhileDeleted: {
      const Bytes d = add(0, shared({{T("title"), T("racing")}}));
      ASSERT_TRUE(within(15000, [&] { return side[1]->holds(d) && side[2]->holds(d); })) << logs();
      stop(1);
      stop(2);
      ASSERT_TRUE(remove(0, d));
      stop(0);
      start(1);
      for (int k = 0; k < 5; ++k) ASSERT_TRUE(set(1, d, "late", I(k)).is_bytes());
      start(0);
      start(2);
      // Store 0 takes the late edits into the trashed copy; 1 and 2 take the deletion.
      ASSERT_TRUE(within(20000, [&] { return trashed(1, d) && trashed(2, d); })) << logs();
      expect_settled({d});
      ASSERT_TRUE(restore(0, d).is_bytes());
      expect_settled({d});
      EXPECT_TRUE(shows(2, d, "late", I(4))) << view(2, d);
      break;
    }
    case Scenario::ConcurrentDeletions: {
      const Bytes d = add(0, shared({{T("title"), T("twice")}}));
      ASSERT_TRUE(within(15000, [&] { return side[1]->holds(d) && side[2]->holds(d); })) << logs();
      stop(1);
      ASSERT_TRUE(remove(0, d));
      ASSERT_TRUE(within(15000, [&] { return trashed(2, d); })) << logs();
      stop(0);
      stop(2);
      start(1);
      ASSERT_TRUE(remove(1, d));
      start(0);
      start(2);
      expect_settled({d});
      ASSERT_TRUE(restore(0, d).is_bytes());
      expect_settled({d});
      for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(side[i]->holds(d)) << "store " << i << " keeps it deleted";
      break;
    }
    case Scenario::SharedAfterDiscover: {
      const Bytes late = add(0, writable({{T("title"), T("late")}}));
      const Bytes early = add(0, shared({{T("title"), T("early")}}));
      ASSERT_TRUE(within(15000, [&] { return side[1]->holds(early) && side[2]->holds(early); })) << logs();
      CborMap users;
      for (size_t j : {0, 1, 2}) users.push_back({T(hex_encode(side[j]->uid)), CborItem::boolean(true)});
      ASSERT_TRUE(set(0, late, "share", M({{T("users"), CborItem::map(std::move(users))}})).is_bytes());
      expect_settled({late, early});
      for (size_t i : {1, 2}) EXPECT_TRUE(side[i]->holds(late)) << "store " << i;
      break;
    }
    case Scenario::RenderedBehind: {
      const Bytes gone = add(0, shared({{T("title"), T("gone")}}));
      const Bytes stale = add(0, shared({{T("title"), T("first")}}));
      ASSERT_TRUE(set(0, stale, "title", T("second")).is_bytes());
      ASSERT_TRUE(within(15000, [&] { return shows(1, stale, "title", T("second")) && shows(2, stale, "title", T("second")) &&
                                             side[2]->holds(gone); }))
          << logs();
      // Store 1 stopped with one row never written and one kept at the genesis; store 2 loses
      // a row while it runs, and then takes the changes again from a store that restarted.
      stop(1);
      const auto write = [](const std::string &file, const std::string &sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
      };
      write(rendered_db(*side[1]), "DELETE FROM note WHERE hash = x'" + hex_encode(gone) + "'");
      write(rendered_db(*side[1]), "UPDATE note SET content = json_set(content, '$.title', 'first') WHERE hash = x'" +
                                       hex_encode(stale) + "'");
      write(rendered_db(*side[2]), "DELETE FROM note WHERE hash = x'" + hex_encode(gone) + "'");
      start(1);
      stop(0);
      start(0);
      expect_settled({gone, stale});
      break;
    }
    case Scenario::ChildOfRestoredParent: {
      const CborItem children = M({{T("note"), M({{T("$create"), T("any")}, {T("$delete"), T("any")}, {T("*"), T("any")}})}});
      CborItem parent_doc = shared({{T("title"), T("parent")}});
      parent_doc.as_map().back().value.as_map().push_back({T("$child"), children});
      const Bytes p = add(0, parent_doc);
      ASSERT_TRUE(within(15000, [&] { return side[1]->holds(p) && side[2]->holds(p); })) << logs();
      stop(1);
      ASSERT_TRUE(remove(0, p));
      ASSERT_TRUE(within(15000, [&] { return trashed(2, p); })) << logs();
      stop(0);
      stop(2);
      start(1);
      const Bytes c = add(1, shared({{T("title"), T("child")}, {T("parent"), B(p)}}));
      // Store 0 is offered the child while its parent is in its trash, and takes the deletion
      // to store 1; store 2, down, cannot hand the child over later.
      start(0);
      ASSERT_TRUE(within(20000, [&] {
        return trashed(1, p) && side[0]->h.stderr_text().find("[sync] discover returned") != std::string::npos;
      })) << logs();
      ASSERT_TRUE(quiet()) << logs();
      ASSERT_FALSE(side[0]->holds(c));
      ASSERT_TRUE(restore(0, p).is_bytes());
      EXPECT_TRUE(within(20000, [&] { return side[0]->holds(c); })) << "the restore did not bring the child\n" << logs();
      start(2);
      expect_settled({p, c});
      for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(side[i]->holds(c)) << "store " << i << " lacks the child";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, Converge,
                         ::testing::Values(Case{"EditsWhileDeleted", Scenario::EditsWhileDeleted},
                                           Case{"ConcurrentDeletions", Scenario::ConcurrentDeletions},
                                           Case{"SharedAfterDiscover", Scenario::SharedAfterDiscover},
                                           Case{"RenderedBehind", Scenario::RenderedBehind},
                                           Case{"ChildOfRestoredParent", Scenario::ChildOfRestoredParent}),
                         [](const auto &info) { return std::string(info.param.name); });

long env_number(const char *name, long fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Random changes on three stores (creates, edits, saves, deletions, restores, shares, unshares,
// shares again by a store perhaps taken out, and hand-overs of a rule field) while links are cut and healed and the third store is killed and started again.
// Once all are linked and have pulled, every store a document is shared with shows the same of
// it as the store that made it. VORN_SYNC_SEED picks another run, VORN_SYNC_OPS a longer one.
TEST_F(Stores, RandomChangesWhileLinksComeAndGoEndAgreed) {
  const auto seed = static_cast<uint32_t>(env_number("VORN_SYNC_SEED", 66001));
  const long ops = env_number("VORN_SYNC_OPS", 200);
  SCOPED_TRACE("VORN_SYNC_SEED=" + std::to_string(seed));
  // Store 1's clock runs a seed-chosen offset within a minute of the others', as a laptop's may.
  if (access(kFakeTime, R_OK) != 0) GTEST_SKIP() << kFakeTime << " missing (scripts/install-deps adds faketime)";
  const int offset = static_cast<int>(std::mt19937(seed)() % 121) - 60;
  SCOPED_TRACE("store 1's clock " + std::to_string(offset) + " s");
  envs = {{}, skewed_clock_env((offset < 0 ? "" : "+") + std::to_string(offset))};
  compare_updated = true;
  up(3);
  if (HasFailure()) return;
  std::mt19937 rng(seed);
  const auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  struct Made {
    Bytes root;
    size_t by;
  };
  std::vector<Made> docs;
  const auto users_of = [&](size_t by, unsigned mask) {
    CborMap users;
    for (size_t j = 0; j < side.size(); ++j)
      if (j == by || (mask >> j & 1u)) users.push_back({T(hex_encode(side[j]->uid)), CborItem::boolean(true)});
    return M({{T("users"), CborItem::map(std::move(users))}});
  };
  const auto running_store = [&] {
    for (;;)
      if (size_t i = below(side.size()); running(i)) return i;
  };
  for (long op = 0; op < ops; ++op) {
    const size_t i = running_store();
    const size_t what = docs.empty() ? 0 : below(23);
    const Made *d = docs.empty() ? nullptr : &docs[below(docs.size())];
    if (what < 3) {
      CborItem doc = open_to_all({{T("n"), I(static_cast<int64_t>(op))}, {T("share"), users_of(i, 7u)}});
      // Some documents let only the store their "editor" field names change their fields.
      if (below(3) == 0) {
        doc.as_map().push_back({T("editor"), B(side[i]->uid)});
        doc.as_map()[doc.as_map().size() - 2].value = M({{T("editor"), T("any")}, {T("*"), T("editor")}, {T("$delete"), T("any")}});
      }
      if (Bytes h = add(i, doc); h.size() == 32) docs.push_back({h, i});
    } else if (what >= 20) {
      // A store, perhaps taken out of the share on the others, shares it with everyone again on
      // its own copy; or a document's editor is handed to another store.
      if (what == 20)
        (void)set(i, d->root, "share", users_of(d->by, 7u));
      else
        (void)set(i, d->root, "editor", B(side[below(side.size())]->uid));
    } else if (what < 9) {
      (void)set(i, d->root, "k" + std::to_string(below(3)), I(static_cast<int64_t>(below(1000))));
    } else if (what < 11) {
      CborItem doc = side[i]->get(d->root);
      if (doc.is_map() && doc.get("err") == nullptr) {
        doc = without(doc, "title");
        doc.as_map().push_back({T("title"), T("saved " + std::to_string(op))});
        (void)side[i]->call("document.save", A({B(side[i]->uid), B(d->root), doc}));
      }
    } else if (what < 13) {
      (void)side[i]->call("document.delete", A({B(side[i]->uid), B(d->root)}));
    } else if (what < 15) {
      (void)restore(i, d->root);
    } else if (what < 17) {
      (void)set(i, d->root, "share", users_of(d->by, static_cast<unsigned>(below(8))));
    } else if (what < 19) {
      // Cut one of the store's links; the next heal or its core links it again.
      auto list = side[i]->core("connection.list");
      if (list && list->is_array() && !list->as_array().empty()) {
        const CborItem &c = list->as_array()[below(list->as_array().size())];
        if (const CborItem *cid = c.get("cid")) (void)side[i]->core("connection.disconnect", A({*cid}));
      }
    } else if (running(2) && below(4) == 0) {
      kill_hard(2);
    } else {
      if (!running(2)) {
        ASSERT_EQ(side[2]->start(), "");
      }
      link();
      if (HasFailure()) return;
    }
  }
  if (!running(2)) {
    ASSERT_EQ(side[2]->start(), "");
  }
  link();
  if (HasFailure()) return;
  for (auto &s : side) ASSERT_TRUE(s->page.command(M({{T("publish"), A({T("sync.trigger_pull"), B(s->uid)})}})));

  // Who must agree on a document: its maker and whom its maker's copy is shared with now (in a
  // trashed copy, a key of its users; an "editor" names a store it may not be shared with).
  const auto sharers = [&](const Made &m) {
    std::vector<size_t> out{m.by};
    const std::string seen = view(m.by, m.root);
    CborItem live = side[m.by]->get(m.root);
    for (size_t j = 0; j < side.size(); ++j) {
      if (j == m.by) continue;
      const std::string hex = hex_encode(side[j]->uid);
      const CborItem *share = live.is_map() ? live.get("share") : nullptr;
      const CborItem *users = share != nullptr && share->is_map() ? share->get("users") : nullptr;
      if ((users != nullptr && users->is_map() && users->get(hex) != nullptr) ||
          seen.find("\"" + hex + "\":") != std::string::npos)
        out.push_back(j);
    }
    return out;
  };
  const auto disagreement = [&]() -> std::string {
    for (const Made &m : docs) {
      const auto who = sharers(m);
      const std::string first = view(who[0], m.root);
      for (size_t k = 1; k < who.size(); ++k)
        if (const std::string other = view(who[k], m.root); other != first)
          return "document " + hex_encode(m.root) + ": store " + std::to_string(who[0]) + "\n" + first + "store " +
                 std::to_string(who[k]) + "\n" + other;
    }
    return "";
  };
  EXPECT_TRUE(within(60000, [&] { return disagreement().empty(); })) << disagreement() << logs();
}

}  // namespace
}  // namespace harness_convergence_test
}  // namespace vorn::test
