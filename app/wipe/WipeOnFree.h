// SPDX-License-Identifier: GPL-3.0-or-later
// Whether this program zeroes heap blocks when they are freed (WipeOnFree.cpp is linked in
// and the build has no sanitizer allocator of its own).
#pragma once

namespace keyfern::app {
bool WipeOnFreeActive();
}  // namespace keyfern::app
