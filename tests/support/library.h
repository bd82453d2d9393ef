#ifndef VANDREL_TESTS_SUPPORT_LIBRARY_H
#define VANDREL_TESTS_SUPPORT_LIBRARY_H

#include <gtest/gtest.h>

#include "core/manager.h"
#include "vandrel/library.h"
#include "vandrel/poll_select.h"

// A test with the library initialized on a select poll of 1024 descriptors.
class LibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_poll = vandrel::PollSelect::create(1024);
    vandrel::initialize(m_poll);
  }

  void TearDown() override {
    if (vandrel::manager != nullptr)
      vandrel::cleanup();
    delete m_poll;
  }

  vandrel::PollSelect* m_poll = nullptr;
};

#endif
