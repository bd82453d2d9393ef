#include "secrets.h"

#include <algorithm>

namespace vandrel_cli {

std::string
mask_url(const std::string& url) {
  std::string masked = url;
  const size_t query = masked.find('?');
  if (query != std::string::npos)
    masked.replace(query + 1, std::string::npos, mask_mark);

  // User information ends at the last '@' of the authority, which runs
  // from "//" to the first '/', '?' or '#'.
  const size_t scheme = masked.find("://");
  if (scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = std::min(masked.find_first_of("/?#", start), masked.size());
    const size_t at = masked.substr(start, end - start).rfind('@');
    if (at != std::string::npos)
      masked.replace(start, at, mask_mark);
  }
  return masked;
}

}  // namespace vandrel_cli
