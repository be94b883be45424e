// A store killed again and again while it takes in what a peer sends ends with every document
// stored once and rendered: what it committed and did not render, it renders when it runs again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app-base/tests/support/sync_stores.hpp"

namespace vorn::test {
namespace harness_catch_up_test {

namespace {

// The catch-up of a store that is killed again and again while it takes in 200 documents, each
// with one edit: whatever it committed and did not render, it renders once it runs again. (With
// the render at start left out, a score of these documents stay unrendered; making twice as many
// only doubles the time, most of it the maker's own 400 requests under the sanitizer.)
TEST_F(Stores, APullerKilledDuringCatchUpEndsWithEveryDocumentStoredAndRenderedOnce) {
  constexpr int kDocuments = 200;
  constexpr int kKills = 20;
  up(2);
  if (HasFailure()) return;
  stop(1);
  // Requests sent all at once, then their answers read.
  SyncBackend &maker = *side[0];
  const auto each = [&](const char *op, const std::function<CborItem(int)> &args) {
    const uint64_t first = maker.next_id + 1;
    for (int n = 0; n < kDocuments; ++n) EXPECT_TRUE(maker.page.send(++maker.next_id, op, args(n)));
    std::vector<CborItem> out;
    for (int n = 0; n < kDocuments; ++n) {
      CborItem reply = maker.page.final_reply(first + static_cast<uint64_t>(n), 60000);
      const CborItem *data = reply.get("ack") != nullptr ? reply.get("data") : nullptr;
      EXPECT_TRUE(data != nullptr && data->is_bytes()) << op << " " << ::testing::PrintToString(reply);
      out.push_back(data != nullptr ? *data : reply);
    }
    return out;
  };
  const auto made = each("document.add", [&](int n) { return A({B(maker.uid), T("note"), shared({{T("n"), I(n)}})}); });
  ASSERT_FALSE(HasFailure());
  (void)each("document.edit", [&](int n) {
    return A({B(maker.uid), made[static_cast<size_t>(n)], M({{T("$set"), M({{T("edited"), I(n)}})}})});
  });
  ASSERT_FALSE(HasFailure());
  const auto count = [&](const char *table) {
    auto n = rows(ds_db(*side[1]), std::string("SELECT count(*) FROM ") + table);
    return n.empty() ? 0 : std::atoi(n[0].c_str());
  };
  const auto held = [&] { return count("_ds_documents"); };
  // Each kill lands at a random moment once changes come in, wherever the ingest then is.
  std::mt19937 pick(66);
  int landed = 0;
  for (int k = 0; k < kKills; ++k) {
    start(1);
    if (HasFailure()) return;
    const int base = count("_ds_log");
    (void)within(20000, [&] { return count("_ds_log") > base || base == 2 * kDocuments; });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(pick)));
    landed += count("_ds_log") < 2 * kDocuments;
    kill_hard(1);
  }
  RecordProperty("kills_during_catch_up", landed);
  const int before_last_start = held();
  start(1);
  const std::string log_sql = "SELECT hex(hash) FROM _ds_log ORDER BY hash";
  ASSERT_TRUE(within(120000, [&] { return rows(ds_db(*side[1]), log_sql) == rows(ds_db(*side[0]), log_sql); }))
      << "held " << held() << " of " << kDocuments << " (" << before_last_start << " before the last start)\n"
      << logs();

  for (const std::string &file : {ds_db(*side[0]), ds_db(*side[1]), rendered_db(*side[0]), rendered_db(*side[1])})
    EXPECT_EQ(rows(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << file;
  EXPECT_EQ(rows(ds_db(*side[1]), "SELECT count(*), count(DISTINCT hash) FROM _ds_documents"),
            std::vector<std::string>{std::to_string(kDocuments) + "|" + std::to_string(kDocuments)});
  EXPECT_EQ(rows(ds_db(*side[1]), "SELECT count(*) FROM _ds_trash"), std::vector<std::string>{"0"});
  // The rows store 0 rendered as it made each change are the rows of the stored documents.
  const std::string rendered_sql = std::string("SELECT hex(hash), ") + kRenderedContent + " FROM note ORDER BY hash";
  EXPECT_TRUE(within(10000, [&] { return rows(rendered_db(*side[1]), rendered_sql) == rows(rendered_db(*side[0]), rendered_sql); }));
  const auto theirs = rows(rendered_db(*side[0]), rendered_sql), ours = rows(rendered_db(*side[1]), rendered_sql);
  ASSERT_EQ(ours.size(), theirs.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]);
}

// A store killed while it takes in one discover reply of 300 new documents: each part of a reply
// (256 changes, so that a user's edit never waits for a whole reply) is one commit, so the store
// holds whole parts of it after every kill, and the next pull takes in what it lost.
TEST_F(Stores, APullerKilledWhileItTakesInAReplyKeepsWholePartsOfIt) {
  constexpr int kDocuments = 300;
  constexpr int kPart = 256;
  constexpr int kKills = 4;
  up(2);
  if (HasFailure()) return;
  stop(1);
  SyncBackend &maker = *side[0];
  const uint64_t first = maker.next_id + 1;
  for (int n = 0; n < kDocuments; ++n)
    EXPECT_TRUE(maker.page.send(++maker.next_id, "document.add", A({B(maker.uid), T("note"), shared({{T("n"), I(n)}})})));
  for (int n = 0; n < kDocuments; ++n)
    ASSERT_NE(maker.page.final_reply(first + static_cast<uint64_t>(n), 60000).get("ack"), nullptr);
  const auto notes = [&] {
    auto n = rows(ds_db(*side[1]), "SELECT count(*) FROM _ds_log WHERE doc_type = 'note'");
    return n.empty() ? 0 : std::atoi(n[0].c_str());
  };
  const auto replies = [&] {
    const std::string err = side[1]->h.stderr_text();
    int n = 0;
    for (size_t at = err.find("[sync] discover returned"); at != std::string::npos;
         at = err.find("[sync] discover returned", at + 1))
      ++n;
    return n;
  };
  // Each kill lands a random moment after a reply came, while it may still be taken in.
  std::mt19937 pick(67);
  int before_commit = 0;
  for (int k = 0; k < kKills; ++k) {
    start(1);  // a new log of its own
    if (HasFailure()) return;
    ASSERT_TRUE(within(30000, [&] { return replies() > 0; })) << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 4000)(pick)));
    kill_hard(1);
    const int held = notes();
    EXPECT_TRUE(held % kPart == 0 || held == kDocuments) << "kill " << k << ": " << held << " of " << kDocuments;
    before_commit += held == 0;
  }
  RecordProperty("kills_before_commit", before_commit);
  start(1);
  ASSERT_TRUE(within(120000, [&] { return notes() == kDocuments; })) << notes() << "\n" << logs();
  for (const std::string &file : {ds_db(*side[1]), rendered_db(*side[1])})
    EXPECT_EQ(rows(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << file;
  const std::string rendered_sql = std::string("SELECT hex(hash), ") + kRenderedContent + " FROM note ORDER BY hash";
  EXPECT_TRUE(within(20000, [&] { return rows(rendered_db(*side[1]), rendered_sql) == rows(rendered_db(*side[0]), rendered_sql); }));
  EXPECT_EQ(rows(rendered_db(*side[1]), "SELECT count(*) FROM note"), std::vector<std::string>{std::to_string(kDocuments)});
}

}  // namespace
}  // namespace harness_catch_up_test
}  // namespace vorn::test
