// The web engine's own C++ runs in our process beside ours: its objects must never pass through our
// sanitized copies of the C++ library's inline code, which cannot know them and end the program.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>
#include <string>

namespace web_engine_test {

// A script context made and dropped: dropping it releases the engine's shared pointers, whose
// code this program also holds a copy of (the control block below). Under the sanitizers that
// copy, if the engine's calls reach it, reports the engine's control block as a stranger.
TEST(WebEngine, ItsSharedObjectsAreReleasedByItsOwnCode) {
  auto ours = std::make_shared<std::string>("ours");
  for (int i = 0; i < 3; i++) {
    JSCContext *context = jsc_context_new();
    JSCValue *v = jsc_context_evaluate(context, "[1, 2, 3].map(x => x * 2).join(',')", -1);
    char *s = jsc_value_to_string(v);
    EXPECT_STREQ(s, "2,4,6");
    g_free(s);
    g_object_unref(v);
    g_object_unref(context);
  }
  EXPECT_EQ(*ours, "ours");
}

}  // namespace web_engine_test
