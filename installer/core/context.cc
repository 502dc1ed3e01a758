/*
 * Derives the installer's paths from the running process. The install folder and its lock file lie
 * below the home folder, and the resource folder follows from where the executable lies.
 * context_from_process fills in the home folder and system name from a SystemInfo, building a
 * default one only when none is passed.
 */
#include "installer/core/context.h"

#include <memory>
#include <stdexcept>

namespace velunor::installer {

std::filesystem::path InstallContext::install_dir() const {
  return home / "Applications" / "Velunor";
}

std::filesystem::path InstallContext::lock_file() const {
  return install_dir() / ".installer.lock";
}

std::filesystem::path resource_dir_for(const std::filesystem::path& executable) {
  std::filesystem::path dir = executable.parent_path();
  std::filesystem::path contents = dir.parent_path();
  // Example: /X/A.app/Contents/MacOS/setup gives /X/A.app/Contents/Resources, while
  // /usr/local/bin/setup gives /usr/local/bin.
  if (dir.filename() == "MacOS" && contents.filename() == "Contents") {
    return contents / "Resources";
  }
  return dir;
}

InstallContext context_from_process(const std::filesystem::path& executable,
                                    const tavoxa::platform::SystemInfo* system) {
  std::unique_ptr<tavoxa::platform::SystemInfo> own;
  // `own` keeps the default SystemInfo alive only while the context is being filled.
  if (system == nullptr) {
    own = tavoxa::platform::make_default_system_info();
    system = own.get();
  }
  InstallContext context;
  context.home = system->home();
  // An empty home would make install_dir the relative path Applications/Velunor, so it is refused.
  if (context.home.empty())
    throw std::runtime_error("cannot find the home folder: HOME is not set");
  context.system_name = system->system_name();
  context.resource_dir = resource_dir_for(executable);
  return context;
}

}  // namespace velunor::installer
