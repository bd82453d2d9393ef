/*
 * Parses the DHT options and runs the library's global DHT for the length of one command. The
 * option callbacks fill a DhtOptions during argument parsing, and a DhtSession built from it loads
 * the cache into the DHT manager. After that start() opens the port, report() and take_ready() are
 * polled, and close() stops the DHT and saves its nodes. The manager holds the DHT itself; m_open
 * says whether this session has initialized it and not yet closed it, so the calls on a disabled
 * or closed session do nothing.
 */
#include "dht_options.h"

#include <cstdlib>

#include <CLI/CLI.hpp>

#include "command.h"
#include "console.h"
#include "state_directory.h"
#include "vandrel/dht_manager.h"
#include "vandrel/exceptions.h"
#include "vandrel/library.h"
#include "vandrel/object.h"

namespace vandrel_cli {
namespace {

constexpr std::chrono::seconds report_interval(30);

const char cache_name[] = "dht.cache";

// The cache read from path, or an empty dictionary (a fresh identity) when
// there is none, it cannot be read or trusted, or it is no bencoded
// dictionary.
vandrel::Object
read_cache(const std::string& path, Console* console) {
  vandrel::Object cache;
  try {
    if (!read_state_map(path, &cache))
      return vandrel::Object::create_map();
  } catch (const command_error& e) {
    console->note("ignoring DHT cache " + path + ": " + e.what() + "; starting with no known nodes");
    return vandrel::Object::create_map();
  }
  // Bencoded data can also be a list, a number or a string. This check makes a dictionary of
  // whatever the function returns, which is what the constructor hands to initialize().
  if (!cache.is_map()) {
    console->note("DHT cache " + path + " is damaged; starting with no known nodes");
    return vandrel::Object::create_map();
  }
  return cache;
}

std::string
statistics_line() {
  // One snapshot supplies all the numbers. report() compares the finished text with the last one,
  // so a change in any counter shown here counts as news.
  const vandrel::DhtManager::statistics_type stats = vandrel::dht_manager()->get_statistics();
  return "DHT: " + std::to_string(stats.num_nodes) + (stats.num_nodes == 1 ? " node" : " nodes") + " in " +
         std::to_string(stats.num_buckets) + (stats.num_buckets == 1 ? " bucket" : " buckets") +
         (stats.cycle == 1 ? ", bootstrapping" : "") + "; " + std::to_string(stats.queries_received) +
         " queries answered, " + std::to_string(stats.queries_sent) + " sent, " +
         std::to_string(stats.replies_received) + " replies; peers stored for " + std::to_string(stats.num_trackers) +
         (stats.num_trackers == 1 ? " torrent" : " torrents");
}

}  // namespace

std::pair<std::string, int>
parse_dht_node(const std::string& text) {
  // Without a colon both parts stay empty and the range test below rejects the text.
  const size_t colon = text.rfind(':');
  const std::string host = colon == std::string::npos ? std::string() : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  // strtoul() alone would accept a sign or leading blanks, hence the digit test. Five digits are
  // at most 99999, so the conversion cannot overflow; bad text becomes 0 and fails the same test
  // as port 0.
  const unsigned long value =
    port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos
      ? 0
      : std::strtoul(port.c_str(), nullptr, 10);

  if (host.empty() || host.size() > 253 || value < 1 || value > 65535)
    throw_usage("invalid DHT node '" + text + "': expected HOST:PORT with a port from 1 to 65535");

  return {host, int(value)};
}

void
add_dht_options(CLI::App* command, DhtOptions* options, bool switchable) {
  if (switchable)
    command->add_flag_callback(
      "--no-dht", [options] { options->enabled = false; },
      "Do not take part in the DHT (it is never used to find peers of private torrents)");

  // Each --dht-node takes a single value, so an argument after it is not swallowed as another
  // node; repeated options reach the callback together. The callback keeps the options pointer,
  // which must stay valid until parsing is done.
  command
    ->add_option_function<std::vector<std::string>>(
      "--dht-node",
      [options](const std::vector<std::string>& texts) {
        try {
          for (const std::string& text : texts)
            options->nodes.push_back(parse_dht_node(text));
        } catch (const command_error& e) {
          // CLI11 reports its own error types as faults of the arguments, so the command_error is
          // translated.
          throw CLI::ValidationError("--dht-node", e.what());
        }
      },
      "DHT node to bootstrap from; repeatable")
    ->allow_extra_args(false)
    ->type_name("HOST:PORT");

  add_state_option(command, &options->state);
}

DhtSession::DhtSession(const DhtOptions& options, const std::string& state, Console* console)
    : m_console(console),
      m_enabled(options.enabled),
      m_nodes(options.nodes) {
  if (!m_enabled)
    return;

  vandrel::Object cache = vandrel::Object::create_map();
  if (!state.empty()) {
    m_path = state + "/" + cache_name;
    remove_temporaries(m_path);
    cache = read_cache(m_path, console);
  }
  // read_cache() vouches for a dictionary, not for its contents, which initialize() may still
  // refuse. The second try uses an empty dictionary, and an error from that one leaves the
  // constructor.
  try {
    vandrel::dht_manager()->initialize(cache);
  } catch (const vandrel::bencode_error& e) {
    m_console->note("DHT cache " + m_path + " is damaged (" + e.what() + "); starting with no known nodes");
    vandrel::dht_manager()->initialize(vandrel::Object::create_map());
  }
  m_open = true;
}

DhtSession::~DhtSession() {
  try {
    // An exception leaving a destructor would end the program. After an explicit close() this call
    // returns at once.
    close();
  } catch (const std::exception&) {
  }
}

void
DhtSession::start(uint16_t port) {
  if (!m_open)
    return;

  try {
    vandrel::dht_manager()->start(port);
  } catch (const vandrel::resource_error& e) {
    // The session stays open after a failed start, so close() still runs in full and writes the
    // cache. The nodes given are not queued in that case.
    m_console->note(std::string("DHT off: ") + e.what() + " (UDP port " + (port == 0 ? "any" : std::to_string(port)) +
                    ")");
    return;
  }

  for (const auto& node : m_nodes)
    vandrel::dht_manager()->add_node(node.first, node.second);
}

std::string
DhtSession::port_note() const {
  if (!m_open || !vandrel::dht_manager()->is_active())
    return std::string();
  // The manager is asked because start() may have been given port 0, which names no actual port.
  return ", DHT on UDP port " + std::to_string(vandrel::dht_manager()->port());
}

void
DhtSession::report(std::chrono::steady_clock::time_point now) {
  if (!m_open || now < m_nextReport || !vandrel::dht_manager()->is_active())
    return;

  // The next time is set even when the line turns out unchanged, so the statistics are gathered at
  // most once per interval and a change just after a check waits for the next one.
  m_nextReport = now + report_interval;
  const std::string line = statistics_line();
  if (line != m_reported)
    m_console->detail(line);
  m_reported = line;
}

bool
DhtSession::take_ready() {
  // m_ready latches the single true result. While no node is known nothing is latched, so the
  // caller can keep asking.
  if (m_ready || !m_open || !vandrel::dht_manager()->is_active() ||
      vandrel::dht_manager()->get_statistics().num_nodes == 0)
    return false;
  m_ready = true;
  return true;
}

void
DhtSession::close() {
  if (!m_open)
    return;
  // Cleared before the work, so that if a step below throws, the destructor does not run the whole
  // sequence a second time.
  m_open = false;

  vandrel::dht_manager()->stop();
  if (m_path.empty())
    return;
  vandrel::Object cache = vandrel::Object::create_map();
  vandrel::dht_manager()->store_cache(&cache);
  // The command did its work; the next run bootstraps from what it is
  // given.
  try {
    replace_state_map(m_path, cache);
  } catch (const command_error& e) {
    m_console->note(std::string("cannot save the DHT cache: ") + e.what());
  }
}

}  // namespace vandrel_cli
