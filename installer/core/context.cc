#include "installer/core/context.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <stdexcept>

#include "installer/core/os.h"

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
  if (dir.filename() == "MacOS" && contents.filename() == "Contents") {
    return contents / "Resources";
  }
  return dir;
}

InstallContext context_from_process(const std::filesystem::path& executable) {
  InstallContext context;
  const char* home = ::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    context.home = home;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
    context.home = entry->pw_dir;
  } else {
    throw std::runtime_error("cannot find the home folder: HOME is not set");
  }
  utsname names{};
  if (::uname(&names) != 0) throw os_error(errno, "uname");
  context.system_name = names.sysname;
  context.resource_dir = resource_dir_for(executable);
  return context;
}

}  // namespace velunor::installer
