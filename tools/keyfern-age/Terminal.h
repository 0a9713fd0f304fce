// SPDX-License-Identifier: GPL-3.0-or-later
// Passphrases from the controlling terminal, with echo off, as the age command reads them.
#pragma once

#include <string>

#include "Error.h"

// Prints the prompt on the terminal and reads one line without echo. Fails without a terminal.
keyfern::Result<std::string> ReadPassphrase(const std::string& prompt);
