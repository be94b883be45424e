/* The app permission database in-process: grants, contact rules, pins and their merge, and the
 * file "vorn_apps.db" read back with libcbor, loaded from odd files and kept whole when a save fails. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "core/apps.h"
#include "core/hooks.h"
#include "core/tests/cbor_diag.h"

namespace apps_db_test {

namespace {

using Bytes = std::vector<unsigned char>;

// One byte repeated VORN_ID_LEN times, so ids with different fills differ and a test can tell them
// apart by their first byte alone. The result is a temporary: id(1).data() may be passed to a
// call, but it dangles once that statement ends, so tests that need a pointer for longer keep the
// Bytes in a local.
Bytes id(uint8_t fill) { return Bytes(VORN_ID_LEN, fill); }
std::string hex_id(uint8_t fill) {
  Bytes b = id(fill);
  return cbordiag::hex(b.data(), b.size());
}

// A missing file reads as an empty vector, not as an error.
Bytes read_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The old content is dropped first, and the stream closes on return, so a load that follows sees
// the complete file.
void write_bytes(const std::string &path, const Bytes &b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write((const char *)b.data(), (std::streamsize)b.size());
}

// Every field of every entry, in table order: two tables print the same only when they are equal.
std::string dump(const vorn_core &core) {
  std::string out;
  // Takes an id array as flat bytes and adds a comma after each id, so a count of 0 adds nothing
  // and two lists of different length cannot print alike.
  auto ids = [&](const uint8_t *p, int n) {
    for (int i = 0; i < n; i++) out += cbordiag::hex(p + i * VORN_ID_LEN, VORN_ID_LEN) + ",";
  };
  // uthash links entries through hh.next in the order they were added, so the text also changes
  // when an entry comes back at another position.
  for (const app_permission_entry *e = core.apps; e; e = (const app_permission_entry *)e->hh.next) {
    out += "app ";
    ids(e->vsid, 1);
    out += std::string(e->name) + (e->admin ? " admin" : " plain") + "\n ids ";
    ids(&e->identities[0][0], e->identity_count);
    for (const app_contact_settings *s = e->contact_settings; s; s = s->next) {
      out += "\n setting " + std::to_string(s->mode) + " ";
      ids(s->uid, 1);
      ids(&s->contacts[0][0], s->contact_count);
    }
    for (const app_pin *p = e->pins; p; p = p->next) {
      out += "\n pin " + std::to_string(p->policy) + "/" + std::to_string(p->priority) + " ";
      ids(p->luid, 1);
      ids(p->ruid, 1);
      ids(p->rhid, 1);
    }
    out += "\n";
  }
  return out;
}

// Each test runs inside a fresh temporary directory, because APP_DB_FILE is a relative name and
// the changing calls write it. The table lives in core, and reload() swaps it for what the file
// holds.
class AppsDb : public ::testing::Test {
 protected:
  // The braces zero the struct; uthash needs a null head to start an empty table.
  vorn_core core{};
  std::string old_cwd, dir;

  void SetUp() override {
    vorn_hooks_install_defaults();
    old_cwd = std::filesystem::current_path();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vorn-apps-db-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  // Also runs after a test that stopped at a failed ASSERT, so it puts the default hooks back; a
  // failing write hook left in place would break the saves of the next test.
  void TearDown() override {
    app_db_clear(&core);
    vorn_hooks_install_defaults();
    // Leaves the directory before it is deleted. This is ADD_FAILURE and not ASSERT so that the
    // removal below still happens.
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
    std::filesystem::remove_all(dir);
  }
  Bytes file() { return read_bytes(APP_DB_FILE); }
  // A file libcbor refuses becomes a fixed text, so a comparison fails with a readable message
  // instead of throwing.
  std::string file_diag() { return cbordiag::decode(file()).value_or("<unreadable>"); }
  // Plays the part of a restart: the table is emptied first, so whatever a test finds afterwards
  // came from the file. Entry pointers taken before this call are no longer valid and must be
  // looked up again.
  void reload() {
    app_db_clear(&core);
    ASSERT_EQ(app_db_load(&core), 0);
  }
  // Creates the app or, when the vsid is already known, goes through the same call as a repeated
  // login.
  app_permission_entry *add(uint8_t vsid, const char *name, bool admin) {
    return app_db_get_or_create(&core, id(vsid).data(), name, admin);
  }
};

TEST_F(AppsDb, LoginsCreateRenameAndRaiseButNeverLowerAdmin) {
  ASSERT_NE(add(1, "first", false), nullptr);
  // There was no explicit save: creating the app wrote the file. The identities array is written
  // even when empty, while contact settings and pins leave no key at all.
  EXPECT_EQ(file_diag(), "{_ \"apps\":[_ {_ \"vsid\":h'" + hex_id(1) +
                             "',\"name\":\"first\",\"admin\":false,\"identities\":[_ ]}]}");
  add(1, "renamed", true);
  // The call passes false for an app that is already admin, and the flag must survive; only the
  // name follows the latest login.
  app_permission_entry *e = add(1, "renamed", false);
  EXPECT_TRUE(e->admin);
  EXPECT_STREQ(e->name, "renamed");
  EXPECT_EQ(app_db_admin_count(&core), 1);
  // Names are kept to 31 characters.
  e = add(2, "0123456789012345678901234567890123456789", false);
  // The 40 digits passed in are cut to three full runs of ten plus one more 0, which is 31
  // characters.
  EXPECT_STREQ(e->name, "0123456789012345678901234567890");
  reload();
  ASSERT_NE(app_db_find(&core, id(1).data()), nullptr);
  EXPECT_TRUE(app_db_find(&core, id(1).data())->admin);
  EXPECT_STREQ(app_db_find(&core, id(2).data())->name, "0123456789012345678901234567890");

  struct stat st;
  ASSERT_EQ(stat(APP_DB_FILE, &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppsDb, GrantsAreBoundedAndRevokeDropsTheContactSettings) {
  add(1, "app", false);
  // Fills the list with eight identities, 10 to 17, so the checks below run against a full one.
  for (uint8_t u = 10; u < 18; u++) EXPECT_EQ(app_permission_grant_identity(&core, id(1).data(), id(u).data()), 0);
  // The list is already full here, so a repeat has to be recognised before the bound is applied,
  // or this would give -2.
  EXPECT_EQ(app_permission_grant_identity(&core, id(1).data(), id(12).data()), 0) << "a repeated grant is no error";
  Bytes before = file();
  EXPECT_EQ(app_permission_grant_identity(&core, id(1).data(), id(30).data()), -2);
  EXPECT_EQ(file(), before) << "a refused grant leaves the file as it was";
  // An unknown app is -1, distinct from the -2 of a full list.
  EXPECT_EQ(app_permission_grant_identity(&core, id(9).data(), id(30).data()), -1);

  Bytes contacts = id(40);
  // The cast turns a flat byte vector into rows of VORN_ID_LEN bytes, the form the call takes; the
  // last argument counts rows, not bytes.
  ASSERT_EQ(app_db_set_contacts(&core, id(1).data(), id(12).data(), APP_CONTACTS_ALLOW,
                                (const uint8_t(*)[VORN_ID_LEN])contacts.data(), 1),
            0);
  EXPECT_EQ(app_permission_revoke_identity(&core, id(1).data(), id(12).data()), 0);
  EXPECT_EQ(app_db_find_contact_settings(&core, id(1).data(), id(12).data()), nullptr);
  // Revoking what is no longer granted is an error, unlike granting twice.
  EXPECT_EQ(app_permission_revoke_identity(&core, id(1).data(), id(12).data()), -1);
  reload();
  const app_permission_entry *e = app_db_find(&core, id(1).data());
  // Eight grants less the revoked 12 leave seven, and this is read from the file after a reload.
  ASSERT_EQ(e->identity_count, 7);
  // The later grants moved up in order.
  const uint8_t expected[] = {10, 11, 13, 14, 15, 16, 17};
  for (int i = 0; i < 7; i++) EXPECT_EQ(e->identities[i][0], expected[i]) << i;
  EXPECT_EQ(e->contact_settings, nullptr);
}

TEST_F(AppsDb, ContactAndPeerRules) {
  add(1, "plain", false);
  add(2, "admin", true);
  const uint8_t luid = 10, listed = 20, other = 21;
  // Contact settings can only be set for a granted identity; without this grant the calls in the
  // loop would return -2.
  app_permission_grant_identity(&core, id(1).data(), id(luid).data());
  struct Case {
    int32_t mode;
    bool with_list;
    bool listed_allowed, other_allowed;
  };
  // With 20 as the listed contact, ALLOW admits 20 and refuses 21, and DENY does the reverse. An
  // empty list makes ALLOW refuse both and DENY admit both. NONE refuses even a listed contact.
  const Case cases[] = {
      {APP_CONTACTS_NONE, true, false, false}, {APP_CONTACTS_ALL, false, true, true},
      {APP_CONTACTS_ALLOW, true, true, false}, {APP_CONTACTS_ALLOW, false, false, false},
      {APP_CONTACTS_DENY, true, false, true},  {APP_CONTACTS_DENY, false, true, true},
  };
  Bytes list = id(listed);
  for (const Case &c : cases) {
    // Each round replaces the settings the previous round left for the same app and identity.
    // Without a list the pointer is still passed, but with a count of 0.
    ASSERT_EQ(app_db_set_contacts(&core, id(1).data(), id(luid).data(), c.mode,
                                  (const uint8_t(*)[VORN_ID_LEN])list.data(), c.with_list ? 1 : 0),
              0);
    EXPECT_EQ(app_contact_allowed(&core, id(1).data(), id(luid).data(), id(listed).data()), c.listed_allowed)
        << c.mode << " " << c.with_list;
    EXPECT_EQ(app_contact_allowed(&core, id(1).data(), id(luid).data(), id(other).data()), c.other_allowed)
        << c.mode << " " << c.with_list;
    // For a granted identity of a plain app, the peer check must agree with the contact rule.
    EXPECT_EQ(app_peer_allowed(&core, id(1).data(), id(luid).data(), id(other).data()), c.other_allowed);
  }
  // Mode "none" without contacts removes the record.
  ASSERT_EQ(app_db_set_contacts(&core, id(1).data(), id(luid).data(), APP_CONTACTS_NONE, nullptr, 0), 0);
  EXPECT_EQ(app_db_find_contact_settings(&core, id(1).data(), id(luid).data()), nullptr);

  EXPECT_EQ(app_db_set_contacts(&core, id(9).data(), id(luid).data(), APP_CONTACTS_ALL, nullptr, 0), -1);
  // App 1 exists but was never granted identity 11, hence -2 and not the -1 of an unknown app.
  EXPECT_EQ(app_db_set_contacts(&core, id(1).data(), id(11).data(), APP_CONTACTS_ALL, nullptr, 0), -2);

  EXPECT_FALSE(app_peer_allowed(&core, id(9).data(), id(luid).data(), id(other).data())) << "unknown app";
  // App 2 has no grants and no contact settings, so only its admin flag can let this pass.
  EXPECT_TRUE(app_peer_allowed(&core, id(2).data(), id(55).data(), id(56).data())) << "admin app";
  // Local and remote identity are equal here, which shows that reaching one's own other host still
  // needs the grant.
  EXPECT_FALSE(app_peer_allowed(&core, id(1).data(), id(11).data(), id(11).data())) << "identity not granted";
  // The settings record was removed above, so this passes only because both identities are the
  // same; the next line, with another identity, is refused.
  EXPECT_TRUE(app_peer_allowed(&core, id(1).data(), id(luid).data(), id(luid).data())) << "own other host";
  EXPECT_FALSE(app_peer_allowed(&core, id(1).data(), id(luid).data(), id(other).data())) << "no settings";
}

TEST_F(AppsDb, PinsUpdateInPlaceAreBoundedAndMergeAcrossApps) {
  add(1, "one", false);
  add(2, "two", false);
  ASSERT_EQ(app_pin_peer(&core, id(1).data(), id(10).data(), id(11).data(), id(12).data(), APP_PIN_EAGER, 5), 0);
  // Same app, luid, ruid and rhid as the line before, so the existing pin changes its priority
  // from 5 to 7 and no second one is added.
  ASSERT_EQ(app_pin_peer(&core, id(1).data(), id(10).data(), id(11).data(), id(12).data(), APP_PIN_EAGER, 7), 0);
  int count = 0;
  for (app_pin *p = app_pins(&core, id(1).data()); p; p = p->next) count++;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(app_pins(&core, id(1).data())->priority, 7);
  // Going back from 7 to 5 shows that an update overwrites the priority instead of keeping the
  // larger or the smaller one.
  ASSERT_EQ(app_pin_peer(&core, id(1).data(), id(10).data(), id(11).data(), id(12).data(), APP_PIN_EAGER, 5), 0);
  ASSERT_EQ(app_pin_peer(&core, id(2).data(), id(10).data(), id(11).data(), id(12).data(), APP_PIN_ALWAYS, 9), 0);
  ASSERT_EQ(app_pin_peer(&core, id(2).data(), id(10).data(), id(11).data(), id(13).data(), APP_PIN_EAGER, 1), 0);

  // Three stored pins become two, because both apps pinned host 12. App 1 asked for EAGER with
  // priority 5 and app 2 for ALWAYS with 9; the merged pin takes the policy of one and the
  // priority of the other, ALWAYS with 5.
  app_pin *merged = pinned_peers_list(&core);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->rhid[0], 12);
  EXPECT_EQ(merged->policy, APP_PIN_ALWAYS);
  EXPECT_EQ(merged->priority, 5);
  ASSERT_NE(merged->next, nullptr);
  EXPECT_EQ(merged->next->rhid[0], 13);
  EXPECT_EQ(merged->next->next, nullptr);
  // The merged list belongs to the caller and is separate from the pins kept in the table.
  app_pin_list_free(merged);

  // Starts at 1 because app 1 already holds one pin, so the loop ends with exactly APP_MAX_PINS.
  // The pin after that must be refused with -2.
  for (int i = 1; i < APP_MAX_PINS; i++)
    ASSERT_EQ(app_pin_peer(&core, id(1).data(), id(10).data(), id(11).data(), id((uint8_t)(100 + i)).data(), 0, 0), 0);
  EXPECT_EQ(app_pin_peer(&core, id(1).data(), id(10).data(), id(11).data(), id(200).data(), 0, 0), -2);
  EXPECT_EQ(app_unpin_peer(&core, id(1).data(), id(10).data(), id(11).data(), id(12).data()), 0);
  // The pin is already gone, so a second unpin reports -1.
  EXPECT_EQ(app_unpin_peer(&core, id(1).data(), id(10).data(), id(11).data(), id(12).data()), -1);
  EXPECT_EQ(app_pin_peer(&core, id(9).data(), id(10).data(), id(11).data(), id(12).data(), 0, 0), -1);
}

TEST_F(AppsDb, FileHoldsEveryFieldInOrderAndReadsBack) {
  add(1, "full", true);
  app_permission_grant_identity(&core, id(1).data(), id(10).data());
  app_permission_grant_identity(&core, id(1).data(), id(11).data());
  // Two contact ids laid end to end in one buffer, which the call reads as two rows.
  Bytes two = id(20);
  Bytes more = id(21);
  two.insert(two.end(), more.begin(), more.end());
  app_db_set_contacts(&core, id(1).data(), id(10).data(), APP_CONTACTS_ALLOW, (const uint8_t(*)[VORN_ID_LEN])two.data(), 2);
  // Set after the settings of identity 10, yet the expected text lists it first: new settings go
  // to the front of the list.
  app_db_set_contacts(&core, id(1).data(), id(11).data(), APP_CONTACTS_ALL, nullptr, 0);
  app_pin_peer(&core, id(1).data(), id(10).data(), id(20).data(), id(30).data(), APP_PIN_EAGER, 3);
  // An app with nothing but a name shows which keys are left out when their lists are empty.
  add(2, "bare", false);

  // Modes and policies appear as plain numbers: ALL is 1, ALLOW is 2, and the EAGER policy is 1.
  // The settings with no contacts have no "contacts" key.
  std::string expected = "{_ \"apps\":[_ {_ \"vsid\":h'" + hex_id(1) + "',\"name\":\"full\",\"admin\":true,"
                         "\"identities\":[_ h'" + hex_id(10) + "',h'" + hex_id(11) + "'],"
                         "\"contactSettings\":[_ {_ \"uid\":h'" + hex_id(11) + "',\"mode\":1},"
                         "{_ \"uid\":h'" + hex_id(10) + "',\"mode\":2,\"contacts\":[_ h'" + hex_id(20) + "',h'" +
                         hex_id(21) + "']}],"
                         "\"pins\":[_ {_ \"luid\":h'" + hex_id(10) + "',\"ruid\":h'" + hex_id(20) + "',\"rhid\":h'" +
                         hex_id(30) + "',\"policy\":1,\"priority\":3}]},"
                         "{_ \"vsid\":h'" + hex_id(2) + "',\"name\":\"bare\",\"admin\":false,\"identities\":[_ ]}]}";
  EXPECT_EQ(file_diag(), expected);
  Bytes saved = file();
  reload();
  // Since new settings go to the front, a loader that rebuilt the list the same way would reverse
  // it; equal bytes prove the order is kept.
  ASSERT_EQ(app_db_save(&core), 0);
  EXPECT_EQ(file(), saved) << "load then save gives the same bytes";
}

// Ids that differ in more than their first byte, so a shifted or truncated list shows.
Bytes distinct_id(int a, int b, int c) {
  Bytes v(VORN_ID_LEN);
  // Byte i is a * 31 + b * 7 + c + i, wrapped to eight bits. For (1, 2, 1) the sum is 31 + 14 + 1,
  // so the id starts 46, 47, 48.
  for (size_t i = 0; i < v.size(); i++) v[i] = (uint8_t)(a * 31 + b * 7 + c + i);
  return v;
}

TEST_F(AppsDb, AppsWithEveryListFullSaveAndReloadEqual) {
  for (int app = 1; app <= 3; app++) {
    Bytes vsid = distinct_id(app, 0, 0);
    // The name has exactly 31 characters, the longest that is kept whole, so it must come back
    // uncut.
    ASSERT_NE(app_db_get_or_create(&core, vsid.data(), "a name of thirty-one characters", true), nullptr);
    for (int u = 0; u < APP_MAX_IDENTITIES; u++) {
      Bytes uid = distinct_id(app, u, 1);
      ASSERT_EQ(app_permission_grant_identity(&core, vsid.data(), uid.data()), 0);
      Bytes contacts;
      for (int c = 0; c < APP_MAX_CONTACTS; c++) {
        // Offsets from 100 upwards keep the contacts of an identity apart from its own id, which
        // uses offset 1.
        Bytes one = distinct_id(app, u, 100 + c);
        contacts.insert(contacts.end(), one.begin(), one.end());
      }
      ASSERT_EQ(app_db_set_contacts(&core, vsid.data(), uid.data(), APP_CONTACTS_DENY,
                                    (const uint8_t(*)[VORN_ID_LEN])contacts.data(), APP_MAX_CONTACTS),
                0)
          << "app " << app << " identity " << u;
    }
    for (int p = 0; p < APP_MAX_PINS; p++) {
      // The luid repeats the formula used for the granted identities, so every pin belongs to one
      // of them; taking the remainder goes round the identities when there are more pins than
      // that.
      Bytes luid = distinct_id(app, p % APP_MAX_IDENTITIES, 1), ruid = distinct_id(app, p, 200),
            rhid = distinct_id(app, p, 201);
      ASSERT_EQ(app_pin_peer(&core, vsid.data(), luid.data(), ruid.data(), rhid.data(), APP_PIN_EAGER, 255), 0)
          << "app " << app << " pin " << p;
    }
  }
  // Kept as text because reload() clears the table it describes.
  std::string before = dump(core);
  Bytes saved = file();
  reload();
  EXPECT_EQ(dump(core), before);
  ASSERT_EQ(app_db_save(&core), 0);
  EXPECT_EQ(file(), saved);
}

// The file cannot be written: every change is undone and reported, so no caller hears success
// for a change that a restart would lose.
TEST_F(AppsDb, ChangeThatCannotBeSavedIsUndoneAndReported) {
  add(1, "app", false);
  add(2, "other", true);
  // Serves as the contact list of the first settings and again below as part of a longer list.
  Bytes one = id(20);
  ASSERT_EQ(app_permission_grant_identity(&core, id(1).data(), id(10).data()), 0);
  ASSERT_EQ(app_permission_grant_identity(&core, id(1).data(), id(11).data()), 0);
  ASSERT_EQ(app_permission_grant_identity(&core, id(1).data(), id(12).data()), 0);
  ASSERT_EQ(app_db_set_contacts(&core, id(1).data(), id(10).data(), APP_CONTACTS_ALLOW,
                                (const uint8_t(*)[VORN_ID_LEN])one.data(), 1),
            0);
  ASSERT_EQ(app_db_set_contacts(&core, id(1).data(), id(11).data(), APP_CONTACTS_ALL, nullptr, 0), 0);
  ASSERT_EQ(app_pin_peer(&core, id(1).data(), id(10).data(), id(20).data(), id(30).data(), APP_PIN_EAGER, 3), 0);
  ASSERT_EQ(app_pin_peer(&core, id(1).data(), id(10).data(), id(20).data(), id(31).data(), APP_PIN_EAGER, 4), 0);
  const std::string table = dump(core);
  const Bytes saved = file();

  // Holds 21 and then 20. The pointer made from it is used by the lambdas below, so this vector
  // must stay alive and unchanged until the last of them has run.
  Bytes two = id(21);
  two.insert(two.end(), one.begin(), one.end());
  const auto *contacts = (const uint8_t(*)[VORN_ID_LEN])two.data();
  struct Case {
    const char *name;
    std::function<int()> change;
  };
  // In the first loop each change is undone, so all of them start from the same table. In the
  // second loop they add up, so order matters: the revoke of identity 10 comes last because
  // changing its contact settings needs the grant, and the removal takes app 2, which no other
  // case touches.
  const Case cases[] = {
      {"grant", [&] { return app_permission_grant_identity(&core, id(1).data(), id(13).data()); }},
      {"set admin", [&] { return app_db_set_admin(&core, id(1).data(), 1); }},
      {"remove", [&] { return app_db_remove(&core, id(2).data()); }},
      {"new contact settings",
       [&] { return app_db_set_contacts(&core, id(1).data(), id(12).data(), APP_CONTACTS_DENY, contacts, 2); }},
      {"changed contact settings",
       [&] { return app_db_set_contacts(&core, id(1).data(), id(10).data(), APP_CONTACTS_DENY, contacts, 2); }},
      {"dropped contact settings",
       [&] { return app_db_set_contacts(&core, id(1).data(), id(11).data(), APP_CONTACTS_NONE, nullptr, 0); }},
      {"new pin",
       [&] { return app_pin_peer(&core, id(1).data(), id(11).data(), id(20).data(), id(32).data(), APP_PIN_ALWAYS, 1); }},
      {"changed pin",
       [&] { return app_pin_peer(&core, id(1).data(), id(10).data(), id(20).data(), id(30).data(), APP_PIN_ALWAYS, 9); }},
      {"unpin the second", [&] { return app_unpin_peer(&core, id(1).data(), id(10).data(), id(20).data(), id(30).data()); }},
      {"revoke the first of three, with settings",
       [&] { return app_permission_revoke_identity(&core, id(1).data(), id(10).data()); }},
  };
  for (const Case &c : cases) {
    // Refuses every write as a full disk would, so not even the first byte of the new file is
    // stored.
    vorn_set_fs_write_hook([](int, const void *, size_t) -> long {
      errno = ENOSPC;
      return -1;
    });
    EXPECT_EQ(c.change(), APP_DB_NOT_SAVED) << c.name;
    // Put back before the checks. They are EXPECTs, so one failing case does not keep the others
    // from running.
    vorn_hooks_install_defaults();
    // The text follows list order, so undoing is more than adding the item again: revoked identity
    // 10 must return to the front of its three, and a removed pin to its old place.
    EXPECT_EQ(dump(core), table) << c.name;
    EXPECT_EQ(file(), saved) << c.name;
  }
  // With the disk back, the same changes go through, one after another, and last.
  for (const Case &c : cases) EXPECT_EQ(c.change(), 0) << c.name;
  std::string changed = dump(core);
  // Guards the comparison below: without it, changes that did nothing would pass as well.
  EXPECT_NE(changed, table);
  reload();
  EXPECT_EQ(dump(core), changed);
}

TEST_F(AppsDb, RepeatedVsidInTheFileLoadsOnceAndRemoveIsFinal) {
  add(1, "earlier", true);
  add(2, "later", false);
  // The second app's vsid made equal to the first one's.
  Bytes b = file();
  // 0x58 0x20 is the CBOR head of a byte string of 32 bytes. Searching for head and id together
  // finds the complete encoded vsid.
  Bytes second{0x58, 0x20};
  Bytes two = id(2);
  second.insert(second.end(), two.begin(), two.end());
  auto at = std::search(b.begin(), b.end(), second.begin(), second.end());
  ASSERT_NE(at, b.end());
  // Skips the two head bytes and overwrites only the id, so every length in the file still fits.
  std::fill(at + 2, at + 2 + VORN_ID_LEN, (unsigned char)1);
  write_bytes(APP_DB_FILE, b);

  reload();
  // Two elements with one vsid give one entry, and the later element wins. The admin flag of the
  // earlier one is not carried over, so the admin count is 0.
  ASSERT_EQ((int)HASH_COUNT(core.apps), 1);
  EXPECT_STREQ(app_db_find(&core, id(1).data())->name, "later") << "the entry lookups used to find";
  EXPECT_EQ(app_db_admin_count(&core), 0);
  EXPECT_EQ(app_db_remove(&core, id(1).data()), 0);
  reload();
  // If both elements had been kept on loading, removing one would have let the other appear again
  // here.
  EXPECT_EQ(app_db_find(&core, id(1).data()), nullptr) << "nothing resurfaces after a restart";
}

TEST_F(AppsDb, LoadsOddFiles) {
  struct Case {
    const char *name;
    std::function<Bytes()> make;
    int apps;
  };
  // Creating the app writes the file, which is read before the table is cleared, so the caller
  // gets real saved bytes and an empty table.
  auto saved_with_one_app = [this] {
    add(1, "kept", false);
    Bytes b = file();
    app_db_clear(&core);
    return b;
  };
  const Case cases[] = {
      {"stray bytes after the map",
       [&] {
         Bytes b = saved_with_one_app();
         // Forty bytes after a complete map: the loader must stop at the end of the first item.
         for (int i = 0; i < 40; i++) b.push_back((unsigned char)(0x5a + i));
         return b;
       },
       1},
      {"shorter than five bytes", [] { return Bytes{0xbf, 0xff}; }, 0},
      {"no apps key", [] { return Bytes{0xa1, 0x61, 'x', 0x80, 0, 0}; }, 0},
      {"not CBOR", [] { return Bytes(64, 0xff); }, 0},
      // {"apps": [{"vsid": h'00' (one byte), "name": "bad"}, {"vsid": 32 bytes, "name": "good"}]}
      {"element without a 32-byte vsid",
       [] {
         // 0x82 opens an array of two and each 0xa2 a map of two pairs. 0x41 heads a one-byte
         // string, too short for a vsid, while 0x58 0x20 heads one of 32 bytes.
         Bytes b{0xa1, 0x64, 'a', 'p', 'p', 's', 0x82, 0xa2, 0x64, 'v', 's', 'i', 'd', 0x41, 0x00,
                 0x64, 'n', 'a', 'm', 'e', 0x63, 'b', 'a', 'd', 0xa2, 0x64, 'v', 's', 'i', 'd', 0x58, 0x20};
         Bytes v = id(7);
         b.insert(b.end(), v.begin(), v.end());
         // The casts give all elements one type, which a braced list in a range-for needs.
         for (int c : {0x64, (int)'n', (int)'a', (int)'m', (int)'e', 0x64, (int)'g', (int)'o', (int)'o', (int)'d'}) b.push_back((unsigned char)c);
         return b;
       },
       1},
  };
  for (const Case &c : cases) {
    app_db_clear(&core);
    write_bytes(APP_DB_FILE, c.make());
    // Even bytes that are not CBOR load with result 0 and leave an empty table, so an odd file
    // does not count as a failure.
    ASSERT_EQ(app_db_load(&core), 0) << c.name;
    EXPECT_EQ((int)HASH_COUNT(core.apps), c.apps) << c.name;
  }
  // The dropped element disappears at the next save.
  ASSERT_NE(app_db_find(&core, id(7).data()), nullptr);
  ASSERT_EQ(app_db_save(&core), 0);
  // The element had no admin flag and no identities; they load as false and empty and are written
  // out in full.
  EXPECT_EQ(file_diag(), "{_ \"apps\":[_ {_ \"vsid\":h'" + hex_id(7) +
                             "',\"name\":\"good\",\"admin\":false,\"identities\":[_ ]}]}");
}

// Writes a few bytes, then fails: a disk that fills up, or a crash in the middle of a save.
long failing_write(int fd, const void *data, size_t size) {
  // Even calls write at most 7 bytes and odd calls fail. A save that stops at its first failure
  // uses one such pair, so the next save begins with a partial write again. The count is never
  // reset.
  static int calls = 0;
  if (calls++ % 2 == 0) return (long)write(fd, data, size < 7 ? size : 7);
  errno = ENOSPC;
  return -1;
}

TEST_F(AppsDb, FailedSaveKeepsThePreviousFileWhole) {
  add(1, "before", true);
  app_permission_grant_identity(&core, id(1).data(), id(10).data());
  Bytes before = file();
  vorn_set_fs_write_hook(failing_write);
  EXPECT_EQ(app_db_save(&core), -1);
  // A login is treated differently from the other changes: the entry is returned and stays in
  // memory although the save failed.
  EXPECT_NE(app_db_get_or_create(&core, id(2).data(), "after", false), nullptr) << "the table still changes";
  vorn_hooks_install_defaults();
  // The 7 bytes that did get written must not have reached the real file.
  EXPECT_EQ(file(), before);
  app_db_clear(&core);
  ASSERT_EQ(app_db_load(&core), 0);
  ASSERT_NE(app_db_find(&core, id(1).data()), nullptr);
  EXPECT_TRUE(app_db_has_identity(&core, id(1).data(), id(10).data()));
  // The unfinished temporary file must be gone too.
  EXPECT_FALSE(std::filesystem::exists(std::string(APP_DB_FILE) + ".tmp"));
}

TEST_F(AppsDb, RemoveAndSetAdmin) {
  add(1, "one", true);
  add(2, "two", false);
  EXPECT_EQ(app_db_set_admin(&core, id(2).data(), 1), 0);
  EXPECT_EQ(app_db_admin_count(&core), 2);
  EXPECT_EQ(app_db_set_admin(&core, id(9).data(), 1), -1);
  // Removes the app that was admin from the start; app 2, raised above, remains.
  EXPECT_EQ(app_db_remove(&core, id(1).data()), 0);
  EXPECT_EQ(app_db_remove(&core, id(1).data()), -1);
  // No explicit save was made, so the checks below show that removing and raising each wrote the
  // file.
  reload();
  EXPECT_EQ(app_db_find(&core, id(1).data()), nullptr);
  ASSERT_NE(app_db_find(&core, id(2).data()), nullptr);
  EXPECT_TRUE(app_db_find(&core, id(2).data())->admin);
}

}  // namespace

}  // namespace apps_db_test
