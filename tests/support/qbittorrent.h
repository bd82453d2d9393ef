#ifndef VANDREL_TESTS_SUPPORT_QBITTORRENT_H
#define VANDREL_TESTS_SUPPORT_QBITTORRENT_H

// Debian's qbittorrent-nox as a peer in a host of its own, headless, driven
// through its web API with curl. Its profile is written before it starts:
// the legal notice accepted, no local discovery, UPnP or queueing, no
// ratio limit, TCP only, the peers bound to the host's eth0; the DHT, peer
// exchange and encryption as the options say (by default none of them);
// the web API on the host's own 127.0.0.1 without authentication.
//
// Its DHT has no bootstrap setting of its own (the nodes built into it are
// host names, which no host of a test resolves): it takes nodes from the
// "nodes" list of the torrents it is given (add() with DHT nodes). Its
// routing table takes hardly any nodes from one /24 network (a single one,
// of a DHT of 13 nodes on one /24): a DHT that it should see whole needs
// its nodes in /24 networks of their own.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/child.h"
#include "support/dht_node.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

// What a qbittorrent-nox of a test does that the defaults leave off.
struct QbittorrentOptions {
  bool pex = false;     // peer exchange (ut_pex) on, which it takes only at start
  int encryption = 2;   // its setting: 0 allows encryption, 1 requires it, 2 turns it off
  bool dht = false;     // its DHT on, over UDP on the peer port
  std::string address;  // with one, its peers (and DHT) on this address of eth0 alone
};

class Qbittorrent {
public:
  // qbittorrent-nox run by the command prefix ("ip netns exec HOST"), its
  // peers on peer_port, its web API on web_port, ended after seconds.
  // Throws std::runtime_error when its API does not answer within 20
  // seconds or does not take the settings.
  Qbittorrent(const std::vector<std::string>& prefix, uint16_t peer_port, int seconds, uint16_t web_port = 8080,
              QbittorrentOptions options = QbittorrentOptions())
      : m_prefix(prefix),
        m_api("http://127.0.0.1:" + std::to_string(web_port) + "/api/v2/"),
        m_process(command_line(m_dir, prefix, peer_port, web_port, options), m_dir / "stdout.log", seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (get("app/version").status != 0) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error("qbittorrent-nox's web API did not answer: " + log());
      ::usleep(100000);
    }
    // What the profile may not name the same way in every version.
    const nlohmann::json settings = {{"listen_port", peer_port},
                                     {"bittorrent_protocol", 1},
                                     {"upnp", false},
                                     {"dht", options.dht},
                                     {"pex", options.pex},
                                     {"lsd", false},
                                     {"encryption", options.encryption},
                                     {"queueing_enabled", false},
                                     {"max_ratio_enabled", false},
                                     {"resolve_peer_countries", false}};
    post("app/setPreferences", {"--data-urlencode", "json=" + settings.dump()});
    const nlohmann::json preferences = json(get("app/preferences"));
    for (const auto& setting : settings.items())
      if (!preferences.contains(setting.key()) || preferences[setting.key()] != setting.value())
        throw std::runtime_error("qbittorrent-nox did not take " + setting.key() + "=" + setting.value().dump() + ": " +
                                 preferences.dump());
  }
  Qbittorrent(const Qbittorrent&) = delete;
  Qbittorrent& operator=(const Qbittorrent&) = delete;

  // Adds the torrent file with its data in save_path, which it checks and
  // then seeds or fills. Throws std::runtime_error when refused.
  void add(const std::string& torrent, const std::string& save_path) {
    add_field({"-F", "torrents=@" + torrent}, save_path);
  }

  // Adds the magnet link, whose metadata it fetches from peers before it
  // fills save_path. Throws std::runtime_error when refused.
  void add_magnet(const std::string& link, const std::string& save_path) {
    add_field({"--form-string", "urls=" + link}, save_path);
  }

  // Adds a copy of the torrent file whose "nodes" list names the DHT nodes
  // (ADDRESS:PORT each), which its DHT then bootstraps from; the info hash
  // stays the torrent's. Throws std::runtime_error when refused.
  void add(const std::string& torrent, const std::string& save_path, const std::vector<std::string>& dht_nodes) {
    const std::string copy = "with-nodes-" + std::to_string(++m_copies) + ".torrent";
    std::ifstream input(torrent, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    m_dir.write(copy, with_dht_nodes(bytes, dht_nodes));
    add(m_dir / copy, save_path);
  }

  // Announces the torrent to its trackers and its DHT now.
  void reannounce(const std::string& hex_hash) { post("torrents/reannounce", {"-d", "hashes=" + hex_hash}); }

  // The nodes of its DHT's routing table, as its API counts them; -1 when
  // it does not answer.
  int dht_nodes() const {
    const nlohmann::json state = json(get("sync/maindata"));
    return state.is_object() && state.contains("server_state") ? state["server_state"].value("dht_nodes", -1) : -1;
  }

  // The torrent's entry in /torrents/info ("progress" 0 to 1, "state",
  // "uploaded", "downloaded", "dlspeed", ...), null when it has none.
  nlohmann::json info(const std::string& hex_hash) const {
    const nlohmann::json list = json(get("torrents/info?hashes=" + hex_hash));
    return list.is_array() && !list.empty() ? list[0] : nlohmann::json();
  }

  // The share done, -1 without an entry.
  double progress(const std::string& hex_hash) const {
    const nlohmann::json entry = info(hex_hash);
    return entry.is_object() ? entry.value("progress", -1.0) : -1.0;
  }

  // The torrent's piece data sent, as it counts it, -1 without an entry.
  // What its API shows is refreshed every 1.5 s: this waits, up to
  // seconds, until two readings 2 s apart agree.
  int64_t uploaded(const std::string& hex_hash, double seconds = 10) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int64_t last = counter(hex_hash, "uploaded");
    while (std::chrono::steady_clock::now() < deadline) {
      ::usleep(2000000);
      const int64_t now = counter(hex_hash, "uploaded");
      if (now == last)
        break;
      last = now;
    }
    return last;
  }

  int64_t downloaded(const std::string& hex_hash) const { return counter(hex_hash, "downloaded"); }

  // The addresses of the peers of the torrent that it is connected to now.
  std::set<std::string> peers(const std::string& hex_hash) const {
    std::set<std::string> found;
    const nlohmann::json answer = json(get("sync/torrentPeers?rid=0&hash=" + hex_hash));
    if (answer.is_object() && answer.contains("peers") && answer["peers"].is_object())
      for (const auto& peer : answer["peers"].items())
        found.insert(peer.value().value("ip", ""));
    return found;
  }

  // Ends it; its exit status, -1 when it had to be killed.
  int stop() {
    m_process.signal(SIGTERM);
    return m_process.wait(20);
  }

  // Its own log and what it wrote to its output.
  std::string log() const {
    return m_dir.read("profile/qBittorrent/data/logs/qbittorrent.log") + m_dir.read("stdout.log");
  }

