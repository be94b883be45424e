// vorn-backend-harness: the app base's harness with "--dashboard" running the product's own
// registrations, so the page's tests drive the same operations the window does.
#include "app-base/harness/harness.hpp"
#include "dashboard/backend/registrations.hpp"

int main(int argc, char **argv) { vorn::appbase::harness_main(argc, argv, vorn::dashboard::register_operations); }
