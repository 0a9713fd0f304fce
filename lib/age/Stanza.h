// SPDX-License-Identifier: GPL-3.0-or-later
// One recipient stanza of an age header: "-> type args..." and a body.
#pragma once

#include <string>
#include <vector>

#include "Bytes.h"
#include "Error.h"

namespace keyfern::age {

struct Stanza {
  std::string type;               // the first argument, case-sensitive ("X25519", "scrypt", ...)
  std::vector<std::string> args;  // the arguments after the type
  Bytes body;                     // the decoded body

  // Checks that the stanza can be written: a non-empty type and arguments of bytes 0x21..0x7E.
  Error Validate() const;
};

}  // namespace keyfern::age
