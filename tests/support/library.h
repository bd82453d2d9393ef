#ifndef VANDREL_TESTS_SUPPORT_LIBRARY_H
#define VANDREL_TESTS_SUPPORT_LIBRARY_H

#include <functional>
#include <gtest/gtest.h>
#include <sys/select.h>

#include "core/manager.h"
#include "support/test_http.h"
#include "vandrel/http.h"
#include "vandrel/library.h"
#include "vandrel/poll_select.h"

// A test with the library initialized on a select poll of 1024 descriptors,
// and an Http factory whose requests fail at once, so that downloads with
// HTTP trackers can be added, started and stopped without a network.
class LibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_poll = vandrel::PollSelect::create(1024);
    vandrel::initialize(m_poll);
    set_test_http_factory(nullptr, "No HTTP in this test.");
  }

  void TearDown() override {
    if (vandrel::manager != nullptr)
      vandrel::cleanup();
    delete m_poll;
    vandrel::Http::set_factory(vandrel::Http::slot_factory());
  }

  // One pass of the client's loop: wait up to wait_ms for the poll's
  // sockets, dispatch, run due tasks.
  void run_pass(int wait_ms = 10) {
    poll_pass(wait_ms);
    vandrel::perform();
  }

  // The sockets' part of a pass alone, for tests that set the clock
  // themselves: vandrel::perform() would read it again.
  void poll_pass(int wait_ms = 5) {
    fd_set read_set, write_set, error_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&error_set);
    unsigned int highest = m_poll->fdset(&read_set, &write_set, &error_set);
    timeval timeout = {wait_ms / 1000, (wait_ms % 1000) * 1000};
    ASSERT_GE(::select(highest + 1, &read_set, &write_set, &error_set, &timeout), 0);
    m_poll->perform(&read_set, &write_set, &error_set);
  }

  // Passes until done() holds, at most passes of them (each waits at most
  // 10 ms); true when it held.
  bool run_until(const std::function<bool()>& done, int passes = 300) {
    for (int i = 0; i < passes && !done(); ++i)
      run_pass();
    return done();
  }

  vandrel::PollSelect* m_poll = nullptr;
};

#endif
