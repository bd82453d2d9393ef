#ifndef VANDREL_PATH_H
#define VANDREL_PATH_H

#include <string>
#include <vector>

#include "vandrel/export.h"

namespace vandrel {

// The components of a file's path below a download's root directory, and the
// character set they are written in (empty when none was given). The path is
// itself the vector of components.
class VANDREL_EXPORT Path : public std::vector<std::string> {
public:
  typedef std::vector<std::string> base_type;

  using base_type::base_type;

  const std::string& encoding() const { return m_encoding; }
  void set_encoding(const std::string& encoding) { m_encoding = encoding; }

  // Each component preceded by '/' ("/a/b"); empty for a path without
  // components.
  std::string as_string() const;

  // Splits path at every '/' and inserts the pieces, in order, before pos.
  // Consecutive slashes give empty components and a leading slash a leading
  // empty one; a single trailing slash is ignored, and an empty string
  // inserts nothing ("a//b" gives a, "", b; "/a" gives "", a; "a/" gives a).
  void insert_path(iterator pos, const std::string& path);

private:
  std::string m_encoding;
};

}  // namespace vandrel

#endif
