#ifndef VANDREL_TOOLS_FORMAT_H
#define VANDREL_TOOLS_FORMAT_H

// How the client's commands write quantities for a person to read.

#include <cstdint>
#include <string>

namespace vandrel_cli {

// "1.5 MiB": bytes in binary units (KiB to TiB) with one decimal, rounded
// to the nearest, "N B" below 1 KiB. A value that would round up to 1024 of
// a unit is written in the next one ("1.0 MiB", never "1024.0 KiB").
std::string format_size(uint64_t bytes);

}  // namespace vandrel_cli

#endif
