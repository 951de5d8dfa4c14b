#pragma once
// The command line of vvadmin: parsing, running a command, messages.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vvadmin {

/// Asks for a password without echo; nothing when none could be read.
using PasswordReader = std::function<std::optional<std::string>(const std::string &prompt, bool confirm)>;

/// Reads from the terminal with echo off (asking twice when confirm is
/// set); when standard input is not a terminal, reads one line from it.
std::optional<std::string> readPasswordFromTerminal(const std::string &prompt, bool confirm);

/// Runs "vvadmin ARGS..." (args without the program name). Results go to
/// out, errors to err. Returns the exit code: 0 done, 1 refused or failed,
/// 2 wrong usage.
int runCommandLine(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                   const PasswordReader &readPassword = readPasswordFromTerminal);

std::string usageText();

} // namespace vvadmin
