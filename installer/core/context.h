// What the installer's steps learn from the process they run in, gathered in one place so
// that tests can hand the steps a temporary home folder and payload instead of the real ones.
#ifndef INSTALLER_CORE_CONTEXT_H_
#define INSTALLER_CORE_CONTEXT_H_

#include <filesystem>
#include <string>

#include "tavoxa/platform/system.h"

namespace velunor::installer {

// The interpreter that the environment is preferably built from, when it exists.
inline constexpr const char* kPreferredPython = "/opt/homebrew/bin/python3.12";

struct InstallContext {
  // The user's home folder; every path the installer writes lies below it.
  std::filesystem::path home;
  // Where the payload lies (see resource_dir_for).
  std::filesystem::path resource_dir;
  // The operating system's name as uname() gives it ("Darwin" on macOS, "Linux", ...).
  std::string system_name;
  // Base interpreter tried first; "python3" from PATH when nothing exists here.
  std::filesystem::path preferred_python = kPreferredPython;

  // ~/Applications/Velunor
  std::filesystem::path install_dir() const;
  // ~/Applications/Velunor/.installer.lock
  std::filesystem::path lock_file() const;
};

// The resource directory for an installer program at `executable`: `Contents/Resources` of the
// application bundle when the program lies in a bundle's `Contents/MacOS`, otherwise the
// directory that holds the program.
std::filesystem::path resource_dir_for(const std::filesystem::path& executable);

// Fills a context from the running process: home and system name from `system` (by default
// this machine: $HOME, else the password database; uname()), the resource directory from
// `executable`. Throws std::runtime_error when no home folder can be found.
InstallContext context_from_process(const std::filesystem::path& executable,
                                    const tavoxa::platform::SystemInfo* system = nullptr);

}  // namespace velunor::installer

#endif  // INSTALLER_CORE_CONTEXT_H_
