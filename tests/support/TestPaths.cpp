// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"

namespace keyfern::test {

const char* const kSourceDir = KEYFERN_SOURCE_DIR;
const char* const kBinaryDir = KEYFERN_BINARY_DIR;

}  // namespace keyfern::test
