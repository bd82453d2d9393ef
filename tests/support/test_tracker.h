#ifndef VANDREL_TESTS_SUPPORT_TEST_TRACKER_H
#define VANDREL_TESTS_SUPPORT_TEST_TRACKER_H

#include <string>
#include <vector>

#include "net/address_list.h"
#include "vandrel/tracker.h"
#include "vandrel/tracker_list.h"

// A tracker kind played by the test: each request is logged as
// "name:event" and stays in flight until the test ends it with succeed()
// or fail().
class TestTracker : public vandrel::Tracker {
public:
  TestTracker(vandrel::TrackerList* parent, std::string name, std::vector<std::string>* log)
      : Tracker(parent, "test://" + name),
        m_name(std::move(name)),
        m_log(log) {}

  bool is_busy() const override { return m_busy; }
  int type() const override { return TRACKER_HTTP; }

  void send_state(int event) override {
    m_log->push_back(m_name + ":" + std::to_string(event));
    m_busy = true;
  }

  void close() override { m_busy = false; }

  void succeed(vandrel::AddressList list = vandrel::AddressList()) {
    m_busy = false;
    m_parent->receive_success(this, &list);
  }

  void fail(const std::string& message) {
    m_busy = false;
    m_parent->receive_failed(this, message);
  }

  void set_normal_interval(uint32_t seconds) { m_normalInterval = seconds; }
  const std::string& name() const { return m_name; }

private:
  std::string m_name;
  std::vector<std::string>* m_log;
  bool m_busy = false;
};

#endif
