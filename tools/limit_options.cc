/*
 * Turns the texts of the limit options into numbers and later hands them to the library. The
 * callbacks of add_limit_options() run parse_rate() or parse_uploads() during parsing and store
 * the result in the optionals of LimitOptions. Once the library is initialized,
 * apply_global_limits() sets the two throttles, and apply_download_limits() sets the upload count
 * on each download it is given. An unset optional leaves the library alone, whereas a stored 0 is
 * passed on as unlimited.
 */
#include "limit_options.h"

#include <CLI/CLI.hpp>

#include "command.h"
#include "format.h"
#include "vandrel/library.h"
#include "vandrel/throttle.h"

namespace vandrel_cli {
namespace {

constexpr uint32_t max_uploads_limit = 65536;
// The fraction digits that count; later ones move a rate in G by a byte at
// most.
constexpr size_t fraction_digits = 9;
constexpr uint64_t fraction_scale = 1000000000;  // 10^fraction_digits

static_assert(vandrel::Throttle::max_rate_limit == uint32_t(1) << 30, "the messages name the largest rate as 1G");

// Empty text fails, which is how parse_rate() rejects "K", ".5M" and "1.M".
bool
all_digits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

[[noreturn]] void
throw_bad_rate(const std::string& text) {
  throw_usage("invalid rate '" + text +
              "': expected bytes per second such as 65536, 500K, 2M or 1.5M, or 0 for unlimited");
}

[[noreturn]] void
throw_too_large(const std::string& text) {
  throw_usage("rate '" + text + "' is too large: at most 1G (" + std::to_string(vandrel::Throttle::max_rate_limit) +
              " bytes per second)");
}

std::string
rate_text(uint32_t rate) {
  return rate == 0 ? "unlimited" : format_size(rate) + "/s";
}

}  // namespace

uint32_t
parse_rate(const std::string& text) {
  std::string number = text;
  uint64_t unit = 1;
  if (!number.empty()) {
    const char last = number.back();
    if (last == 'K' || last == 'k')
      unit = uint64_t(1) << 10;
    else if (last == 'M' || last == 'm')
      unit = uint64_t(1) << 20;
    else if (last == 'G' || last == 'g')
      unit = uint64_t(1) << 30;
    if (unit != 1)
      number.pop_back();
  }

  // Without a point, substr() takes the whole number. A second point, as in "1.2.3M", lands in the
  // fraction and fails its digit test.
  const size_t point = number.find('.');
  const std::string whole = number.substr(0, point);
  const std::string fraction = point == std::string::npos ? std::string() : number.substr(point + 1);
  // A fraction only with a unit: bytes come whole.
  if (!all_digits(whole) || (point != std::string::npos && (unit == 1 || !all_digits(fraction))))
    throw_bad_rate(text);

  // Leading zeros are dropped so that the length check below measures the value and not the way it
  // is written; a text of zeros alone leaves an empty string, taken as 0.
  const size_t first = whole.find_first_not_of('0');
  const std::string significant = first == std::string::npos ? std::string() : whole.substr(first);
  // Ten digits and a unit of 2^30 stay far below 2^64.
  if (significant.size() > 10)
    throw_too_large(text);

  uint64_t rate = (significant.empty() ? 0 : std::stoull(significant)) * unit;
  if (!fraction.empty()) {
    // The fraction is scaled to billionths in integers. For "1.5M", "5" is padded to 500000000,
    // times 1048576, divided by 10^9, which adds 524288 to 1048576 and gives 1572864. The product
    // stays below 2^60, and adding half the scale first rounds to the nearest byte.
    std::string digits = fraction.substr(0, fraction_digits);
    digits.resize(fraction_digits, '0');
    rate += (std::stoull(digits) * unit + fraction_scale / 2) / fraction_scale;
  }

  // Checked after the fraction is added: "1G" passes, but "1.000000001G" rounds to one byte more
  // and fails.
  if (rate > vandrel::Throttle::max_rate_limit)
    throw_too_large(text);
  // A tiny rate must not turn into 0, which means unlimited. "0.0005K" is 0.512 bytes and rounds
  // to 1, but "0.0001K" rounds to 0 and is refused. The whole number is searched, so digits beyond
  // the ninth count here too.
  if (rate == 0 && number.find_first_of("123456789") != std::string::npos)
    throw_usage("rate '" + text + "' is below 1 byte per second; 0 means unlimited");
  return static_cast<uint32_t>(rate);
}

uint32_t
parse_uploads(const std::string& text) {
  // Six digits hold every count allowed; leading zeros aside.
  const size_t first = text.find_first_not_of('0');
  // The order matters: stoul() throws its own exceptions for text that is no number or too large,
  // so the digit and length tests must come first. "0065536" passes, and "999999" is stopped only
  // by the last comparison.
  if (!all_digits(text) || (first != std::string::npos && text.size() - first > 6) ||
      std::stoul(text) > max_uploads_limit)
    throw_usage("invalid count '" + text + "': expected 0 (unlimited) to " + std::to_string(max_uploads_limit) +
                " peers");
  return static_cast<uint32_t>(std::stoul(text));
}

void
add_limit_options(CLI::App* command, LimitOptions* options) {
  // The inner callback runs later, during parsing, so it copies the name and the pointers; the
  // LimitOptions must still exist then.
  const auto add = [command](const std::string& name, std::optional<uint32_t>* value,
                             uint32_t (*parse)(const std::string&), const std::string& description,
                             const std::string& type) {
    command
      ->add_option_function<std::string>(
        name,
        [name, value, parse](const std::string& text) {
          try {
            *value = parse(text);
          } catch (const command_error& e) {
            throw CLI::ValidationError(name, e.what());
          }
        },
        description)
      ->type_name(type);
  };
  const std::string rate_units = "bytes per second: K = 1024, M = 1024 K, G = 1024 M, a fraction allowed before a "
                                 "unit (500K, 2M, 1.5M); 0 = unlimited (default), at most 1G";

  add("--max-up", &options->max_up, parse_rate, "Upload limit over all torrents, in " + rate_units, "RATE");
  add("--max-down", &options->max_down, parse_rate, "Download limit over all torrents, in " + rate_units, "RATE");
  add("--max-uploads", &options->max_uploads, parse_uploads,
      "Peers each torrent uploads to at once; 0 = unlimited (the library's default)", "N");
}

std::string
apply_global_limits(const LimitOptions& options) {
  std::string line;
  const auto add = [&line](const std::string& part) { line += (line.empty() ? "limits: " : ", ") + part; };

  // Tests whether the option was given, not its value: "--max-up 0" still sets the throttle and
  // adds "up unlimited".
  if (options.max_up) {
    vandrel::up_throttle_global()->set_max_rate(*options.max_up);
    add("up " + rate_text(*options.max_up));
  }
  if (options.max_down) {
    vandrel::down_throttle_global()->set_max_rate(*options.max_down);
    add("down " + rate_text(*options.max_down));
  }
  // Only described here; the value is set per download by apply_download_limits().
  if (options.max_uploads)
    add(*options.max_uploads == 0   ? "unlimited unchoked peers per torrent"
        : *options.max_uploads == 1 ? "1 unchoked peer per torrent"
                                    : std::to_string(*options.max_uploads) + " unchoked peers per torrent");
  return line;
}

void
apply_download_limits(const LimitOptions& options, vandrel::Download download) {
  if (options.max_uploads)
    download.set_uploads_max(*options.max_uploads);
}

}  // namespace vandrel_cli
