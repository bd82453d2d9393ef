#ifndef VANDREL_TESTS_TRACKER_TRACKER_SUPPORT_H
#define VANDREL_TESTS_TRACKER_TRACKER_SUPPORT_H

// The trackers of one download, without the download: a tracker manager
// over a DownloadInfo of the test, which reports 5000 bytes completed
// since a baseline of 3000 and 7000 left, and whose results the test reads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/download_info.h"
#include "net/address_list.h"
#include "support/library.h"
#include "tracker/tracker_manager.h"
#include "vandrel/hash_string.h"
#include "vandrel/tracker_list.h"

class TrackerTest : public LibraryTest {
protected:
  // The download's info hash and peer id, 20 bytes each.
  TrackerTest(const std::string& info_hash, const std::string& peer_id) : m_hash(info_hash), m_id(peer_id) {}

  void SetUp() override {
    LibraryTest::SetUp();
    m_info.set_hash(vandrel::HashString::from_string(m_hash));
    m_info.set_local_id(vandrel::HashString::from_string(m_id));
    m_info.set_completed_baseline(3000);
    m_info.slot_completed() = [this] { return m_completed; };
    m_info.slot_left() = [] { return uint64_t(7000); };

    m_manager.set_info(&m_info);
    m_manager.slot_success() = [this](vandrel::AddressList* list) {
      m_peers = *list;
      m_results.push_back("ok " + std::to_string(list->size()));
    };
    m_manager.slot_failed() = [this](const std::string& message) { m_results.push_back(message); };
  }

  void TearDown() override {
    m_manager.set_active(false);
    m_manager.close();
    m_owner.reset();
    LibraryTest::TearDown();
  }

  vandrel::TrackerList* list() { return m_manager.container(); }

  // A list of one tracker for url, sent a request for event; returns the
  // tracker.
  vandrel::Tracker* announce(const std::string& url, int event = vandrel::DownloadInfo::NONE) {
    list()->clear();
    m_manager.insert(0, url);
    list()->send_state(event);
    return (*list())[0];
  }

  std::string m_hash, m_id;
  vandrel::DownloadInfo m_info;
  uint64_t m_completed = 5000;
  // Owned through a pointer: its destructor may throw, which a fixture's
  // may not.
  std::unique_ptr<vandrel::TrackerManager> m_owner{new vandrel::TrackerManager};
  vandrel::TrackerManager& m_manager = *m_owner;
  std::vector<std::string> m_results;  // "ok N" or the failure message
  vandrel::AddressList m_peers;
};

#endif