private:
  static std::vector<std::string> command_line(const TempDir& dir, std::vector<std::string> prefix, uint16_t peer_port,
                                               uint16_t web_port, const QbittorrentOptions& options) {
    for (const char* sub : {"profile", "profile/qBittorrent", "profile/qBittorrent/config"})
      ::mkdir((dir / sub).c_str(), 0700);
    dir.write("profile/qBittorrent/config/qBittorrent.conf",
              "[LegalNotice]\nAccepted=true\n\n"
              "[BitTorrent]\n"
              "Session\\Port=" +
                std::to_string(peer_port) +
                "\n"
                "Session\\DHTEnabled=" +
                std::string(options.dht ? "true" : "false") +
                "\nSession\\PeXEnabled=" + std::string(options.pex ? "true" : "false") +
                "\nSession\\LSDEnabled=false\n"
                "Session\\Encryption=" +
                std::to_string(options.encryption) +
                "\nSession\\BTProtocol=TCP\nSession\\QueueingSystemEnabled=false\n"
                "Session\\GlobalMaxRatio=-1\nSession\\Interface=eth0\nSession\\InterfaceName=eth0\n" +
                (options.address.empty() ? std::string() : "Session\\InterfaceAddress=" + options.address + "\n") +
                "\n"
                "[Network]\nPortForwardingEnabled=false\n\n"
                "[Preferences]\n"
                "WebUI\\Port=" +
                std::to_string(web_port) +
                "\n"
                "WebUI\\Address=127.0.0.1\nWebUI\\LocalHostAuth=false\nWebUI\\CSRFProtection=false\n"
                "WebUI\\HostHeaderValidation=false\nConnection\\ResolvePeerCountries=false\n");
    prefix.insert(prefix.end(), {"qbittorrent-nox", "--profile=" + dir / "profile"});
    return prefix;
  }

  // torrents/add with the form field (curl's option and its value) that
  // names the torrent.
  void add_field(std::vector<std::string> field, const std::string& save_path) {
    field.insert(field.end(), {"-F", "savepath=" + save_path, "-F", "paused=false", "-F", "autoTMM=false"});
    const RunResult result = post("torrents/add", field);
    if (result.status != 0 || result.out.find("Ok.") == std::string::npos)
      throw std::runtime_error("qbittorrent-nox refused the torrent: " + result.out + result.err);
  }

  int64_t counter(const std::string& hex_hash, const char* name) const {
    const nlohmann::json entry = info(hex_hash);
    return entry.is_object() ? entry.value(name, int64_t(-1)) : -1;
  }

  static nlohmann::json json(const RunResult& result) {
    return result.status == 0 ? nlohmann::json::parse(result.out, nullptr, false) : nlohmann::json();
  }

  RunResult get(const std::string& path) const { return curl(path, {}); }
  RunResult post(const std::string& path, const std::vector<std::string>& fields) const { return curl(path, fields); }

  // curl in the host for the API's path, failing on an HTTP error.
  RunResult curl(const std::string& path, const std::vector<std::string>& fields) const {
    std::vector<std::string> args = m_prefix;
    args.insert(args.end(), {"curl", "-s", "-f", "--max-time", "10"});
    args.insert(args.end(), fields.begin(), fields.end());
    args.push_back(m_api + path);
    return run_program(args, m_dir / "curl.out", m_dir / "curl.err", 15);
  }

  TempDir m_dir;     // the profile, its output and curl's, the torrents given DHT nodes
  int m_copies = 0;  // torrents given DHT nodes
  std::vector<std::string> m_prefix;
  std::string m_api;
  Child m_process;
};

#endif
