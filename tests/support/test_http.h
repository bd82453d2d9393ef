#ifndef VANDREL_TESTS_SUPPORT_TEST_HTTP_H
#define VANDREL_TESTS_SUPPORT_TEST_HTTP_H

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "vandrel/http.h"

// The client's side of an HTTP tracker request, played by the test: it
// records each request's URL and lets the test answer with a body or a
// failure. With an immediate failure set, every start() fails at once.
class TestHttp : public vandrel::Http {
public:
  typedef std::vector<TestHttp*> registry;

  // Listed in *live, when given, while it exists.
  explicit TestHttp(registry* live, std::string immediate_failure = "")
      : m_live(live),
        m_immediateFailure(std::move(immediate_failure)) {
    if (m_live != nullptr)
      m_live->push_back(this);
  }

  ~TestHttp() override {
    if (m_live != nullptr)
      m_live->erase(std::find(m_live->begin(), m_live->end(), this));
  }

  void start() override {
    requests.push_back(m_url);
    timeouts.push_back(m_timeout);
    m_busy = true;

    if (!m_immediateFailure.empty())
      fail(m_immediateFailure);
  }

  void close() override {
    m_busy = false;
    closes++;
  }

  // A request is in flight: started and neither answered nor closed.
  bool is_busy() const { return m_busy; }

  // Writes the body to the stream and emits done.
  void answer(const std::string& body) {
    m_stream->write(body.data(), static_cast<std::streamsize>(body.size()));
    m_busy = false;
    m_signalDone.emit();
  }

  void fail(const std::string& message) {
    m_busy = false;
    m_signalFailed.emit(message);
  }

  std::vector<std::string> requests;  // the URL of each start()
  std::vector<uint32_t> timeouts;     // the timeout of each start()
  int closes = 0;

private:
  registry* m_live;
  std::string m_immediateFailure;
  bool m_busy = false;
};

// Makes the library create TestHttp objects listed in live (which may be
// null), failing at once with immediate_failure when it is not empty.
inline void
set_test_http_factory(TestHttp::registry* live, const std::string& immediate_failure = "") {
  vandrel::Http::set_factory(
    [live, immediate_failure]() -> vandrel::Http* { return new TestHttp(live, immediate_failure); });
}

#endif
