// The low-level format of a whole unit: one format command after the operator's Enter.
#pragma once

#include <cstdint>

namespace vm7400 {

int16_t format_unit();
int16_t format_drive();

} // namespace vm7400
