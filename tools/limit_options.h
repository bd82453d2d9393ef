#ifndef VANDREL_TOOLS_LIMIT_OPTIONS_H
#define VANDREL_TOOLS_LIMIT_OPTIONS_H

// The options of the commands that exchange data with peers that limit
// what they use: the upload and download rates over every torrent of the
// command (the library's global throttles) and the peers each torrent
// uploads to at once.

#include <cstdint>
#include <optional>
#include <string>

#include "vandrel/download.h"

namespace CLI {
class App;
}

namespace vandrel_cli {

// Each limit is unset while its option was not given, which leaves the
// library's own default.
struct LimitOptions {
  std::optional<uint32_t> max_up;       // bytes per second, 0 for unlimited
  std::optional<uint32_t> max_down;     // bytes per second, 0 for unlimited
  std::optional<uint32_t> max_uploads;  // unchoked peers of each download, 0 for unlimited
};

// A rate in bytes per second: digits with an optional unit K (1024), M
// (1024 K) or G (1024 M), in either case, a fraction allowed before a unit
// and rounded to the nearest byte ("500K", "2M", "1.5M", "65536"); "0"
// means unlimited. Throws command_error (exit_usage) for any other text,
// for a rate above the library's largest (Throttle::max_rate_limit, 1G)
// and for one that is not 0 but rounds to 0.
uint32_t parse_rate(const std::string& text);

// A count of unchoked peers, 0 (unlimited) to 65536. Throws command_error
// (exit_usage) otherwise.
uint32_t parse_uploads(const std::string& text);

// Adds --max-up RATE, --max-down RATE and --max-uploads N to the command;
// each is checked while the arguments are parsed.
void add_limit_options(CLI::App* command, LimitOptions* options);

// Sets the library's global upload and download throttles to the rates
// given and returns "limits: up 1.0 MiB/s, down unlimited, 4 unchoked
// peers per torrent" with what was given, for the user; empty when no
// limit was given. Requires an initialized library.
std::string apply_global_limits(const LimitOptions& options);

// Sets the download's unchoked peers when --max-uploads was given.
void apply_download_limits(const LimitOptions& options, vandrel::Download download);

}  // namespace vandrel_cli

#endif
