// Every store reaches the same verdict on what a peer with write access sends: a scripted
// writer signs changes of its own making (any stamp, any order) and three stores end alike.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app-base/tests/support/signing_writer.hpp"
#include "app-base/tests/support/sync_stores.hpp"

namespace vorn::test {
namespace harness_verdicts_test {

namespace {

Int128 now_ms() { return static_cast<Int128>(now_millis()); }

struct Verdicts : StoresAndWriter {
  bool everywhere(const std::vector<Bytes> &roots, size_t upto = 4) {
    return within(kWaitMs, [&] {
      for (size_t i = 0; i < upto; ++i)
        for (const Bytes &r : roots)
          if (!side[i]->holds(r)) return false;
      return true;
    });
  }
  bool trashed_everywhere(const Bytes &root) {
    return within(kWaitMs, [&] { return trashed(0, root) && trashed(1, root) && trashed(2, root); });
  }
  bool shown_everywhere(const Bytes &root, const std::string &key, const CborItem &value) {
    return within(kWaitMs, [&] { return shows(0, root, key, value) && shows(1, root, key, value) && shows(2, root, key, value); });
  }
  // A parent whose children anyone may make, change and delete.
  CborItem parent(const std::string &title) const {
    CborItem doc = shared({{T("title"), T(title)}});
    const CborItem children = M({{T("note"), M({{T("$create"), T("any")}, {T("$delete"), T("any")}, {T("*"), T("any")}})}});
    doc.as_map().back().value.as_map().push_back({T("$child"), children});
    return doc;
  }
  CborItem share_all() const { return *shared({}).get("share"); }
};

struct Row {
  const char *name;
  std::function<void(Verdicts &)> run;
  const char *not_yet = nullptr;  // why the row is left out for now
};

// A change stamped at the edge of the time range, or far from now: the stores end alike and
// take a later edit of the document everywhere.
void extreme_stamps(Verdicts &t) {
  const Int128 stamps[] = {Int128(INT64_MAX) - 1, Int128(INT64_MAX), Int128(1) << 63, Int128(-5),
                           Int128(253402300799000)};  // the last millisecond of year 9999
  std::vector<Bytes> docs;
  for (size_t k = 0; k < std::size(stamps); ++k) docs.push_back(t.add(0, t.shared({{T("title"), T("v0")}})));
  ASSERT_TRUE(t.everywhere(docs)) << t.logs();
  for (size_t k = 0; k < docs.size(); ++k)
    ASSERT_TRUE(t.writer->edit(docs[k], docs[k], stamps[k], M({{T("$set"), M({{T("title"), T("stamped")}})}})));
  ASSERT_TRUE(t.writer->tell());
  ASSERT_TRUE(t.quiet(Verdicts::kWaitMs)) << t.logs();
  for (size_t k = 0; k < docs.size(); ++k) EXPECT_TRUE(t.set(1, docs[k], "title", T("after")).is_bytes()) << k;
  for (size_t k = 0; k < docs.size(); ++k) {
    SCOPED_TRACE("stamp " + int128_to_string(stamps[k]));
    EXPECT_TRUE(t.shown_everywhere(docs[k], "title", T("after"))) << t.view(0, docs[k]) << t.view(2, docs[k]);
  }
  t.expect_settled(docs);
}

// The editor field governs the title. The writer, the editor, changes the title while store 0
// hands the field to store 2: whichever the stamps put first decides, on every store alike.
void rule_field_both_orders(Verdicts &t) {
  const auto governed = [&] {
    CborItem doc = t.shared({{T("title"), T("v0")}, {T("editor"), B(t.writer->w.uid)}});
    doc.as_map().back().value = M({{T("editor"), T("any")}, {T("*"), T("editor")}, {T("$delete"), T("editor")}});
    return t.add(0, doc);
  };
  const Bytes edit_first = governed(), rule_first = governed();
  ASSERT_TRUE(t.everywhere({edit_first, rule_first})) << t.logs();
  // The title edit stamped before the hand-over, made without seeing it.
  ASSERT_TRUE(t.writer->edit(edit_first, edit_first, now_ms() - 1000, M({{T("$set"), M({{T("title"), T("from-w")}})}})));
  ASSERT_TRUE(t.set(0, edit_first, "editor", B(t.side[2]->uid)).is_bytes());
  // The hand-over first, the title edit after it, still made without seeing it.
  ASSERT_TRUE(t.set(0, rule_first, "editor", B(t.side[2]->uid)).is_bytes());
  ASSERT_TRUE(t.writer->edit(rule_first, rule_first, now_ms() + 1000, M({{T("$set"), M({{T("title"), T("from-w")}})}})));
  ASSERT_TRUE(t.writer->tell());
  ASSERT_TRUE(t.quiet(Verdicts::kWaitMs)) << t.logs();
  t.expect_settled({edit_first, rule_first});
  EXPECT_TRUE(t.shown_everywhere(edit_first, "title", T("from-w"))) << t.view(0, edit_first);
  EXPECT_TRUE(t.shown_everywhere(rule_first, "title", T("v0"))) << t.view(0, rule_first);
}

// The writer edits one child, deletes another and makes a third under a parent that store 0
// deletes before it hears of them: the third joins the others in the trash everywhere, and
// once store 0 restores the parent all show the same, unrestarted.
void children_apart(Verdicts &t) {
  const Bytes p = t.add(0, t.parent("p"));
  ASSERT_TRUE(t.everywhere({p})) << t.logs();
  const Bytes edited = t.add(0, t.shared({{T("title"), T("child")}, {T("parent"), B(p)}}));
  const Bytes gone = t.add(0, t.shared({{T("title"), T("gone")}, {T("parent"), B(p)}}));
  ASSERT_TRUE(t.everywhere({edited, gone})) << t.logs();
  ASSERT_TRUE(t.writer->edit(edited, edited, now_ms(), M({{T("$set"), M({{T("title"), T("child-edited-by-w")}})}})));
  ASSERT_TRUE(t.writer->remove(gone, gone, now_ms(), t.share_all()));
  CborItem made = t.shared({{T("title"), T("made-by-w")}, {T("parent"), B(p)}});
  const auto born = t.writer->create(std::move(made), now_ms());
  ASSERT_TRUE(born);
  ASSERT_TRUE(t.remove(0, p));
  ASSERT_TRUE(t.trashed_everywhere(p)) << t.logs();
  ASSERT_TRUE(t.writer->tell());
  ASSERT_TRUE(t.quiet(Verdicts::kWaitMs)) << t.logs();
  EXPECT_TRUE(t.trashed_everywhere(*born)) << t.logs();
  ASSERT_TRUE(t.restore(0, p).is_bytes());
  ASSERT_TRUE(t.quiet(Verdicts::kWaitMs)) << t.logs();
  t.expect_settled({p, edited, gone, *born});
  EXPECT_TRUE(t.shown_everywhere(edited, "title", T("child-edited-by-w")));
  EXPECT_TRUE(t.shown_everywhere(*born, "title", T("made-by-w")));
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(t.trashed(i, gone)) << "store " << i;
}

// A child made apart under a parent deleted meanwhile joins the parent in the trash on every
// store; more than a reply of the same writer's documents after it arrive, and the child comes
// back with the parent.
void child_in_the_trash_then_more(Verdicts &t) {
  const Bytes p = t.add(0, t.parent("p"));
  ASSERT_TRUE(t.everywhere({p})) << t.logs();
  const auto child = t.writer->create(t.shared({{T("title"), T("waits")}, {T("parent"), B(p)}}), now_ms());
  ASSERT_TRUE(child);
  ASSERT_TRUE(t.remove(0, p));
  ASSERT_TRUE(t.trashed_everywhere(p)) << t.logs();
  std::vector<Bytes> later;
  const std::string body(820 * 1024, 'x');
  for (int k = 0; k < 4; ++k) later.push_back(t.add(3, t.shared({{T("n"), I(k)}, {T("body"), T(body)}})));
  EXPECT_TRUE(t.everywhere(later, 3)) << t.logs();
  EXPECT_TRUE(t.trashed_everywhere(*child)) << t.logs();
  ASSERT_TRUE(t.restore(0, p).is_bytes());
  EXPECT_TRUE(t.everywhere({*child}, 3)) << t.logs();
  t.expect_settled({p, *child});
}

// A change over what a reply carries to a document someone else can receive is refused when
// made, whichever way the share names them.
void share_forms_over_the_cap(Verdicts &t) {
  const std::string big(3153920, 'x');
  const std::string other = hex_encode(t.side[1]->uid);
  const std::pair<const char *, CborItem> forms[] = {
      {"users true", M({{T("users"), M({{T(other), CborItem::boolean(true)}})}})},
      {"users false", M({{T("users"), M({{T(other), CborItem::boolean(false)}})}})},
      {"self", M({{T("self"), CborItem::boolean(true)}})},
  };
  for (const auto &[name, share] : forms) {
    SCOPED_TRACE(name);
    CborItem made = t.add_raw(0, Stores::open_to_all({{T("body"), T(big)}, {T("share"), share}}));
    EXPECT_FALSE(made.is_bytes()) << "acknowledged";
  }
}

// A title edit the rules refuse, stamped two days ahead less a minute, is logged inert on
// every store and sets no clock there: the editor's later edit is stamped by its own clock,
// and every store shows it.
void refused_far_ahead(Verdicts &t) {
  CborItem doc = t.shared({{T("title"), T("v0")}, {T("editor"), B(t.side[1]->uid)}});
  doc.as_map().back().value = M({{T("editor"), T("any")}, {T("*"), T("editor")}, {T("$delete"), T("editor")}});
  const Bytes root = t.add(0, doc);
  ASSERT_TRUE(t.everywhere({root})) << t.logs();
  const Int128 far = now_ms() + Int128(2 * 24 * 3600 * 1000) - 60'000;
  const auto inert = t.writer->edit(root, root, far, M({{T("$set"), M({{T("title"), T("from-w")}})}}));
  ASSERT_TRUE(inert);
  ASSERT_TRUE(t.writer->tell());
  const std::string logged = "SELECT 1 FROM _ds_log WHERE hash = x'" + hex_encode(*inert) + "'";
  ASSERT_TRUE(within(Verdicts::kWaitMs, [&] {
    for (size_t i = 0; i < 3; ++i)
      if (rows(ds_db(*t.side[i]), logged).empty()) return false;
    return true;
  })) << t.logs();
  const CborItem after = t.set(1, root, "title", T("after"));
  ASSERT_TRUE(after.is_bytes()) << ::testing::PrintToString(after);
  const auto stamped = rows(ds_db(*t.side[1]), "SELECT time FROM _ds_log WHERE hash = x'" + hex_encode(after.as_bytes()) + "'");
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_LT(std::stoll(stamped[0]), static_cast<int64_t>(now_ms()) + 60'000) << "stamped after the refused change";
  EXPECT_TRUE(t.shown_everywhere(root, "title", T("after"))) << t.view(0, root) << t.view(2, root);
  t.expect_settled({root});
}

// A row left out says why; it fails today.
const Row kRows[] = {
    {"ExtremeStamps", extreme_stamps},
    {"RuleFieldChangedBesideAnEditItGoverns", rule_field_both_orders},
    {"ChildrenChangedApartUnderADeletedParent", children_apart},
    {"ChildInTheTrashThenMoreThanAReply", child_in_the_trash_then_more},
    {"ShareFormsOverTheCap", share_forms_over_the_cap},
    {"RefusedChangeFarAheadMovesNoLaterStamp", refused_far_ahead},
};

}  // namespace

TEST_F(Verdicts, EveryStoreEndsAlikeOnWhatAWriterSends) {
  if (HasFailure()) return;
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.name);
    if (row.not_yet != nullptr) {
      std::cerr << "row " << row.name << " left out: " << row.not_yet << "\n";
      continue;
    }
    row.run(*this);
    if (HasFatalFailure()) return;
  }
}

}  // namespace harness_verdicts_test
}  // namespace vorn::test
