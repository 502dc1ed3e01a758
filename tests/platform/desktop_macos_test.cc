// The macOS desktop on the machine that runs the tests. Each test that needs a privacy
// permission skips, with the text the agent would show, where it has not been granted (CI
// runners grant neither).
#include <cmath>

#include <gtest/gtest.h>

#include "tavoxa/platform/desktop.h"
#include "tavoxa/platform/permissions.h"
#include "tavoxa/platform/screen_capture.h"

namespace tavoxa::platform {
namespace {

void skip_without(DesktopAutomation& desktop, Permission permission) {
  const PermissionState state = desktop.permission(permission);
  ASSERT_TRUE(state.applies);
  if (!state.granted) GTEST_SKIP() << missing_permission_message(permission, state.holder);
}

TEST(MacDesktopTest, ScreenSizeIsInWholePoints) {
  const auto desktop = make_default_desktop();
  const auto [width, height] = desktop->screen_size();
  EXPECT_GE(width, 640);
  EXPECT_GE(height, 400);
  EXPECT_EQ(width, std::round(width));
}

TEST(MacDesktopTest, CaptureHasOnePixelPerPoint) {
  const auto desktop = make_default_desktop();
  skip_without(*desktop, Permission::kScreenRecording);
  if (::testing::Test::IsSkipped()) return;
  const auto [width, height] = desktop->screen_size();
  const auto points = display_size_in_points(width, height);
  const Image image = desktop->capture();
  EXPECT_EQ(image.width, points.first);
  EXPECT_EQ(image.height, points.second);
}

TEST(MacDesktopTest, PointerGoesWhereItIsSent) {
  const auto desktop = make_default_desktop();
  skip_without(*desktop, Permission::kAccessibility);
  if (::testing::Test::IsSkipped()) return;
  const auto before = desktop->pointer_position();
  desktop->move_to(40, 30);
  const auto [x, y] = desktop->pointer_position();
  EXPECT_EQ(x, 40);
  EXPECT_EQ(y, 30);
  desktop->move_to(static_cast<int>(before.first), static_cast<int>(before.second));
}

}  // namespace
}  // namespace tavoxa::platform
