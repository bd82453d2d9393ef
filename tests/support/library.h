#ifndef VANDREL_TESTS_SUPPORT_LIBRARY_H
#define VANDREL_TESTS_SUPPORT_LIBRARY_H

#include <gtest/gtest.h>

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

  vandrel::PollSelect* m_poll = nullptr;
};

#endif
