// The desktop of a build with no window system backend.
#include "tavoxa/platform/desktop.h"

namespace tavoxa::platform {

std::unique_ptr<DesktopAutomation> make_default_desktop() {
  return make_unavailable_desktop("desktop control is not available on this system");
}

}  // namespace tavoxa::platform
