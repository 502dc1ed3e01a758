#include <stdexcept>

#include "tavoxa/platform/desktop.h"

namespace tavoxa::platform {
namespace {

// Stands in for a desktop that cannot be reached, so the tool still answers every action.
class UnavailableDesktop final : public DesktopAutomation {
 public:
  explicit UnavailableDesktop(std::string reason) : reason_(std::move(reason)) {}
  std::pair<double, double> screen_size() override { fail(); }
  void move_to(int, int) override { fail(); }
  void button_down() override { fail(); }
  void button_up() override { fail(); }
  void click(std::string_view) override { fail(); }
  void double_click() override { fail(); }
  void press_keys(const std::vector<std::string>&) override { fail(); }
  std::size_t type_text(std::string_view, std::chrono::milliseconds, std::stop_token) override {
    fail();
  }
  std::pair<double, double> pointer_position() override { fail(); }
  Image capture() override { fail(); }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error(reason_); }
  std::string reason_;
};

}  // namespace

std::unique_ptr<DesktopAutomation> make_unavailable_desktop(std::string reason) {
  return std::make_unique<UnavailableDesktop>(std::move(reason));
}

}  // namespace tavoxa::platform
