/*
 * Turns a byte count into short text by dividing by 1024 until the value fits its unit.
 */
#include "format.h"

#include <cstdio>

namespace vandrel_cli {

std::string
format_size(uint64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  // The smallest value that one decimal rounds up to 1024.0.
  constexpr double next_unit = 1023.95;

  if (bytes < 1024)
    return std::to_string(bytes) + " B";
  double value = bytes / 1024.0;
  size_t unit = 0;
  // 1048524 bytes give "1023.9 KiB", 1048525 give "1.0 MiB". TiB is the last unit, so larger
  // values just grow: "2048.0 TiB".
  while (value >= next_unit && unit + 1 < sizeof(units) / sizeof(units[0])) {
    value /= 1024;
    unit++;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
  return text;
}

}  // namespace vandrel_cli
