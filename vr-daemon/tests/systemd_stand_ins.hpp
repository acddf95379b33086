// Stand-ins for the programs the installer runs (systemctl, journalctl, groupadd, usermod), put
// first on PATH inside the sandbox: each appends its call to a file, prints what a test chose
// and ends with the status a test chose (0 otherwise).
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "child_process.hpp"
#include "sandbox.hpp"

namespace vr_test::systemd {

// A call ("systemctl stop verrinvpnd.service") and what it prints; a call ending in "*" matches
// whatever arguments follow.
using Outputs = std::map<std::string, std::string>;
using Statuses = std::map<std::string, int>;

inline const std::string kShowUnit =
    "systemctl show --property=LoadState,ActiveState,SubState,Result,MainPID verrinvpnd.service";
inline const std::string kJournal = "journalctl -u verrinvpnd.service *";

// What `systemctl show` prints of the unit.
inline std::string unit_shows(const std::string& load, const std::string& active, const std::string& sub,
                              const std::string& result, pid_t main_pid) {
  return "LoadState=" + load + "\nActiveState=" + active + "\nSubState=" + sub + "\nResult=" + result +
         "\nMainPID=" + std::to_string(main_pid) + "\n";
}

// Writes the stand-ins into `bin`, recording calls in `calls`.
inline void write_stand_ins(const std::filesystem::path& bin, const std::filesystem::path& calls,
                            const Statuses& statuses, const Outputs& outputs) {
  std::filesystem::create_directories(bin);
  for (const std::string program : {"systemctl", "groupadd", "usermod", "journalctl"}) {
    std::string script = "#!/bin/sh\necho \"" + program + " $*\" >> '" + calls.string() + "'\n";
    for (const auto& [call, output] : outputs) {
      const bool any_arguments = call.ends_with(" *");
      const std::string fixed = any_arguments ? call.substr(0, call.size() - 1) : call;
      script += "case \"" + program + " $*\" in '" + fixed + "'" + (any_arguments ? "*" : "") + ") printf '%s' '" +
                output + "' ;; esac\n";
    }
    script += "case \"" + program + " $*\" in\n";
    for (const auto& [call, status] : statuses) script += "  '" + call + "') exit " + std::to_string(status) + " ;;\n";
    script += "esac\nexit 0\n";
    write_file(bin / program, script);
    std::filesystem::permissions(bin / program, std::filesystem::perms(0755));
  }
}

// `verrinvpnd uninstall` run as a program on a host whose service failed after its daemon was
// killed (systemd runs, the unit is loaded and failed, its journal says nothing), with `env`
// added (the daemon's state and runtime folders). Inside the sandbox, /usr/local made writable.
inline Finished uninstall_after_a_crash(const Environment& env) {
  static const bool overlaid = (overlay("/usr/local"), true);
  (void)overlaid;
  const auto bin = scratch() / "systemd-bin";
  write_stand_ins(bin, scratch() / "systemd-calls", {}, {{kShowUnit, unit_shows("loaded", "failed", "failed", "signal", 0)}});
  std::filesystem::create_directories("/run/systemd/system");
  Environment with = env;
  with["PATH"] = bin.string() + ":" + std::getenv("PATH");
  with["NO_COLOR"] = "1";
  return run_program({VR_VERRINVPND_PATH, "uninstall"}, with);
}

}  // namespace vr_test::systemd
