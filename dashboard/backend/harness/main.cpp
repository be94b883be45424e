// vorn-backend-harness: the app base's harness with "--dashboard" running the product's own
// registrations, and "--sync" relaying document changes to peers as the product does.
#include "app-base/harness/harness.hpp"
#include "dashboard/backend/registrations.hpp"
#include "dashboard/backend/sync_relay.hpp"

int main(int argc, char **argv) {
  vorn::appbase::harness_main(argc, argv, vorn::dashboard::register_operations, vorn::dashboard::relay_document_changed);
}
