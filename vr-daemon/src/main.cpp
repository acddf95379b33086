// verrinvpnd: the daemon, its installer, its clean-up tool and OpenVPN's up script in one program.
#include "cli.hpp"

int main(int argc, char** argv) { return vr_daemon::cli::main(argc, argv); }
