#ifndef VANDREL_TOOLS_RESUME_FILE_H
#define VANDREL_TOOLS_RESUME_FILE_H

// What the client keeps of one torrent between runs: the library's resume
// data in STATE/resume/HASH.resume (HASH the info hash in hex), with the
// client's own keys beside it, so that a restart checks only what changed
// and keeps its peers, priorities and tracker settings:
//   "info hash"   the torrent's, 20 bytes
//   "directory"   the root directory of the data it describes
//   "file sizes"  each file's length, in file-list order
//   "clean"       1 when the run that wrote it stopped in good order
// Data that is damaged or describes another torrent, and a file that
// state_directory.h does not trust, are ignored with a note; data saved
// for a copy in another directory is ignored quietly. Either is replaced
// by the next save.
// The file holds the trackers' URLs, passkeys and all: it is written
// readable by its owner only.

#include <string>

#include "vandrel/download.h"
#include "vandrel/object.h"

namespace CLI {
class App;
}

namespace vandrel_cli {

class Console;

struct ResumeOptions {
  bool recheck = false;             // --recheck: check all data, whatever the resume data says
  unsigned int save_interval = 300;  // --save-interval, seconds between saves while running
};

// Adds --recheck and --save-interval SECONDS.
void add_resume_options(CLI::App* command, ResumeOptions* options);

class ResumeFile {
public:
  // The file of the download in the resume directory of state_directory,
  // which is created when missing. Without a state directory (empty), or
  // when the resume directory cannot be used, which is noted, there is no
  // file: load() gives nothing and save() keeps nothing.
  ResumeFile(const std::string& state_directory, vandrel::Download download, const std::string& name,
             Console* console);

  ResumeFile(const ResumeFile&) = delete;
  ResumeFile& operator=(const ResumeFile&) = delete;

  const std::string& path() const { return m_path; }

  // Reads the file and gives the download what it holds: the progress
  // unless recheck, then the priorities, tracker settings and peers; then
  // writes it back marked as in use, so that a crash from here on is seen
  // by the next run. Call after Download::open and before the check. Notes
  // a file that cannot be read or trusted, is damaged or describes another
  // torrent, and then gives nothing.
  void load(bool recheck);

  // Writes the download's state into the file, replacing it whole. stopped
  // marks the state of a download that stopped in good order; a save while
  // it runs, or after a check that did not end, leaves whatever was
  // there. Notes a failure and goes on: the download itself is not at
  // risk.
  void save(bool stopped);

private:
  bool read(vandrel::Object* object);
  bool is_for_this_copy(const vandrel::Object& object) const;
  std::string mismatch(const vandrel::Object& object) const;
  void queue_unrecorded();
  void write();

  vandrel::Download m_download;
  std::string m_name;  // the torrent's, safe to print
  Console* m_console;
  std::string m_path;      // empty without a file
  vandrel::Object m_data;  // what the file holds, or will
  bool m_clean = false;    // the loaded data came from a run that stopped in good order
  std::string m_failure;   // the last save failure noted, so that it is noted once
};

}  // namespace vandrel_cli

#endif
