// A SystemInfo that answers fixed facts, so that tests never depend on the host, its clock or
// its user.
#ifndef TAVOXA_TESTS_FAKES_FAKE_SYSTEM_INFO_H_
#define TAVOXA_TESTS_FAKES_FAKE_SYSTEM_INFO_H_

#include <string>
#include <utility>

#include "tavoxa/platform/system.h"

namespace tavoxa::testing {

class FakeSystemInfo final : public platform::SystemInfo {
 public:
  struct Facts {
    std::string system_name = "Darwin";
    std::string machine = "arm64";
    std::string local_date = "Monday, December 14, 2026";
    std::string home = "/nonexistent";
  };
  FakeSystemInfo() = default;
  explicit FakeSystemInfo(Facts facts) : facts_(std::move(facts)) {}
  // Only the system name differs from the defaults.
  explicit FakeSystemInfo(std::string system_name) { facts_.system_name = std::move(system_name); }

  std::string system_name() const override { return facts_.system_name; }
  std::string machine() const override { return facts_.machine; }
  std::string local_date() const override { return facts_.local_date; }
  std::string home() const override { return facts_.home; }

  // The date a later call answers (a process that runs past midnight).
  void set_local_date(std::string date) { facts_.local_date = std::move(date); }

 private:
  Facts facts_;
};

}  // namespace tavoxa::testing

#endif  // TAVOXA_TESTS_FAKES_FAKE_SYSTEM_INFO_H_
