#ifndef VANDREL_DOWNLOAD_DOWNLOAD_WRAPPER_H
#define VANDREL_DOWNLOAD_DOWNLOAD_WRAPPER_H

#include <cstdint>

namespace vandrel {

class DownloadMain;

// The owner of one download and its runtime state. Downloads cannot be
// created yet; this holds the operations the library frame calls.
class DownloadWrapper {
public:
  DownloadWrapper() = default;
  DownloadWrapper(const DownloadWrapper&) = delete;
  DownloadWrapper& operator=(const DownloadWrapper&) = delete;

  // Neither announcing nor waiting for a tracker reply.
  bool is_stopped() const { return true; }

  // The download's share of the library's 30-second tick; ticks counts them.
  void receive_tick(uint32_t) {}
};

} // namespace vandrel

#endif
