// The real vorn-dashboard as a screen reader meets it: under a private Xvfb in a private network
// namespace, with a private session bus whose accessibility bus the window and a reader double share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/tests/peer_wire.h"
#include "core/tests/support/temp_files.h"
#include "dashboard/backend/tests/support/dashboard_process.hpp"
#include "dashboard/backend/tests/support/windowed_test.hpp"
#include "dashboard/shell/gtk/tests/support/display.hpp"
#include "document-store/model/cbor.hpp"

namespace screen_reader_test {

namespace {

using namespace std::chrono_literals;
using dashtest::Child;
using dashtest::Dashboard;
using dashtest::Env;

peerwire::Bytes unhex(const std::string &h) {
  peerwire::Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

class ScreenReader : public dashtest::WindowedTest {
 protected:
  // The accessibility bus is started on demand by the test's bus and ends with it.
  void SetUp() override {
    WindowedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_bus();
  }

  Env env() {
    Env e = home_env(socket_path());
    e["NO_AT_BRIDGE"] = std::nullopt;
    return e;
  }
  std::string socket_path() { return home_->file("run/core.sock"); }

  // The reader double, listening once it says so, for want until the time is up.
  std::unique_ptr<Child> listen_for(const std::string &want, int seconds) {
    auto r = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", VORN_SOURCE_DIR "/dashboard/backend/tests/support/atspi_listener.py",
                                 want, std::to_string(seconds)},
        Env{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}}, true);
    EXPECT_TRUE(r->wait_text("{\"ready\"", 30s)) << r->text;
    return r;
  }
};

// A contact request from a peer arriving while the window shows its main layout is read out: the
// sender's name reaches a live region or an alert of the window's accessible tree, as it comes.
TEST_F(ScreenReader, HearsAContactRequestArrive) {
  Dashboard d(env());
  auto w = x_->wait_for("Vorn", 60s);
  ASSERT_TRUE(w) << d.stderr_text;
  ASSERT_TRUE(d.wait_stderr("services initialised", 60s)) << d.stderr_text;
  auto made = dashtest::app_calls(socket_path(), nlohmann::json::parse(R"([["identity.create", ["Reader"]]])"));
  ASSERT_TRUE(made.is_array() && !made.empty() && made[0].contains("ack")) << made.dump();
  const peerwire::Bytes uid = unhex(made[0]["ack"]["uid"]["hex"].get<std::string>());
  const peerwire::Bytes genesis = unhex(made[0]["ack"]["data"]["hex"].get<std::string>());
  auto doc = vorn::decode_cbor(vorn::ByteView(genesis));
  ASSERT_TRUE(doc.ok());
  const peerwire::Bytes pk = doc->get("signers")->as_array()[0].get("pubkey")->as_bytes();

  std::string shot = home_->file("window.png");
  ASSERT_TRUE(dashtest::main_layout_drawn(display_->name, *w, shot, 60s)) << d.stderr_text;

  const std::string sender = "Carol Quill";
  auto reader = listen_for(sender, 60);
  peerwire::Identity asker = peerwire::Identity::make(sender);
  peerwire::Stream link = peerwire::Stream::connect_to(38001);
  ASSERT_TRUE(link.ok());
  peerwire::Cbor card;
  card.map(3).text("uid").bytes(asker.uid).text("name").text(sender).text("signers").array(1);
  card.map(2).text("pubkey").bytes(asker.pk).text("name").text("laptop");
  peerwire::Result sent = peerwire::ask_contact(link, asker, uid, pk, card.b, {0xa0});
  ASSERT_TRUE(sent.ok()) << sent.error << d.stderr_text;

  ASSERT_TRUE(reader->wait_text("heard\"", 90s)) << reader->text;
  dashtest::run_tool({"import", "-display", display_->name, "-window", std::to_string(*w), shot});
  if (const char *keep = getenv("VORN_KEEP_SCREENSHOT"))
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  EXPECT_NE(reader->text.find("{\"heard\""), std::string::npos) << reader->text << d.stderr_text;

  x_->send_delete(*w);
  EXPECT_EQ(d.wait_exit(10s), 0) << d.stderr_text;
}

}  // namespace

}  // namespace screen_reader_test
