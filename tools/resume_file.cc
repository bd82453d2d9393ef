#include "resume_file.h"

#include <filesystem>
#include <system_error>

#include <CLI/CLI.hpp>

#include "command.h"
#include "console.h"
#include "format.h"
#include "state_directory.h"
#include "vandrel/bitfield.h"
#include "vandrel/exceptions.h"
#include "vandrel/file.h"
#include "vandrel/file_list.h"
#include "vandrel/hash_string.h"
#include "vandrel/resume.h"

namespace vandrel_cli {
namespace {

std::string
info_hash_bytes(const vandrel::Download& download) {
  return std::string(download.info_hash().data(), vandrel::HashString::size_data);
}

// The data's root directory as an absolute path, so that the same relative
// directory given from elsewhere names other data.
std::string
data_directory(const vandrel::FileList* files) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(files->root_dir(), error);
  return error ? files->root_dir() : absolute.lexically_normal().string();
}

vandrel::Object
file_sizes(const vandrel::FileList* files) {
  vandrel::Object sizes = vandrel::Object::create_list();
  for (const vandrel::File* file : *files)
    sizes.as_list().push_back(static_cast<int64_t>(file->size_bytes()));
  return sizes;
}

bool
same_sizes(const vandrel::Object& object, const vandrel::FileList* files) {
  if (!object.has_key_list("file sizes") || object.get_key_list("file sizes").size() != files->size())
    return false;
  auto size = object.get_key_list("file sizes").begin();
  for (const vandrel::File* file : *files) {
    if (!size->is_value() || size->as_value() != static_cast<int64_t>(file->size_bytes()))
      return false;
    ++size;
  }
  return true;
}

}  // namespace

void
add_resume_options(CLI::App* command, ResumeOptions* options) {
  command->add_flag("--recheck", options->recheck,
                    "Check all data on disk, trusting nothing the saved state says of it");
  command
    ->add_option("--save-interval", options->save_interval,
                 "Seconds between saves of the torrent's state while it runs (default 300)")
    ->check(CLI::Range(1u, 86400u))
    ->type_name("SECONDS");
}

ResumeFile::ResumeFile(const std::string& state_directory, vandrel::Download download, const std::string& name,
                       Console* console)
    : m_download(download),
      m_name(name),
      m_console(console),
      m_data(vandrel::Object::create_map()) {
  if (state_directory.empty())
    return;
  const std::string directory = state_directory + "/resume";
  const std::string problem = prepare_state_directory(directory);
  if (!problem.empty()) {
    console->note(m_name + ": " + problem);
    return;
  }
  m_path = directory + "/" + vandrel::hash_string_to_hex(download.info_hash()) + ".resume";
}

void
ResumeFile::load(bool recheck) {
  if (m_path.empty())
    return;
  remove_temporaries(m_path);
  vandrel::Object object;
  // Data saved for another copy of the torrent, elsewhere, tells nothing
  // of this one: the same torrent downloaded to another directory.
  if (read(&object) && is_for_this_copy(object)) {
    const std::string reason = mismatch(object);
    if (!reason.empty()) {
      m_console->note(m_name + ": ignoring resume data " + m_path + " (" + reason + "); checking all data");
    } else {
      try {
        // Progress last: it changes nothing when it refuses the data, so
        // that a refusal by any loader leaves every chunk to the check.
        vandrel::resume_load_file_priorities(m_download, object);
        vandrel::resume_load_tracker_settings(m_download, object);
        vandrel::resume_load_addresses(m_download, object);
        if (!recheck)
          vandrel::resume_load_progress(m_download, object);
        m_download.update_priorities();
        m_data = std::move(object);
        m_clean = m_data.has_key_value("clean") && m_data.get_key_value("clean") == 1;
        if (!recheck && !m_clean)
          queue_unrecorded();
      } catch (const vandrel::bencode_error& e) {
        m_console->note(m_name + ": resume data " + m_path + " is damaged (" + e.what() + "); checking all data");
      }
    }
  }
  m_data.insert_key("clean", int64_t(0));
  write();
}

// The file, read and parsed into object; false, with a note when it
// exists, when there is nothing usable.
bool
ResumeFile::read(vandrel::Object* object) {
  try {
    if (!read_state_map(m_path, object))
      return false;
  } catch (const command_error& e) {
    // Replaced by the save that follows the load.
    m_console->note(m_name + ": ignoring resume file " + m_path + ": " + e.what() + "; checking all data");
    return false;
  }

  if (!object->is_map()) {
    m_console->note(m_name + ": resume data " + m_path + " is damaged; checking all data");
    return false;
  }
  return true;
}

bool
ResumeFile::is_for_this_copy(const vandrel::Object& object) const {
  return !object.has_key_string("directory") ||
         object.get_key_string("directory") == data_directory(m_download.file_list());
}

// Why the data does not describe the torrent; empty when it does.
std::string
ResumeFile::mismatch(const vandrel::Object& object) const {
  if (!object.has_key_string("info hash") || object.get_key_string("info hash") != info_hash_bytes(m_download))
    return "it is another torrent's";
  if (!object.has_key_string("directory"))
    return "it names no data directory";
  if (!same_sizes(object, m_download.file_list()))
    return "its file sizes are not the torrent's";
  // Entries past the last file would stay through every save and make each
  // load refuse the progress.
  if (object.has_key("files") &&
      (!object.has_key_list("files") || object.get_key_list("files").size() != m_download.file_list()->size()))
    return "its file list is not the torrent's";
  return std::string();
}

// A run that did not stop in good order may have completed chunks after
// its last save: the check looks at every chunk the data does not record.
void
ResumeFile::queue_unrecorded() {
  const vandrel::Bitfield* bitfield = m_download.file_list()->bitfield();
  if (bitfield->empty())
    return;

  uint32_t first = 0;
  while (first < bitfield->size_bits()) {
    if (bitfield->get(first)) {
      ++first;
      continue;
    }
    uint32_t last = first + 1;
    while (last < bitfield->size_bits() && !bitfield->get(last))
      ++last;
    m_download.update_range(vandrel::Download::range_recheck, first, last);
    first = last;
  }
}

void
ResumeFile::save(bool stopped) {
  if (m_path.empty())
    return;
  // A download that was never checked has no progress of its own to
  // record, and the loaded data stays as good as it was.
  const bool checked = m_download.is_hash_checked();
  vandrel::resume_save_progress(m_download, m_data, false);
  vandrel::resume_save_file_priorities(m_download, m_data);
  vandrel::resume_save_tracker_settings(m_download, m_data);
  vandrel::resume_save_addresses(m_download, m_data);
  m_data.insert_key("clean", int64_t(checked ? stopped : m_clean));
  write();
}

void
ResumeFile::write() {
  const vandrel::FileList* files = m_download.file_list();
  m_data.insert_key("info hash", info_hash_bytes(m_download));
  m_data.insert_key("directory", data_directory(files));
  m_data.insert_key("file sizes", file_sizes(files));

  try {
    replace_state_map(m_path, m_data);
    m_failure.clear();
  } catch (const command_error& e) {
    if (m_failure != e.what())
      m_console->note(m_name + ": cannot save resume data: " + e.what());
    m_failure = e.what();
  }
}

}  // namespace vandrel_cli
