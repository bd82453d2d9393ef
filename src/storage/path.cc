#include "vandrel/path.h"

namespace vandrel {

std::string
Path::as_string() const {
  std::string result;

  for (const std::string& component : *this)
    result += "/" + component;

  return result;
}

void
Path::insert_path(iterator pos, const std::string& path) {
  if (path.empty())
    return;

  std::vector<std::string> pieces;
  std::string::size_type first = 0;

  for (std::string::size_type slash; (slash = path.find('/', first)) != std::string::npos; first = slash + 1)
    pieces.push_back(path.substr(first, slash - first));

  // What follows the last slash; nothing when the path ends with one.
  if (first != path.size())
    pieces.push_back(path.substr(first));

  insert(pos, pieces.begin(), pieces.end());
}

}  // namespace vandrel
