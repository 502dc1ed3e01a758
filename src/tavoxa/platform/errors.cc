#include "tavoxa/platform/errors.h"

#include <cstring>

namespace tavoxa::platform {

std::system_error os_error(int code, std::string_view context) {
  return std::system_error(code, std::generic_category(), std::string(context));
}

std::string error_text(int code) { return std::generic_category().message(code); }

}  // namespace tavoxa::platform
