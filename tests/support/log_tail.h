#ifndef VANDREL_TESTS_SUPPORT_LOG_TAIL_H
#define VANDREL_TESTS_SUPPORT_LOG_TAIL_H

// The ends of the logs of the programs a test ran, for its failure message.

#include <sstream>
#include <string>
#include <vector>

// The last lines of text under title, carriage returns taken as line ends,
// the status lines of "vandrel get" and "vandrel seed" left out and, with a
// filter, only the lines that hold it kept.
inline std::string
tail_text(const std::string& title, std::string text, size_t lines = 40, const std::string& filter = "") {
  for (char& c : text)
    if (c == '\r')
      c = '\n';
  std::vector<std::string> kept;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);)
    if (!line.empty() && line.find("  ETA ") == std::string::npos && line.find(filter) != std::string::npos)
      kept.push_back(line);
  std::string out = "\n--- " + title + ":\n";
  for (size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i)
    out += kept[i] + "\n";
  return out;
}

#endif
