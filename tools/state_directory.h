#ifndef VANDREL_TOOLS_STATE_DIRECTORY_H
#define VANDREL_TOOLS_STATE_DIRECTORY_H

// Where the client keeps what it learns between runs (the DHT's nodes, each
// torrent's resume data):
// --state DIR, else $XDG_STATE_HOME/vandrel, else ~/.local/state/vandrel.
// What it reads there steers what it trusts (which pieces it believes
// complete, which nodes and peers it contacts), so the directory and its
// files must be the user's alone: owned by the effective user and writable
// by no group and no other user, as ssh wants of its files. Files in it
// are replaced whole, so that a crash during a save leaves the previous
// file, through temporary files named after the process that writes them,
// so that processes sharing the directory leave each other's alone.

#include <string>

namespace CLI {
class App;
}

namespace vandrel {
class Object;
}

namespace vandrel_cli {

class Console;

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

// Makes the directory as make_state_directory() does and checks that it is
// the user's alone. Empty when it is; otherwise why not and what to do, as
// the note of a command that then keeps no state there.
std::string prepare_state_directory(const std::string& directory);

// The state directory for the --state value, prepared: empty, after a
// note that says why and what to do, when there is none or it cannot be
// used. The command then keeps no state: a download works without it.
std::string usable_state_directory(const std::string& option, Console* console);

// Writes bytes to path through a temporary file in the same directory,
// PATH.PID.XXXXXX (PID this process's), that is flushed to the disk and then
// renamed over path; the file is readable and writable by its owner only.
// Throws command_error (exit_failure) naming the path on any failure,
// leaving path as it was.
void replace_file(const std::string& path, const std::string& bytes);

// Removes the temporary files of replace_file(path, ...) that a process
// left beside path when it died during a save: those of a process that is
// gone (a process that started after the temporary was written has only
// been given its pid again), and this process's own, as it saves nothing
// yet. The temporaries of a live process, which may be saving now, stay.
// Errors are ignored.
void remove_temporaries(const std::string& path);

// The bytes of the state file at path; false when it does not exist.
// Throws command_error (exit_failure) with the reason, to follow the path
// in a note, when it cannot be read or may not be trusted: it is no regular
// file, is another user's or writable by group or others, or holds more
// than max_read_size bytes, which is refused without reading more.
bool read_state_file(const std::string& path, std::string* bytes);

// The bencoded map in the file at path, as read_state_file() reads it and
// with what it throws; *map is none when the bytes are no bencoded map.
bool read_state_map(const std::string& path, vandrel::Object* map);

// Replaces the file at path with the bencoded map, as replace_file() does.
void replace_state_map(const std::string& path, const vandrel::Object& map);

}  // namespace vandrel_cli

#endif
