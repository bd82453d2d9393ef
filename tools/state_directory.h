#ifndef VANDREL_TOOLS_STATE_DIRECTORY_H
#define VANDREL_TOOLS_STATE_DIRECTORY_H

// Where the client keeps what it learns between runs (the DHT's nodes, each
// torrent's resume data):
// --state DIR, else $XDG_STATE_HOME/vandrel, else ~/.local/state/vandrel.
// Files in it are replaced whole, so that a crash during a save leaves the
// previous file.

#include <string>

namespace CLI {
class App;
}

namespace vandrel {
class Object;
}

namespace vandrel_cli {

// Adds --state DIR to the command, into *directory.
void add_state_option(CLI::App* command, std::string* directory);

// The state directory for the --state value (empty when not given):
// $XDG_STATE_HOME/vandrel when that is an absolute path, else
// $HOME/.local/state/vandrel. Throws command_error (exit_usage) when
// neither variable gives one.
std::string state_directory(const std::string& option);

// Creates the directory and its missing parents, mode 0700 for the ones it
// makes. Throws command_error (exit_failure) naming the path when it cannot.
void make_state_directory(const std::string& directory);

// Writes bytes to path through a temporary file in the same directory that
// is flushed to the disk and then renamed over path. Throws command_error
// (exit_failure) naming the path on any failure, leaving path as it was.
void replace_file(const std::string& path, const std::string& bytes);

// Removes the temporary files of replace_file(path, ...) that a process
// killed during the save left beside path. Errors are ignored.
void remove_temporaries(const std::string& path);

// The bytes of the file at path; false when it does not exist. Throws
// command_error (exit_failure) when it exists and cannot be read.
bool read_state_file(const std::string& path, std::string* bytes);

// The bencoded map in the file at path, as read_state_file() reads it; *map
// is none when the bytes are no bencoded map.
bool read_state_map(const std::string& path, vandrel::Object* map);

// Replaces the file at path with the bencoded map, as replace_file() does.
void replace_state_map(const std::string& path, const vandrel::Object& map);

}  // namespace vandrel_cli

#endif
